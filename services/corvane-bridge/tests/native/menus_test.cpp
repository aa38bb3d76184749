#include "corvane_bridge/menus.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/json_value.hpp"

namespace {

namespace menus = corvane_bridge::menus;
using base::json::Value;
using corvane_test::patched;
using menus::MenuSession;
using namespace std::chrono_literals;

const base::Uuid kMenuStream = *base::Uuid::parse("11111111-2222-4333-8444-555555555555");
const base::Uuid kMenu = *base::Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

// Keys in sorted order, as the shown menu builds them.
Value item(std::string id, std::string parent = "", std::string type = "normal",
           bool enabled = true) {
  return Value::object({{"accelerator", ""},
                        {"checked", false},
                        {"enabled", enabled},
                        {"id", id},
                        {"label", "L" + id},
                        {"parent", parent},
                        {"type", type}});
}

menus::Menu read_menu(std::vector<Value> items) {
  auto m = menus::Menu::read(
      Value::object({{"id", kMenu.to_string()}, {"items", Value::array(std::move(items))}}));
  EXPECT_TRUE(m.has_value()) << m.error().text(true);
  return m ? *m : menus::Menu{};
}

auto answer(MenuSession& s, Value item, base::Uuid id = kMenu, base::Uuid stream = kMenuStream) {
  return s.control(Value::object({{"type", "native-menu"},
                                  {"stream", stream.to_string()},
                                  {"id", id.to_string()},
                                  {"item", std::move(item)}}));
}

const Value kClosed = Value::object(
    {{"menu", nullptr}, {"stream", kMenuStream.to_string()}, {"type", "native-menu"}});

TEST(Menus, Validation) {
  std::vector<Value> two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred.push_back(item(std::to_string(i)));
  EXPECT_TRUE(read_menu(two_hundred).validate().has_value());
  auto many = two_hundred;
  many.push_back(item("200"));
  EXPECT_EQ(read_menu(many).validate().error().text(), "too many menu items");

  const std::string emoji = "😀";
  struct Case {
    const char* name;
    std::vector<Value> items;
    bool valid;
  };
  const Value long_label = patched(item("x"), Value::object({{"label", std::string(1000, 'l')}}));
  const Value longer_label =
      patched(item("x"), Value::object({{"label", std::string(999, 'l') + emoji}}));
  const Value long_accel =
      patched(item("x"), Value::object({{"accelerator", std::string(101, 'a')}}));
  const std::vector<Case> cases = {
      {"duplicate id", {item("a"), item("a")}, false},
      {"id of 80", {item(std::string(80, 'i'))}, true},
      {"id of 81", {item(std::string(81, 'i'))}, false},
      {"id of 79 and an emoji", {item(std::string(79, 'i') + emoji)}, false},
      {"parent of 81", {item("a", std::string(81, 'p'))}, false},
      {"label of 1000", {long_label}, true},
      {"label of 1001 units", {longer_label}, false},
      {"accelerator of 101", {long_accel}, false},
      {"empty id once", {item("")}, true},
      {"dangling parent", {item("a", "nowhere")}, true},
      {"cycle", {item("a", "b", "submenu"), item("b", "a", "submenu")}, true},
  };
  for (const auto& c : cases) {
    auto r = read_menu(c.items).validate();
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    if (!c.valid && !r) {
      EXPECT_EQ(r.error().text(), "invalid menu item") << c.name;
    }
  }

  MenuSession s;
  auto refused = s.request(kMenuStream, read_menu(many));
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(s.pending().has_value());

  const Value bad_type = patched(item("a"), Value::object({{"type", "toggle"}}));
  EXPECT_FALSE(menus::Menu::read(
                   Value::object({{"id", kMenu.to_string()}, {"items", Value::array({bad_type})}}))
                   .has_value());
}

TEST(Menus, ShownAndChosen) {
  MenuSession s;
  const auto menu =
      read_menu({item("0"), item("1", "", "separator"), item("2", "", "submenu"), item("3", "2"),
                 item("4", "", "normal", false), item("5", "", "submenu", false), item("6", "5"),
                 item("7", "missing"), item("8", "9", "submenu"), item("9", "8", "submenu"),
                 item("10", "9")});
  auto shown = s.request(kMenuStream, menu);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->member("type"), "native-menu");
  EXPECT_EQ(shown->member("menu").member("id"), kMenu.to_string());
  EXPECT_EQ(shown->member("menu").member("items").items()[3], item("3", "2"));

  // Ignored: no message, the menu stays open.
  for (const char* ignored : {"1", "2", "4", "6", "7", "10", "nope"}) {
    auto r = answer(s, ignored);
    ASSERT_TRUE(r.has_value()) << ignored;
    EXPECT_FALSE(r->has_value()) << ignored;
  }
  EXPECT_FALSE(answer(s, "0", base::Uuid::new_v4())->has_value());
  EXPECT_FALSE(answer(s, "0", kMenu, base::Uuid::new_v4())->has_value());
  ASSERT_TRUE(s.pending().has_value());

  auto chosen = answer(s, "3");
  ASSERT_TRUE(chosen.has_value() && chosen->has_value());
  EXPECT_EQ((*chosen)->first.item, "3");
  EXPECT_EQ((*chosen)->first.message, kClosed);
  EXPECT_EQ((*chosen)->second, kMenu);
  EXPECT_FALSE(s.pending().has_value());
  EXPECT_FALSE(answer(s, "0")->has_value()) << "no menu is open";

  ASSERT_TRUE(s.request(kMenuStream, menu).has_value());
  auto dismissed = answer(s, nullptr);
  ASSERT_TRUE(dismissed->has_value());
  EXPECT_FALSE((*dismissed)->first.item.has_value());
  EXPECT_EQ((*dismissed)->first.message, kClosed);
}

TEST(Menus, ExpiryReplacementAndCancel) {
  MenuSession late({.menu_lifetime = 0ms});
  ASSERT_TRUE(late.request(kMenuStream, read_menu({item("0")})).has_value());
  auto r = answer(late, "0");
  ASSERT_TRUE(r->has_value());
  EXPECT_FALSE((*r)->first.item.has_value()) << "an answer after the deadline chooses nothing";

  MenuSession s;
  ASSERT_TRUE(s.request(kMenuStream, read_menu({item("0")})).has_value());
  const base::Uuid second = base::Uuid::new_v4();
  auto replaced = read_menu({item("0")});
  replaced.id = second;
  ASSERT_TRUE(s.request(kMenuStream, replaced).has_value());
  EXPECT_EQ(s.pending()->id, second);
  EXPECT_FALSE(answer(s, "0")->has_value()) << "the replaced menu is gone";
  auto closed = s.cancel();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->second, second);
  EXPECT_EQ(closed->first.message, kClosed);
  EXPECT_FALSE(s.cancel().has_value());
}

TEST(Menus, UnreadableAnswers) {
  MenuSession s;
  ASSERT_TRUE(s.request(kMenuStream, read_menu({item("0")})).has_value());
  const Value good = Value::object({{"type", "native-menu"},
                                    {"stream", kMenuStream.to_string()},
                                    {"id", kMenu.to_string()},
                                    {"item", "0"}});
  struct Case {
    Value command;
    std::string error;  // empty: the reader's own text
  };
  Value no_item = Value::object({});
  for (const auto& m : good.members())
    if (m.key != "item") no_item.add(m.key, m.value);
  const std::vector<Case> cases = {
      {patched(good, Value::object({{"type", "file-upload"}})), "invalid menu command"},
      {patched(good, Value::object({{"item", std::string(81, 'x')}})), "invalid menu command"},
      {no_item, "missing field `item`"},
      {patched(good, Value::object({{"item", 3}})), ""},
      {patched(good, Value::object({{"extra", 1}})), ""},
  };
  for (const auto& c : cases) {
    auto r = s.control(c.command);
    ASSERT_FALSE(r.has_value()) << c.command.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  EXPECT_TRUE(s.pending().has_value());
}

}  // namespace
