#include "base/percent.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace base::percent {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string encode(std::string_view component) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(component.size());
  for (const char ch : component) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0F];
    }
  }
  return out;
}

Result<std::string> decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const int hi = i + 1 < text.size() ? text::hex_value(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? text::hex_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return fail(fmt::format("invalid percent escape at offset {}", i));
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

std::string query(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += encode(name);
    out += '=';
    out += encode(value);
  }
  return out;
}

}  // namespace base::percent
