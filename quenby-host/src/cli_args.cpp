#include "quenby_host/cli_args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quenby_host {
namespace {

enum class Id {
  kAccessibilityStatus,
  kRequestAccessibility,
  kConfig,
  kPrintLink,
  kListApps,
  kJson,
  kTimeout,
  kOutput,
  kUser,
  kMode,
  kApp,
  kResetCredentials,
  kPersonalDevice,
  kExitOnStdinClose,
};

struct OptionSpec {
  Id id;
  std::string_view long_name;
  char short_name;              // 0 when none
  std::string_view value_name;  // empty for flags
  std::string_view help;
  std::string_view default_text;  // shown in help when not empty
  bool hidden;
};

constexpr OptionSpec kOptions[] = {
    {Id::kAccessibilityStatus, "accessibility-status", 0, "",
     "Report this process's macOS accessibility permission as JSON, without starting a host", "",
     false},
    {Id::kRequestAccessibility, "request-accessibility", 0, "",
     "Ask macOS to authorize this process for accessibility, then report current status as JSON",
     "", false},
    {Id::kConfig, "config", 'c', "CONFIG", "Path to host configuration file (`config/host.toml`)",
     "config/host.toml", false},
    {Id::kPrintLink, "print-link", 0, "",
     "Export current device remote control invite link and exit (compatible with legacy "
     "`--print-link`)",
     "", false},
    {Id::kListApps, "list-apps", 0, "",
     "List currently detected visible application windows and exit", "", false},
    {Id::kJson, "json", 0, "", "Output JSON record when used with `--print-link` or `--list-apps`",
     "", false},
    {Id::kTimeout, "timeout", 0, "TIMEOUT", "Wait timeout in seconds when used with `--print-link`",
     "15", false},
    {Id::kOutput, "output", 0, "OUTPUT",
     "Optional file path to write `--print-link` or `--list-apps` output", "", false},
    {Id::kUser, "user", 0, "USER", "Optional target OS username when used with `--print-link`", "",
     false},
    {Id::kMode, "mode", 0, "MODE",
     "Optional stream mode when used with `--print-link` (`screen` or `app`)", "", false},
    {Id::kApp, "app", 0, "APP",
     "Optional target application keyword or executable name when used with `--print-link` "
     "(implies `--mode app`)",
     "", false},
    {Id::kResetCredentials, "reset-credentials", 0, "",
     "Force regeneration of device credentials on startup", "", false},
    {Id::kPersonalDevice, "personal-device", 0, "",
     "Personal Bridge device (Windows or macOS). Skip Aliyun instance metadata", "", false},
    {Id::kExitOnStdinClose, "exit-on-stdin-close", 0, "",
     "Exit if the Bridge that launched this host closes its stdin pipe", "", true},
};

std::string program_name(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.empty() ? std::string(kHostCommandName) : std::string(name);
}

std::string display(const OptionSpec& o) {
  std::string s = fmt::format("--{}", o.long_name);
  if (!o.value_name.empty()) s += fmt::format(" <{}>", o.value_name);
  return s;
}

std::string usage_line(std::string_view program_path) {
  return fmt::format("Usage: {} [OPTIONS]", program_name(program_path));
}

CliArgs::Exit parse_error(std::string_view program_path, std::string message) {
  return CliArgs::Exit{2, "",
                       fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n",
                                   message, usage_line(program_path))};
}

// A non-negative whole number that fits 64 bits (an optional "+" is allowed, as usual for
// unsigned integer parsing).
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Why a --timeout value is not a whole number of seconds, in the words of the integer reader.
std::string_view u64_fault(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return "cannot parse integer from empty string";
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "number too large to fit in target type";
  return "invalid digit found in string";
}

bool conflicts(Id a, Id b) {
  auto accessibility = [](Id x) {
    return x == Id::kAccessibilityStatus || x == Id::kRequestAccessibility;
  };
  auto other = [](Id x) {
    return x == Id::kAccessibilityStatus || x == Id::kRequestAccessibility || x == Id::kListApps ||
           x == Id::kPrintLink;
  };
  if (a == b) return false;
  return (accessibility(a) && other(b)) || (accessibility(b) && other(a));
}

}  // namespace

std::string CliArgs::help_text(std::string_view program_path) {
  std::string out =
      "VoQuenby configuration-driven headless host (Boost.Asio runtime, Corvane WebRTC stack, "
      "OpenSSL TLS)\n\n";
  out += usage_line(program_path) + "\n\nOptions:\n";
  auto row = [&out](std::string left, std::string_view help) {
    out += fmt::format("  {:<34}{}\n", left, help);
  };
  for (const OptionSpec& o : kOptions) {
    if (o.hidden) continue;
    std::string left =
        o.short_name ? fmt::format("-{}, {}", o.short_name, display(o)) : "    " + display(o);
    std::string help(o.help);
    if (!o.default_text.empty()) help += fmt::format(" [default: {}]", o.default_text);
    row(left, help);
  }
  row("-h, --help", "Print help");
  row("-V, --version", "Print version");
  return out;
}

std::variant<CliArgs, CliArgs::Exit> CliArgs::parse_from(std::span<const std::string> args) {
  std::string program_path = args.empty() ? std::string(kHostCommandName) : args.front();
  CliArgs out;
  std::vector<Id> seen;

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const OptionSpec* spec = nullptr;
    std::optional<std::string> inline_value;

    if (arg == "--") {
      if (i + 1 < args.size())
        return parse_error(program_path,
                           fmt::format("unexpected argument '{}' found", args[i + 1]));
      continue;
    }
    if (arg.starts_with("--")) {
      std::string_view body = std::string_view(arg).substr(2);
      auto eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      if (eq != std::string_view::npos) inline_value = std::string(body.substr(eq + 1));
      if (name == "help" && !inline_value) return Exit{0, help_text(program_path), ""};
      if (name == "version" && !inline_value)
        return Exit{0, fmt::format("{} {}\n", kHostCommandName, kHostVersion), ""};
      for (const OptionSpec& o : kOptions)
        if (o.long_name == name) spec = &o;
      if (spec == nullptr)
        return parse_error(program_path, fmt::format("unexpected argument '--{}' found", name));
    } else if (arg.size() >= 2 && arg[0] == '-') {
      char c = arg[1];
      std::string_view rest = std::string_view(arg).substr(2);
      if (c == 'h' && rest.empty()) return Exit{0, help_text(program_path), ""};
      if (c == 'V' && rest.empty())
        return Exit{0, fmt::format("{} {}\n", kHostCommandName, kHostVersion), ""};
      if (c != 'c')
        return parse_error(program_path, fmt::format("unexpected argument '-{}' found", c));
      spec = &kOptions[2];
      if (!rest.empty()) inline_value = std::string(rest.starts_with('=') ? rest.substr(1) : rest);
    } else {
      return parse_error(program_path, fmt::format("unexpected argument '{}' found", arg));
    }

    if (std::find(seen.begin(), seen.end(), spec->id) != seen.end())
      return parse_error(
          program_path,
          fmt::format("the argument '{}' cannot be used multiple times", display(*spec)));
    for (Id earlier : seen) {
      if (conflicts(earlier, spec->id)) {
        const OptionSpec& e = kOptions[static_cast<int>(earlier)];
        return parse_error(program_path, fmt::format("the argument '{}' cannot be used with '{}'",
                                                     display(e), display(*spec)));
      }
    }
    seen.push_back(spec->id);

    std::string value;
    if (spec->value_name.empty()) {
      if (inline_value)
        return parse_error(
            program_path, fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                      *inline_value, display(*spec)));
    } else if (inline_value) {
      value = *inline_value;
    } else {
      // No option is a dash and a digit: "-1" is a value, refused below as what it is.
      auto option_like = [](const std::string& a) {
        return a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9');
      };
      if (i + 1 >= args.size() || option_like(args[i + 1]))
        return parse_error(
            program_path,
            fmt::format("a value is required for '{}' but none was supplied", display(*spec)));
      value = args[++i];
    }

    switch (spec->id) {
      case Id::kAccessibilityStatus:
        out.accessibility_status = true;
        break;
      case Id::kRequestAccessibility:
        out.request_accessibility = true;
        break;
      case Id::kConfig:
        out.config = value;
        break;
      case Id::kPrintLink:
        out.print_link = true;
        break;
      case Id::kListApps:
        out.list_apps = true;
        break;
      case Id::kJson:
        out.json = true;
        break;
      case Id::kTimeout: {
        auto t = parse_u64(value);
        if (!t)
          return parse_error(program_path, fmt::format("invalid value '{}' for '{}': {}", value,
                                                       display(*spec), u64_fault(value)));
        out.timeout = *t;
        break;
      }
      case Id::kOutput:
        out.output = std::filesystem::path(value);
        break;
      case Id::kUser:
        out.user = value;
        break;
      case Id::kMode:
        out.mode = value;
        break;
      case Id::kApp:
        out.app = value;
        break;
      case Id::kResetCredentials:
        out.reset_credentials = true;
        break;
      case Id::kPersonalDevice:
        out.personal_device = true;
        break;
      case Id::kExitOnStdinClose:
        out.exit_on_stdin_close = true;
        break;
    }
  }
  return out;
}

CliArgs CliArgs::parse(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto result = parse_from(args);
  if (auto* parsed = std::get_if<CliArgs>(&result)) return std::move(*parsed);
  const Exit& exit = std::get<Exit>(result);
  std::fputs(exit.out.c_str(), stdout);
  std::fputs(exit.err.c_str(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(exit.status);
}

}  // namespace quenby_host
