#include "macos/cf_value.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "macos/fake_desktop.hpp"

namespace macos {
namespace {

TEST(CfValue, NumberConversionsRefuseLoss) {
  EXPECT_EQ(CfNumber({false, 5, 0}).to_i32(), 5);
  EXPECT_FALSE(CfNumber({false, 1LL << 40, 0}).to_i32());
  EXPECT_EQ(CfNumber({false, 1LL << 40, 0}).to_i64(), 1LL << 40);
  EXPECT_EQ(CfNumber({true, 0, -7.0}).to_i64(), -7);
  EXPECT_FALSE(CfNumber({true, 0, 0.5}).to_i64());
  EXPECT_FALSE(CfNumber({true, 0, 1e30}).to_i64());
  EXPECT_FALSE(CfNumber({true, 0, std::nan("")}).to_i64());
  EXPECT_EQ(CfNumber({false, 3, 0}).to_f64(), 3.0);
  EXPECT_FALSE(CfNumber({false, (1LL << 62) + 1, 0}).to_f64());
}

TEST(CfValue, StringsAreUtf16) {
  EXPECT_EQ(utf16_of("aé😀"), (std::u16string{u'a', u'é', 0xD83D, 0xDE00}));
  EXPECT_EQ(utf16_of("\xFF"), std::u16string(1, 0xFFFD));
  auto s = CfValue::string("héllo");
  EXPECT_EQ(cf_string_get_utf8(*s.as_string(), cf_string_max_utf8_size(*s.as_string()) + 1),
            "héllo");
  EXPECT_FALSE(cf_string_get_utf8(*s.as_string(), 6));  // no room for the terminating zero
  EXPECT_FALSE(cf_string_get_utf8(u"\xDC00", 10));      // unpaired surrogate
}

TEST(CfValue, KindsAndEquality) {
  CfValue d = CfValue::dictionary(
      {{"a", CfValue::array({CfValue::boolean(true), CfValue::ax_point({1, 2})})}});
  EXPECT_EQ(d.kind(), CfValue::Kind::dictionary);
  EXPECT_EQ(d, CfValue::dictionary(
                   {{"a", CfValue::array({CfValue::boolean(true), CfValue::ax_point({1, 2})})}}));
  EXPECT_FALSE(d == CfValue::dictionary({}));
  EXPECT_FALSE(CfValue::integer(1) == CfValue::real(1.0));
  EXPECT_TRUE(CfValue().is_null());
  EXPECT_EQ(CfValue::element(AxElement{7}).as_element()->handle, 7u);
  EXPECT_EQ(rect_from_dictionary(rect_dictionary({{1, 2}, {3, 4}})), (Rect{{1, 2}, {3, 4}}));
  EXPECT_FALSE(rect_from_dictionary(CfValue::string("x")));
}

TEST(FakeDesktop, WindowListOptionsAndClock) {
  auto desk = FakeDesktop::create();
  FakeWindow on;
  on.number = 1;
  desk->add_window(on);
  FakeWindow off;
  off.number = 2;
  off.onscreen = false;
  desk->add_window(off);
  EXPECT_EQ(desk->copy_window_info(kWindowListExcludeDesktopElements, 0)->size(), 2u);
  EXPECT_EQ(desk->copy_window_info(kWindowListOptionOnScreenOnly, 0)->size(), 1u);
  EXPECT_EQ(desk->copy_window_info(kWindowListOptionIncludingWindow, 2)->size(), 1u);
  auto services = desk->services();
  auto start = services.clock->now();
  services.clock->sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(services.clock->now() - start, std::chrono::milliseconds(30));
  services.events->post(InputEvent::mouse(EventType::mouse_moved, {3, 4}, MouseButton::left));
  EXPECT_EQ(services.events->cursor_location(), (Point{3, 4}));
}

}  // namespace
}  // namespace macos
