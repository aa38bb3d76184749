#include "fixture.hpp"

namespace quenby_platform::testing {
namespace {

class TextProbeTest : public FakeDesktopTest {
 protected:
  void SetUp() override {
    add_app_window(10, "Safari", 1, "Page");
    add_app_window(20, "Terminal", 2, "bash");
  }
  // An element of the application at a point of the screen.
  mac::AxElement place(std::int32_t pid, std::map<std::string, mac::CfValue, std::less<>> attrs,
                       mac::Rect where = {{0, 0}, {100, 100}}) {
    auto e = desk->add_element(pid, std::move(attrs));
    desk->hit_regions.insert(desk->hit_regions.begin(), {where, e});
    return e;
  }
  static mac::CfValue s(std::string_view v) { return mac::CfValue::string(v); }
};

TEST_F(TextProbeTest, PasswordFieldsNeverRevealTheirValue) {
  place(10, {{"AXRole", s("AXTextField")},
             {"AXSubrole", s("AXSecureTextField")},
             {"AXValue", s("hunter2")}});
  EXPECT_EQ(controller.inspect_text_at_point(5, 5, 1), (TextSyncInfo{"", true, false, false}));
}

TEST_F(TextProbeTest, MultiLineRules) {
  place(10, {{"AXRole", s("AXTextArea")}, {"AXValue", s("one line")}});
  EXPECT_EQ(controller.inspect_text_at_point(5, 5, std::nullopt),
            (TextSyncInfo{"one line", false, true, false}));
  place(10, {{"AXRole", s("AXTextField")}, {"AXValue", s("a\nb")}});
  EXPECT_EQ(controller.inspect_text_at_point(5, 5, std::nullopt)->is_multi_line, true);
  place(10, {{"AXRole", s("AXTextArea")}, {"AXValue", s(std::string(1025, 'x'))}});
  EXPECT_TRUE(controller.inspect_text_at_point(5, 5, std::nullopt)->append_only);
  place(10, {{"AXRole", s("AXTextArea")}, {"AXValue", s(std::string(1024, 'x'))}});
  EXPECT_FALSE(controller.inspect_text_at_point(5, 5, std::nullopt)->append_only);
}

TEST_F(TextProbeTest, ElementOfAnotherProcessThanTheWindowGivesNothing) {
  place(20, {{"AXRole", s("AXTextField")}, {"AXValue", s("x")}});
  EXPECT_FALSE(controller.inspect_text_at_point(5, 5, 1));
  EXPECT_TRUE(controller.inspect_text_at_point(5, 5, 2));
  EXPECT_TRUE(controller.inspect_text_at_point(5, 5, 999));  // unknown window: no filter
}

TEST_F(TextProbeTest, SearchesChildrenThenAncestorsThenTheFocusedElement) {
  auto field = desk->add_element(10, {{"AXRole", s("AXTextField")}, {"AXValue", s("child")}});
  mac::CfArray children;
  for (int i = 0; i < 16; ++i) children.push_back(mac::CfValue::element(desk->add_element(10, {})));
  place(10, {{"AXRole", s("AXGroup")}, {"AXChildren", mac::CfValue::array(children)}});
  children.push_back(mac::CfValue::element(field));  // the 17th child is not looked at
  place(10, {{"AXRole", s("AXGroup")}, {"AXChildren", mac::CfValue::array(children)}});
  EXPECT_FALSE(controller.inspect_text_at_point(5, 5, std::nullopt));

  children.insert(children.begin(), mac::CfValue::element(field));
  auto group = place(10, {{"AXRole", s("AXGroup")}, {"AXChildren", mac::CfValue::array(children)}});
  EXPECT_EQ(controller.inspect_text_at_point(5, 5, std::nullopt)->text, "child");
  EXPECT_FLOAT_EQ(*desk->node(group).timeout, 0.1f);

  // Five levels up at most.
  auto top = desk->add_element(10, {{"AXRole", s("AXWebArea")}, {"AXValue", s("page")}});
  mac::AxElement below = top;
  for (int i = 0; i < 4; ++i)
    below = desk->add_element(
        10, {{"AXRole", s("AXGroup")}, {"AXParent", mac::CfValue::element(below)}});
  place(10, {{"AXRole", s("AXStaticText")}, {"AXParent", mac::CfValue::element(below)}});
  EXPECT_EQ(controller.inspect_text_at_point(5, 5, std::nullopt)->text, "page");
  auto deeper =
      desk->add_element(10, {{"AXRole", s("AXGroup")}, {"AXParent", mac::CfValue::element(below)}});
  place(10, {{"AXRole", s("AXStaticText")}, {"AXParent", mac::CfValue::element(deeper)}});
  EXPECT_FALSE(controller.inspect_text_at_point(5, 5, std::nullopt));

  // Then the application's focused element.
  auto focused = desk->add_element(10, {{"AXRole", s("AXSearchField")}, {"AXValue", s("query")}});
  desk->node(desk->application_element(10)).attributes["AXFocusedUIElement"] =
      mac::CfValue::element(focused);
  EXPECT_EQ(controller.inspect_text_at_point(5, 5, std::nullopt)->text, "query");
}

TEST_F(TextProbeTest, TerminalsGiveTheTypedCommand) {
  place(20, {{"AXRole", s("AXTextArea")},
             {"AXValue", s("alice@mac:~$ make\nok\nalice@mac:~$ ls -la")}});
  EXPECT_EQ(controller.inspect_text_at_point(5, 5, 2),
            (TextSyncInfo{"ls -la", false, false, false}));
  place(20,
        {{"AXRole", s("AXTextArea")}, {"AXSelectedText", s("sel\nected")}, {"AXValue", s("$ x")}});
  EXPECT_EQ(controller.inspect_text_at_point(5, 5, 2),
            (TextSyncInfo{"sel\nected", false, true, false}));
}

TEST_F(TextProbeTest, NothingWithoutTrustOrElement) {
  EXPECT_FALSE(controller.inspect_text_at_point(5, 5, std::nullopt));
  place(10, {{"AXRole", s("AXTextField")}, {"AXValue", s("x")}});
  desk->trusted = false;
  EXPECT_FALSE(controller.inspect_text_at_point(5, 5, std::nullopt));
  desk->trusted = true;
  place(10, {{"AXRole", s("AXButton")}, {"AXValue", s("x")}});
  EXPECT_FALSE(controller.inspect_text_at_point(5, 5, std::nullopt));
}

}  // namespace
}  // namespace quenby_platform::testing
