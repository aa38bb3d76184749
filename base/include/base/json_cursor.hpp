// The reader behind base::json::parse, opened up; apart from json.hpp, which nearly every file
// includes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace base::json {

// parse() a piece at a time, for a reader of one fixed shape (a data-channel frame) that takes it
// without building a Value yet judges anything else as parse() does, with its texts and places.
// A value's depth counts the arrays and objects around it.
class Cursor {
 public:
  explicit Cursor(std::string_view text, ParseOptions options = {}) : s_(text), opt_(options) {}

  void skip_ws();
  // The next byte, or '\0' at the end.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  // Any value at the cursor.
  ReadResult<Value> value(std::size_t depth);
  // The number at the cursor ('-' or a digit): an unsigned or negative integer, else a float.
  ReadResult<Value> number();
  // The string at the cursor (its opening quote): a view of the text when it holds no escape,
  // else decoded into `decoded` and a view of that.
  ReadResult<std::string_view> string(std::string& decoded);

  // The array at the cursor (its '['), element by element: open_array() and next_element() say
  // whether an element follows; element() goes before each one, which the caller then reads.
  ReadResult<bool> open_array(std::size_t depth);
  ReadResult<void> element();
  ReadResult<bool> next_element();

  // Nothing but white space left.
  ReadResult<void> finish();

 private:
  std::string_view s_;
  ParseOptions opt_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;

  Pos here() const;
  Pos peeked() const;
  std::unexpected<ReadError> error_here(std::string msg) const;
  std::unexpected<ReadError> error_peek(std::string msg) const;
  void advance();
  ReadResult<Value> literal(std::string_view word, Value v);
  ReadResult<std::uint32_t> hex4();
  ReadResult<void> escape(std::string& out);
  std::size_t utf8_length() const;
  std::size_t string_end(std::size_t from) const;
  ReadResult<Value> array(std::size_t depth);
  ReadResult<Value> object(std::size_t depth);
};

}  // namespace base::json
