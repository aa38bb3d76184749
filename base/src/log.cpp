#include "base/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/text.hpp"
#include "base/time.hpp"

namespace base::log {
namespace {

std::optional<Level> level_named(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::kTrace}, {"debug", Level::kDebug}, {"info", Level::kInfo},
      {"warn", Level::kWarn},   {"error", Level::kError}, {"off", Level::kOff}};
  for (const auto& [n, l] : kNames)
    if (text::equals_ignore_ascii_case(name, n)) return l;
  // The numeric form: 0 off, 1 error ... 5 trace.
  static constexpr Level kByNumber[] = {Level::kOff,  Level::kError, Level::kWarn,
                                        Level::kInfo, Level::kDebug, Level::kTrace};
  if (name.size() == 1 && name[0] >= '0' && name[0] <= '5') return kByNumber[name[0] - '0'];
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

bool covers(std::string_view directive, std::string_view target) {
  return target.starts_with(directive) &&
         (target.size() == directive.size() || target.substr(directive.size()).starts_with("::"));
}

std::string_view level_label(Level level) {
  switch (level) {
    case Level::kTrace:
      return "TRACE";
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return " INFO";
    case Level::kWarn:
      return " WARN";
    case Level::kError:
      return "ERROR";
    default:
      return "  OFF";
  }
}

// Messages and values may carry peer-supplied text; a line break in them must not start what
// looks like another event, so control characters are written as escapes.
void append_escaped(std::string& line, std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      line += ch;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else {
      line += fmt::format("\\u{{{:x}}}", c);
    }
  }
}

struct State {
  std::shared_mutex mutex;
  Filter filter;  // nothing passes until a program sets its filter
  std::shared_ptr<spdlog::logger> logger;
  // Anything less verbose than this is refused without taking the lock.
  std::atomic<Level> most_verbose{Level::kOff};
};

State& state() {
  static State s;
  return s;
}

std::shared_ptr<spdlog::logger> make_logger(std::shared_ptr<spdlog::sinks::sink> sink) {
  if (!sink) sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("corvane", std::move(sink));
  // The line is complete when it reaches spdlog; it only writes and flushes it.
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

}  // namespace

Result<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  for (std::size_t start = 0; start <= spec.size();) {
    std::size_t comma = spec.find(',', start);
    if (comma == std::string_view::npos) comma = spec.size();
    const std::string_view item = text::trim(spec.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = level_named(item)) {
        f.fallback_ = *level;
      } else if (valid_target(item)) {
        f.directives_.emplace_back(std::string(item), Level::kTrace);
      } else {
        return fail(fmt::format("invalid log filter directive `{}`", item));
      }
      continue;
    }
    const std::string_view target = text::trim(item.substr(0, eq));
    const auto level = level_named(text::trim(item.substr(eq + 1)));
    if (!valid_target(target) || !level)
      return fail(fmt::format("invalid log filter directive `{}`", item));
    f.directives_.emplace_back(std::string(target), *level);
  }
  // Longest first so the most specific directive is found first; a later duplicate wins.
  std::ranges::reverse(f.directives_);
  std::ranges::stable_sort(
      f.directives_, [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

Level Filter::level_for(std::string_view target) const {
  for (const auto& [t, level] : directives_)
    if (covers(t, target)) return level;
  return fallback_;
}

Level Filter::most_verbose() const {
  Level out = fallback_;
  for (const auto& d : directives_) out = std::min(out, d.second);
  return out;
}

void set_filter(Filter filter) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.most_verbose.store(filter.most_verbose(), std::memory_order_relaxed);
  s.filter = std::move(filter);
}

Result<> set_filter_text(std::string_view spec) {
  set_filter(BASE_TRY(Filter::parse(spec)));
  return {};
}

Filter filter_from_env(std::string_view variable, Filter fallback) {
  const char* value = std::getenv(std::string(variable).c_str());
  if (value == nullptr || !text::is_valid_utf8(value) || text::is_blank(value)) return fallback;
  auto parsed = Filter::parse(value);
  return parsed ? *parsed : fallback;
}

void set_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto logger = make_logger(std::move(sink));
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.logger = std::move(logger);
}

void init_from_env(std::string_view variable, Filter fallback) {
  set_filter(filter_from_env(variable, std::move(fallback)));
  set_sink(nullptr);
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  if (level == Level::kOff || level < s.most_verbose.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(s.mutex);
  return s.filter.enabled(level, target);
}

std::string format_line(std::string_view time_text, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields) {
  std::string line;
  line.reserve(64 + message.size());
  line += time_text;
  line += ' ';
  line += level_label(level);
  line += ' ';
  line += target;
  line += ": ";
  append_escaped(line, message);
  std::string value;
  for (const Field& f : fields) {
    line += ' ';
    line += f.name();
    line += '=';
    value.clear();
    f.format_value(value);
    append_escaped(line, value);
  }
  return line;
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  const std::string line =
      format_line(time::format_rfc3339(std::chrono::system_clock::now(), time::Fraction::kMicros,
                                       time::Zone::kZ),
                  level, target, message, fields);
  auto& s = state();
  std::shared_ptr<spdlog::logger> logger;
  {
    std::shared_lock lock(s.mutex);
    logger = s.logger;
  }
  if (!logger) {
    set_sink(nullptr);
    std::shared_lock lock(s.mutex);
    logger = s.logger;
  }
  logger->log(spdlog::level::info, "{}", line);
}

}  // namespace base::log
