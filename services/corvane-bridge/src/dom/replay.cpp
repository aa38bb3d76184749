// Replay of the viewer's input in the captured page.
#include "page.hpp"

namespace corvane_bridge::dom {

namespace {
constexpr std::string_view kNotBuilt = "input replay is not available yet";
}

base::Awaitable<base::Result<>> Page::perform(Input) {
  co_return base::fail(std::string(kNotBuilt));
}

base::Awaitable<base::Result<>> Page::pointer(std::string, std::uint64_t, double, double) {
  co_return base::fail(std::string(kNotBuilt));
}

}  // namespace corvane_bridge::dom
