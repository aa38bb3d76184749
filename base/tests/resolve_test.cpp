#include "base/resolve.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(LookupHost, LiteralsAndHostsFileNames) {
  base::Runtime runtime;
  auto v6 = runtime.block_on(base::lookup_host("2001:db8::1", 1s));
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, std::vector{boost::asio::ip::make_address("2001:db8::1")});
  auto v4 = runtime.block_on(base::lookup_host("192.0.2.7", 0s));  // a literal never waits
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->front(), boost::asio::ip::make_address("192.0.2.7"));
  auto local = runtime.block_on(base::lookup_host("localhost", 10s));
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_NE(std::find(local->begin(), local->end(), boost::asio::ip::make_address("127.0.0.1")),
            local->end());
}
