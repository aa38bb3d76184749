// The viewer's commands to the captured page that are not plain input: dialog answers, file
// uploads, native pickers and canvas-video signalling.
#include "page.hpp"

namespace corvane_bridge::dom {

base::Awaitable<base::Result<>> Page::control(nlohmann::json) {
  co_return base::fail("page commands are not available yet");
}

}  // namespace corvane_bridge::dom
