#include "fixture.hpp"
#include "macos/unavailable_desktop.hpp"

namespace quenby_platform::testing {
namespace {

TEST_F(FakeDesktopTest, AccessibilityPromptShowsOncePerProcess) {
  desk->trusted = false;
  EXPECT_FALSE(macos::check_accessibility_permission(*host, false));
  EXPECT_EQ(desk->trust_prompts, 0);
  EXPECT_FALSE(macos::check_accessibility_permission(*host, true));
  EXPECT_EQ(desk->trust_prompts, 1);
  EXPECT_FALSE(macos::check_accessibility_permission(*host, true));
  EXPECT_EQ(desk->trust_prompts, 1);
  desk->trusted = true;
  EXPECT_TRUE(macos::check_accessibility_permission(*host, true));
}

TEST_F(FakeDesktopTest, PromptAnswerIsTheResult) {
  desk->trusted = false;
  desk->prompt_grants = true;
  EXPECT_TRUE(macos::check_accessibility_permission(*host, true));
}

TEST_F(FakeDesktopTest, GuidanceForMissingPermissionsScreenRecordingFirst) {
  desk->trusted = false;
  desk->screen_capture_granted = false;
  ::testing::internal::CaptureStderr();
  ensure_platform_permissions(*host, false, true);
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "Warning: " + std::string(macos::kScreenRecordingGuidance) +
                     "\nWarning: " + std::string(macos::kAccessibilityGuidance) + "\n");
  EXPECT_EQ(desk->screen_capture_requests, 0);

  ensure_platform_permissions(*host, true, false);
  ensure_platform_permissions(*host, true, false);
  EXPECT_EQ(desk->screen_capture_requests, 1);
  EXPECT_EQ(desk->trust_prompts, 1);

  desk->trusted = true;
  desk->screen_capture_granted = true;
  ::testing::internal::CaptureStderr();
  ensure_platform_permissions(*host, false, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(FakeDesktopTest, InputFocusRequestsScreenRecordingOnce) {
  add_app_window(10, "Safari", 1, "Docs");
  desk->screen_capture_granted = false;
  RemoteBehaviorData click;
  click.type = "leftClick";
  auto target = window_target(1);
  controller.ensure_target_focused_for_input(target, click);
  controller.ensure_target_focused_for_input(target, click);
  EXPECT_EQ(desk->screen_capture_requests, 1);
}

TEST(Timeouts, AccessibilityMessagingTimeouts) {
  EXPECT_FLOAT_EQ(macos::kAxTimeoutListing, 0.08f);
  EXPECT_FLOAT_EQ(macos::kAxTimeoutText, 0.1f);
  EXPECT_FLOAT_EQ(macos::kAxTimeoutFocus, 0.15f);
  EXPECT_EQ(macos::kAutoFocusInterval, std::chrono::milliseconds(350));
  EXPECT_EQ(macos::kMultiClickInterval, std::chrono::milliseconds(450));
}

TEST(NoDesktop, AnswersNothingAndNeverFails) {
  auto host = std::make_shared<macos::Host>(::macos::unavailable_desktop());
  PlatformController controller(host);
  auto targets = controller.enumerate_ordered_targets();
  ASSERT_EQ(targets.size(), 1u);  // the main display, as the failing display list gives it
  EXPECT_TRUE(targets[0].is_screen);
  RemoteBehaviorData click;
  click.type = "leftClick";
  click.x = 1;
  click.y = 1;
  EXPECT_TRUE(controller.inject_input(click, std::nullopt));
  EXPECT_FALSE(controller.read_clipboard_text());
  EXPECT_FALSE(controller.inspect_text_at_point(1, 1, std::nullopt));
  EXPECT_EQ(controller.resolve_target(std::nullopt, std::nullopt).error().text(),
            "未找到目标窗口或屏幕，请刷新流列表重试");
}

}  // namespace
}  // namespace quenby_platform::testing
