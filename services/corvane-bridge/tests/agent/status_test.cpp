#include "corvane_bridge/status.hpp"

#include <gtest/gtest.h>

#include <thread>

// Helpers of this file meet the other files of its batch in a unity build.
namespace status_test {

using namespace corvane_bridge::status;

namespace {
const base::Uuid kConnection = *base::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const Pairing kPairing{"0123456789ABCDEF", 1'700'000'600'000};
}  // namespace

TEST(Snapshot, FreshAndWithPairing) {
  EXPECT_EQ(
      to_json_text(Snapshot{}),
      R"({"paired":false,"pairing":null,"connectionId":null,"service":"starting","error":null})");
  Snapshot s;
  s.pairing = kPairing;
  s.connectionId = kConnection;
  s.service = Service::Online;
  s.error = "错误";
  EXPECT_EQ(
      to_json_text(s),
      R"({"paired":false,"pairing":{"code":"0123456789ABCDEF","expiresAt":1700000600000},)"
      R"("connectionId":"67e55044-10b1-426f-9247-bb680e5fe0c8","service":"online","error":"错误"})");
  for (auto [service, text] : {std::pair{Service::Starting, "starting"},
                               {Service::Online, "online"},
                               {Service::Reconnecting, "reconnecting"},
                               {Service::Stopped, "stopped"}})
    EXPECT_EQ(to_string(service), text);
}

// One row per trigger of the table of writers: start from a snapshot with every field set and
// check exactly which fields change.
TEST(Snapshot, ChangeTable) {
  Snapshot busy;
  busy.paired = false;
  busy.pairing = kPairing;
  busy.connectionId = kConnection;
  busy.service = Service::Online;
  busy.error = "old";

  struct Row {
    std::string trigger;
    std::function<void(Snapshot&)> change;
    std::function<void(Snapshot&)> expected;  // applied to a copy of `busy`
  };
  const std::vector<Row> rows = {
      {"registered, not paired",
       [](Snapshot& s) {
         change::registered(s, false, Pairing{"FFFFFFFFFFFFFFFF", 5});
       },
       [](Snapshot& s) {
         s.pairing = Pairing{"FFFFFFFFFFFFFFFF", 5};
       }},
      {"registered, paired",
       [](Snapshot& s) {
         change::registered(s, true, Pairing{"FFFFFFFFFFFFFFFF", 5});
       },
       [](Snapshot& s) {
         s.paired = true;
         s.pairing.reset();
       }},
      {"channel connected, grant not paired", [](Snapshot& s) { change::connected(s, false); },
       [](Snapshot& s) {
         s.service = Service::Online;
         s.error.reset();
       }},
      {"channel connected, grant paired", [](Snapshot& s) { change::connected(s, true); },
       [](Snapshot& s) {
         s.paired = true;
         s.pairing.reset();
         s.service = Service::Online;
         s.error.reset();
       }},
      {"channel reports paired", [](Snapshot& s) { change::paired(s); },
       [](Snapshot& s) {
         s.paired = true;
         s.pairing.reset();
       }},
      {"viewer connection opened",
       [](Snapshot& s) {
         change::connection_opened(s, *base::Uuid::parse("00000000-0000-4000-8000-000000000001"));
       },
       [](Snapshot& s) {
         s.connectionId = *base::Uuid::parse("00000000-0000-4000-8000-000000000001");
       }},
      {"disconnect names the connection", [](Snapshot& s) { change::connection_closed(s); },
       [](Snapshot& s) { s.connectionId.reset(); }},
      {"attempt failed", [](Snapshot& s) { change::attempt_failed(s); },
       [](Snapshot& s) {
         s.service = Service::Reconnecting;
         s.error = "设备指令连接暂时不可用";
       }},
      {"stop finished", [](Snapshot& s) { change::stopped(s); },
       [](Snapshot& s) {
         s.pairing.reset();
         s.connectionId.reset();
         s.service = Service::Stopped;
       }},
      {"start failed",
       [](Snapshot& s) { change::start_failed(s, "Corvane 启动失败，请检查服务地址和电脑身份。"); },
       [](Snapshot& s) {
         s.pairing.reset();
         s.connectionId.reset();
         s.service = Service::Stopped;
         s.error = "Corvane 启动失败，请检查服务地址和电脑身份。";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.trigger);
    Snapshot actual = busy;
    row.change(actual);
    Snapshot expected = busy;
    row.expected(expected);
    EXPECT_EQ(to_json_text(actual), to_json_text(expected));
  }
}

TEST(Monitor, ModifyWakesReadersAndDisconnectGetsItsReply) {
  auto [sender, receiver] = base::watch(Snapshot{});
  auto [queue, requests] = base::bounded<Disconnect>(kDisconnectQueue);
  Monitor monitor{std::move(sender), std::move(requests)};

  // The agent's side, on a thread of its own; the desktop's side below.
  std::thread agent([&monitor] {
    modify(monitor.snapshot, [](Snapshot& s) { change::connection_opened(s, kConnection); });
    for (int i = 0; i < 2; ++i) {
      auto request = monitor.disconnect.blocking_recv();
      if (!request) return;
      const bool current = monitor.snapshot.borrow().connectionId == request->connectionId;
      if (current) modify(monitor.snapshot, change::connection_closed);
      (void)request->reply.send(current);
    }
  });

  ASSERT_TRUE(receiver.blocking_changed());
  EXPECT_EQ(receiver.borrow_and_update().connectionId, kConnection);

  auto other = base::oneshot<bool>();
  ASSERT_TRUE(queue.blocking_send(Disconnect{
      *base::Uuid::parse("00000000-0000-4000-8000-000000000009"), std::move(other.first)}));
  EXPECT_EQ(other.second.blocking_recv(), base::Result<bool>(false));

  auto current = base::oneshot<bool>();
  ASSERT_TRUE(queue.blocking_send(Disconnect{kConnection, std::move(current.first)}));
  EXPECT_EQ(current.second.blocking_recv(), base::Result<bool>(true));
  agent.join();
  EXPECT_FALSE(receiver.borrow().connectionId);
  EXPECT_EQ(to_json_text(receiver.borrow()), to_json_text(Snapshot{}));
}

}  // namespace status_test
