// The page's relay of JavaScript dialogs and file choosers: the viewer's dialog answer.
#pragma once

#include <string>

#include "base/json.hpp"
#include "base/uuid.hpp"

namespace corvane_bridge::dom::dialogs {

// A "respond-dialog" command: all five keys required, no other key; also the five values
// in this order as an array.
struct Reply {
  std::string type;
  base::Uuid stream;
  base::Uuid dialogId;
  bool accept = false;
  std::string promptText;
  static base::json::ReadResult<Reply> read(const base::json::Value& v);
};

}  // namespace corvane_bridge::dom::dialogs
