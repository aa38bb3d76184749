// Unicode lower-casing through ICU, kept apart so only this file sees ICU's headers.
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace base::text {

namespace {

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t c = next_scalar(utf8, pos);
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string to_utf8(std::u16string_view utf16) {
  std::string out;
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  if (text.empty()) return {};
  // Plain ASCII lower-cases the same in the root locale without the trip through UTF-16.
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; }))
    return ascii_lower(text);
  std::u16string source = to_utf16(text);
  std::u16string lowered(source.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length =
        u_strToLower(reinterpret_cast<UChar*>(lowered.data()), static_cast<int32_t>(lowered.size()),
                     reinterpret_cast<const UChar*>(source.data()),
                     static_cast<int32_t>(source.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lowered.assign(static_cast<std::size_t>(length), u'\0');
      continue;
    }
    // Lower-casing only fails on a bad buffer; keep the text rather than lose it.
    if (U_FAILURE(status)) return utf8_lossy(text);
    lowered.resize(static_cast<std::size_t>(length));
    return to_utf8(lowered);
  }
  return utf8_lossy(text);
}

}  // namespace base::text
