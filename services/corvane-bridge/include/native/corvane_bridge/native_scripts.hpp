// The native hook scripts, embedded from packages/remote-recorder/src/native/ at build time.
// Expressions are evaluated whole ("Runtime.evaluate"); functions are called on an object
// ("Runtime.callFunctionOn").
#pragma once

#include <string_view>

namespace corvane_bridge::native::scripts {

// Expression: defines __cvNativeFiles {pick, finish, dispose}; evaluates to true.
std::string_view native_files();
// Expression: defines __cvDirectories {pick, finish, dispose}; evaluates to true.
std::string_view directories();
// Expression for the application's main process, with "__CV_TARGET__" (quotes included) to be
// replaced by the page's target id as JSON text: defines __cvFileDialogHook {renew, dispose};
// evaluates to true, or throws "File dialog owner missing".
std::string_view file_dialog_hook();
// Expression for the page's main world: defines __cvChatGptFilesHook {renew, dispose};
// evaluates to a promise of whether it was installed.
std::string_view attachments_hook();
// Function: called on an object, gives its own ipcRenderer, or undefined.
std::string_view ipc_renderer();
// Expression: defines __cvMenuRequests {pick, finish, dispose}; evaluates to true.
std::string_view menu_requests();
// Function: called on the renderer's ipcRenderer, defines __cvChatGptExternalHook {renew,
// finish, dispose}; returns true.
std::string_view ipc_invoke_hook();

}  // namespace corvane_bridge::native::scripts
