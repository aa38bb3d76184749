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
// Uses a GNU statement expression, which g++ and clang both accept. Not for coroutines: see
// BASE_CO_TRY.
#define BASE_TRY(expr)                                                                  \
  ({                                                                                    \
    auto&& base_try_result_ = (expr);                                                   \
    if (!base_try_result_) return std::unexpected(std::move(base_try_result_).error()); \
    std::move(base_try_result_).value();                                                \
  })

// The coroutine forms, as statements. `expr` is a Result<T>, usually `co_await call(...)`.
//   BASE_CO_TRY(auto rows, co_await processes());  // declares `rows`, the value, or co_returns
//                                                   // the error
//   BASE_CO_TRY(link, pin_window(link, id));        // assigns an existing variable the same way
//   BASE_CO_CHECK(co_await child.wait());           // co_returns the error, drops the value
// The coroutine's own result must be constructible from std::unexpected of the error.
//
// g++ 12 miscompiles a few coroutine shapes (temporaries destroyed twice, an internal error on a
// co_await inside a statement expression) and misreports a few warnings. Every place that works
// around it carries the tag `gcc12-workaround:` with its reason, so that
//   git grep -n gcc12-workaround
// lists them all for removal at a compiler upgrade.
// gcc12-workaround: statements, not an expression like BASE_TRY's: g++ 12 stops with an internal
// error on a co_await inside a statement expression.
#define BASE_CO_TRY(decl, expr) BASE_CO_TRY_(decl, expr, BASE_CO_TRY_NAME_(__LINE__))
#define BASE_CO_TRY_NAME_(line) BASE_CO_TRY_CAT_(base_co_try_, line)
#define BASE_CO_TRY_CAT_(a, b) a##b
#define BASE_CO_TRY_(decl, expr, tmp)                          \
  auto tmp = (expr);                                           \
  if (!tmp) co_return std::unexpected(std::move(tmp).error()); \
  decl = std::move(tmp).value()

#define BASE_CO_CHECK(expr)                                         \
  do {                                                              \
    if (auto base_co_check_ = (expr); !base_co_check_)              \
      co_return std::unexpected(std::move(base_co_check_).error()); \
  } while (false)
