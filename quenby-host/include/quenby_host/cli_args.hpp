// The host agent's command line: one command, no positional arguments, 14 long options.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace quenby_host {

inline constexpr std::string_view kHostCommandName = "quenby-host";
inline constexpr std::string_view kHostVersion = "0.4.9";

struct CliArgs {
  bool accessibility_status = false;
  bool request_accessibility = false;
  std::filesystem::path config = "config/host.toml";
  bool print_link = false;
  bool list_apps = false;
  bool json = false;
  std::uint64_t timeout = 15;
  std::optional<std::filesystem::path> output;
  std::optional<std::string> user;
  std::optional<std::string> mode;
  std::optional<std::string> app;
  bool reset_credentials = false;
  bool personal_device = false;
  bool exit_on_stdin_close = false;

  // Reads the process arguments; prints and ends the process on help, version (status 0) and
  // parse errors (status 2).
  static CliArgs parse(int argc, char** argv);

  // What the parser decided without ending the process: the record, or a text to print with
  // the status to end with (stdout for help/version, stderr for errors).
  struct Exit {
    int status = 0;
    std::string out;
    std::string err;
  };
  // `args` includes the program path as its first element.
  static std::variant<CliArgs, Exit> parse_from(std::span<const std::string> args);

  // The help text for a program started under `program_path`.
  static std::string help_text(std::string_view program_path);
};

}  // namespace quenby_host
