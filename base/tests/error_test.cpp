#include "base/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/runtime.hpp"

namespace base {
namespace error_test {

// Counts live copies, so that a value destroyed twice (or never) shows.
struct Counted {
  static inline int alive = 0;
  std::vector<int> items;
  explicit Counted(int n) : items(static_cast<std::size_t>(n), n) { ++alive; }
  Counted(const Counted& o) : items(o.items) { ++alive; }
  Counted(Counted&& o) noexcept : items(std::move(o.items)) { ++alive; }
  Counted& operator=(Counted&&) = default;
  ~Counted() { --alive; }
};

Awaitable<Result<Counted>> make(int n) {
  if (n < 0) co_return fail("negative " + std::to_string(n));
  co_return Counted(n);
}

Awaitable<Result<void>> check(bool ok) {
  if (!ok) co_return fail("refused");
  co_return Result<void>{};
}

// Sizes of two made values; `refuse` fails the check between them, `odd` the one inside an
// unbraced if/else.
Awaitable<Result<std::size_t>> both(int a, int b, bool refuse = false, bool odd = false) {
  BASE_CO_TRY(auto first, co_await make(a));
  BASE_CO_CHECK(co_await check(!refuse));
  Counted second(0);
  BASE_CO_TRY(second, co_await make(b));
  if (odd)
    BASE_CO_CHECK(co_await check(false));
  else
    BASE_CO_CHECK(co_await check(true));
  co_return first.items.size() + second.items.size();
}

TEST(CoTry, PassesValuesAndReturnsTheFirstError) {
  Runtime rt;
  struct Case {
    int a, b;
    bool refuse, odd;
    std::string error;  // empty: the sum a + b
  };
  const Case cases[] = {
      {2, 5, false, false, ""},
      {-1, 5, false, false, "negative -1"},
      {2, -3, false, false, "negative -3"},
      {2, 5, true, false, "refused"},
      {2, 5, false, true, "refused"},
  };
  for (const Case& c : cases) {
    auto r = rt.block_on(both(c.a, c.b, c.refuse, c.odd));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, static_cast<std::size_t>(c.a + c.b));
    } else {
      ASSERT_FALSE(r) << c.a << " " << c.b;
      EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_EQ(Counted::alive, 0) << c.a << " " << c.b;
  }
}

}  // namespace error_test
}  // namespace base
