#include <gtest/gtest.h>

#include <chrono>

#include "corvane_bridge/directories.hpp"
#include "corvane_bridge/files.hpp"
#include "corvane_bridge/menus.hpp"
#include "corvane_bridge/native.hpp"
#include "corvane_bridge/native_scripts.hpp"

namespace {

using namespace std::chrono_literals;

// The limits the viewer's page and the hook scripts agree on.
TEST(NativeDefaults, TimeLimits) {
  EXPECT_EQ(corvane_bridge::files::Defaults{}.request_lifetime, 600s);
  EXPECT_EQ(corvane_bridge::files::Defaults{}.leftover_age, 86400s);
  EXPECT_EQ(corvane_bridge::files::Defaults{}.max_total, 104857600u);
  EXPECT_EQ(corvane_bridge::directories::Defaults{}.request_lifetime, 600s);
  EXPECT_EQ(corvane_bridge::menus::Defaults{}.menu_lifetime, 60s);
  EXPECT_EQ(corvane_bridge::native::Defaults{}.renew_interval, 5s);
}

// The hook scripts are embedded whole, each defining or using its global.
TEST(NativeScripts, Embedded) {
  namespace scripts = corvane_bridge::native::scripts;
  struct Case {
    std::string_view text;
    std::string_view start;
    std::string_view global;
  };
  const Case cases[] = {
      {scripts::native_files(), "(() => {", "globalThis.__cvNativeFiles = api;"},
      {scripts::directories(), "(() => {", "globalThis.__cvDirectories = api;"},
      {scripts::file_dialog_hook(), "(() => {", "globalThis.__cvFileDialogHook = api;"},
      {scripts::attachments_hook(), "(async () => {", "globalThis.__cvChatGptFilesHook = api;"},
      {scripts::ipc_renderer(), "function () {", "ipcRenderer"},
      {scripts::menu_requests(), "(() => {", "globalThis.__cvMenuRequests = api;"},
      {scripts::ipc_invoke_hook(), "function () {", "globalThis.__cvChatGptExternalHook = api;"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.text.starts_with(c.start)) << c.text.substr(0, 40);
    EXPECT_NE(c.text.find(c.global), std::string_view::npos) << c.global;
  }
  EXPECT_NE(scripts::file_dialog_hook().find("\"__CV_TARGET__\""), std::string_view::npos);
}

}  // namespace
