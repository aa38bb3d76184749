// Structured log events for the host agent: a level, a target (module path such as
// "quenby_host::turn_tcp"), a message and named fields, one line per event:
//   2026-12-14T15:04:05.123456Z  INFO quenby_host: session started session_id=42 reason=offer
// Events pass a filter ("target=level,target2=level,level"), which a program usually reads from
// an environment variable of its own; until one is set, nothing is written. Control
// characters in messages and values are written as escapes (\n, \r, \t, \u{1b}).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace spdlog::sinks {
class sink;
}

namespace base::log {

enum class Level : std::uint8_t { kTrace, kDebug, kInfo, kWarn, kError, kOff };

// Which targets log at which level. A directive "a::b=debug" covers the target "a::b" and its
// submodules ("a::b::c"); the longest matching directive wins; a bare level sets the level of
// every other target, which is otherwise off.
class Filter {
 public:
  // Directives separated by ",": "target=level", "level" or "target" (all levels of target).
  // Levels: trace, debug, info, warn, error, off, in any letter case, or 5 (trace) down to 0 (off).
  static Result<Filter> parse(std::string_view spec);

  Level level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const {
    return level != Level::kOff && level >= level_for(target);
  }
  // The most verbose level any target may log at (for a quick early check).
  Level most_verbose() const;

 private:
  Level fallback_ = Level::kOff;
  std::vector<std::pair<std::string, Level>> directives_;  // longest target first
};

// A named value, formatted with fmt only when the event is written. It refers to the value, so
// it lives no longer than the call it is passed to.
class Field {
 public:
  template <typename T>
  Field(std::string_view name, const T& value)
      : name_(name), value_(&value), format_(+[](std::string& out, const void* v) {
          fmt::format_to(std::back_inserter(out), "{}", *static_cast<const T*>(v));
        }) {}
  std::string_view name() const { return name_; }
  void format_value(std::string& out) const { format_(out, value_); }

 private:
  std::string_view name_;
  const void* value_;
  void (*format_)(std::string&, const void*);
};

// Installs a filter for all later events (thread-safe).
void set_filter(Filter filter);
// The filter in the environment variable `variable` when it is set, not blank and parses;
// otherwise `fallback`.
Filter filter_from_env(std::string_view variable, Filter fallback);
// Installs the filter a text gives (tests, command lines); an invalid text changes nothing.
Result<> set_filter_text(std::string_view spec);
// Sends lines to `sink` (null: standard output, the default).
void set_sink(std::shared_ptr<spdlog::sinks::sink> sink);
// set_filter(filter_from_env(variable, fallback)) with output on standard output.
void init_from_env(std::string_view variable, Filter fallback);

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::kTrace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::kDebug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::kInfo, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(Level::kWarn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(Level::kError, target, message, fields);
}

// An event whose message is formatted only when the filter lets it through:
//   log::eventf(log::Level::kWarn, "quenby_host", "Failed to apply remote SDP answer: {}",
//   e.text());
template <typename... Args>
void eventf(Level level, std::string_view target, fmt::format_string<Args...> format,
            Args&&... args) {
  if (!enabled(level, target)) return;
  event(level, target, fmt::format(format, std::forward<Args>(args)...));
}

// The line for one event, without line end; `time_text` is its RFC 3339 time.
std::string format_line(std::string_view time_text, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields);

}  // namespace base::log
