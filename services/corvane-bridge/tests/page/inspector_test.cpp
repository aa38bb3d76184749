// The main inspector's target list against a stub endpoint in the test process.
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "corvane_bridge/inspector.hpp"
#include "support/stub_endpoint.hpp"

namespace {

namespace inspector = corvane_bridge::inspector;
using base::json::Value;

constexpr const char* kId = "35e19b4c-f6eb-4f66-b383-f4026b565979";

TEST(InspectorStub, MainTargetIsTheFirstNodeTargetOwnedByThePort) {
  base::Runtime rt;
  corvane_test::StubEndpoint stub;
  const std::string port = std::to_string(stub.port());
  const std::string owned = "ws://127.0.0.1:" + port + "/" + kId;
  auto node = [&](std::string id, std::string url) {
    return Value::object(
        {{"id", id}, {"type", "node"}, {"webSocketDebuggerUrl", url}, {"title", "x"}});
  };
  const Value browser_first = Value::array(
      {Value::object(
           {{"id", "b"}, {"type", "browser"}, {"webSocketDebuggerUrl", "ws://127.0.0.1:1/b"}}),
       node(kId, owned)});
  Value seventeen = Value::array({node(kId, owned)});
  for (int i = 0; i < 16; ++i) seventeen.push_back(Value::object({{"id", "x"}, {"type", "other"}}));

  struct Case {
    std::string what;
    std::string body;
    std::string error;  // empty: the owned address
  };
  const Case cases[] = {
      {"browser entry first", browser_first.dump(), ""},
      {"17 entries", seventeen.dump(), "too many inspector targets"},
      {"no node", R"([{"id":"a","type":"page"}])", "missing main inspector"},
      {"no address", Value::array({Value::object({{"id", kId}, {"type", "node"}})}).dump(),
       "missing inspector address"},
      {"[::1]", Value::array({node(kId, "ws://[::1]:" + port + "/" + kId)}).dump(),
       "invalid owned inspector target"},
      {"other port", Value::array({node(kId, "ws://127.0.0.1:1/" + std::string(kId))}).dump(),
       "invalid owned inspector target"},
      {"other path", Value::array({node(kId, owned + "/x")}).dump(),
       "invalid owned inspector target"},
      {"query", Value::array({node(kId, owned + "?a=1")}).dump(), "invalid owned inspector target"},
      {"wss", Value::array({node(kId, "wss://127.0.0.1:" + port + "/" + kId)}).dump(),
       "invalid owned inspector target"},
      {"id not a UUID", Value::array({node("abc", "ws://127.0.0.1:" + port + "/abc")}).dump(),
       "invalid owned inspector target"},
      {"not a list", R"({"id":"a"})", "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const Case& c : cases) {
    stub.set("/json/list", c.body);
    auto r = rt.block_on(inspector::main_target(stub.port()));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().text();
      EXPECT_EQ(*r, owned) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text(), c.error) << c.what;
    }
  }

  // Exactly 1 MiB is read; one byte more is refused before parsing.
  const std::string list = Value::array({node(kId, owned)}).dump();
  auto padded = [&](std::size_t size) {
    return list.substr(0, list.size() - 1) + std::string(size - list.size(), ' ') + "]";
  };
  stub.set("/json/list", padded(inspector::kTargetListLimit));
  auto exact = rt.block_on(inspector::main_target(stub.port()));
  EXPECT_TRUE(exact) << exact.error().text();
  stub.set("/json/list", padded(inspector::kTargetListLimit + 1));
  EXPECT_EQ(rt.block_on(inspector::main_target(stub.port())).error().text(),
            "inspector response too large");
}

TEST(Inspector, DefaultLimits) {
  EXPECT_EQ(inspector::Limits{}.http_timeout, std::chrono::seconds(3));
  EXPECT_EQ(inspector::kTargetListLimit, 1048576u);
  EXPECT_EQ(inspector::kTargetLimit, 16u);
  EXPECT_EQ(inspector::kTargetPlaceholder.size(), 15u);
}

}  // namespace
