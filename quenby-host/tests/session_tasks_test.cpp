// The side tasks that message handlers start belong to the session: its close aborts them, and
// one handed in after the close is aborted at once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "base/runtime.hpp"
#include "quenby_host/peer_session_messages.hpp"

namespace ps = quenby_host::peer_session;
using namespace std::chrono_literals;

namespace {

base::Awaitable<void> forever() { co_await base::sleep(1h); }
base::Awaitable<void> at_once() { co_return; }

}  // namespace

TEST(SessionShared, SideTasksEndWithTheSessionAndLateOnesAtOnce) {
  base::Runtime rt;
  ps::SessionShared shared;
  std::vector<std::shared_ptr<base::detail::TaskState<void>>> held;
  for (int i = 0; i < 3; ++i) {
    auto task = base::spawn(rt.executor(), i == 0 ? at_once() : forever());
    held.push_back(task.state());
    shared.hold(std::move(task));
  }
  held.front()->wait_finished_blocking();
  // A finished task makes room; the others run on while the session lives.
  auto late = base::spawn(rt.executor(), forever());
  held.push_back(late.state());
  shared.hold(std::move(late));
  EXPECT_FALSE(held[1]->is_finished());
  EXPECT_FALSE(held[3]->is_finished());

  shared.abort_tasks();
  for (std::size_t i = 1; i < held.size(); ++i) {
    held[i]->wait_finished_blocking();
    EXPECT_EQ(held[i]->take_result().error().text(), base::kTaskAborted);
  }
  auto after = base::spawn(rt.executor(), forever());
  auto after_state = after.state();
  shared.hold(std::move(after));
  after_state->wait_finished_blocking();
  EXPECT_EQ(after_state->take_result().error().text(), base::kTaskAborted);
}
