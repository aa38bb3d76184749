// One error type for the whole code base: a text and, optionally, its cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& text() const { return text_; }
  // The error this one was caused by, or null.
  const Error* cause() const { return cause_.get(); }
  // "text: cause: cause's cause", for logs.
  std::string chain() const {
    std::string out = text_;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) out += ": " + c->text_;
    return out;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> fail(std::string text, Error cause) {
  return std::unexpected(Error(std::move(text), std::move(cause)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace base

// Propagates an error from an expression of type Result<T>; yields the value otherwise.
// Uses a GNU statement expression, which g++ and clang both accept.
#define BASE_TRY(expr)                                                                  \
  ({                                                                                    \
    auto&& base_try_result_ = (expr);                                                   \
    if (!base_try_result_) return std::unexpected(std::move(base_try_result_).error()); \
    std::move(base_try_result_).value();                                                \
  })
