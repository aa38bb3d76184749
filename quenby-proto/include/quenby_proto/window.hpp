// Capture targets as the controller's window list and the list-apps output show them, and the
// "qnwin:" resume token that names a target again later.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quenby_proto::window {

// Position and size of a target in display coordinates.
struct WindowBounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const WindowBounds&, const WindowBounds&) = default;
};

// One entry of the controller's window list.
struct RemoteWindowSource {
  std::string id;  // "window:{}:0" or "screen:{}:0"
  std::string name;
  std::optional<std::string> app_name;   // written as "" when none
  std::optional<std::string> thumbnail;  // written as "" when none
  std::string app_icon;
  std::optional<std::string> resume_token;   // left out when none
  std::optional<WindowBounds> bounds;        // left out when none
  std::optional<std::string> bounds_source;  // left out when none; "window" or "screen"

  // A generic JSON value: keys sorted ("appIcon", "appName", "bounds", "boundsSource", "id",
  // "name", "resumeToken", "thumbnail"; bounds "height", "width", "x", "y").
  nlohmann::json to_json() const;

  friend bool operator==(const RemoteWindowSource&, const RemoteWindowSource&) = default;
};

// One window of the list-apps output (snake_case keys).
struct CliAppWindowRecord {
  std::string id;
  std::uint64_t hwnd = 0;
  std::optional<std::uint32_t> pid;  // written as null when unknown
  std::string app_name;
  std::string title;
  std::optional<WindowBounds> bounds;  // left out when none

  // Keys in declaration order; bounds as "x", "y", "width", "height".
  nlohmann::ordered_json to_ordered_json() const;
  // Pretty JSON (two-space indents), no final line break.
  std::string to_text() const;

  friend bool operator==(const CliAppWindowRecord&, const CliAppWindowRecord&) = default;
};

// The list-apps output: a pretty JSON array of the records ("[]" when empty), no final line
// break.
std::string write_cli_app_window_records(std::span<const CliAppWindowRecord> records);

// What a resume token carries.
struct WindowResumeTokenPayload {
  std::string kind;  // "window" or "screen"
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> app_name;
  std::optional<std::string> executable_name;
  std::optional<std::uint32_t> pid;

  // "qnwin:" and the unpadded base64url of the compact JSON (declaration order, absent
  // optional fields left out).
  std::string encode() const;
  // The payload of a token, or none for anything that is not exactly such a token.
  static std::optional<WindowResumeTokenPayload> decode(std::string_view token);

  friend bool operator==(const WindowResumeTokenPayload&,
                         const WindowResumeTokenPayload&) = default;
};

inline constexpr std::string_view kResumeTokenPrefix = "qnwin:";

}  // namespace quenby_proto::window
