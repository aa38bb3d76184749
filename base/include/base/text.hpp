// UTF-8 text helpers. Lengths that pages and viewers check are counted in UTF-16 code units, so
// texts are measured and cut the way JavaScript sees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::text {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// Replaces each maximal ill-formed subsequence by U+FFFD (the usual "lossy" decoding).
std::string utf8_lossy(std::string_view bytes);

// Decodes the scalar value starting at `pos` and advances `pos` past it; an ill-formed sequence
// gives U+FFFD and is stepped over as utf8_lossy would. The functions below expect valid UTF-8
// but stay within the text whatever it holds.
char32_t next_scalar(std::string_view text, std::size_t& pos);
// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t scalar);

// Number of UTF-16 code units of valid UTF-8 text (a scalar at U+10000 or above counts 2).
std::size_t utf16_length(std::string_view text);
// Number of Unicode scalar values ("characters") of valid UTF-8 text.
std::size_t scalar_count(std::string_view text);

// The longest prefix of at most `units` UTF-16 code units; a character that would be split
// (a surrogate pair at the limit) is left out whole.
std::string_view cut_utf16(std::string_view text, std::size_t units);
// The prefix holding the first `count` scalar values.
std::string_view cut_scalars(std::string_view text, std::size_t count);

// Unicode White_Space (what JavaScript and Rust trim): tab..CR, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);
// Trims White_Space characters from both ends (or one end) of valid UTF-8 text.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// True when the text is empty after trimming.
bool is_blank(std::string_view text);

// ASCII-only case folding; other bytes are left as they are.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
// Full Unicode lower-casing with the root locale's rules (one character may become several, a
// final capital sigma becomes "ς"). Ill-formed bytes become U+FFFD first.
std::string unicode_lower(std::string_view text);

// Value of one hex digit (either case), or -1.
int hex_value(char c);

// The pieces between separators; "a..b" gives "a", "", "b" and "" gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator);

// Lower-case hex digits of the bytes, high digit first.
std::string hex_lower(const void* data, std::size_t size);
inline std::string hex_lower(std::string_view bytes) {
  return hex_lower(bytes.data(), bytes.size());
}

}  // namespace base::text
