#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "base/runtime.hpp"
#include "quenby_host/main_loop.hpp"
#include "support/doubles.hpp"

namespace sio = quenby_host::socketio_client;
namespace sig = quenby_proto::signaling;
using nlohmann::json;
using quenby_host::ports::PeerConnectionState;
using namespace quenby_host::testing;
using namespace std::chrono_literals;

namespace {

class MainLoopTest : public ::testing::Test {
 protected:
  base::Runtime rt;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<FakeSessions> factory = std::make_shared<FakeSessions>(journal);
  std::pair<base::UnboundedSender<sio::OutboundMessage>, base::Receiver<sio::OutboundMessage>>
      wire = base::unbounded<sio::OutboundMessage>();
  quenby_host::main_loop::MainLoop loop{std::make_shared<quenby_host::config::HostConfig>(),
                                        nullptr,
                                        std::make_shared<FakeController>(journal),
                                        factory,
                                        "dev",
                                        {.max_held_candidates = 3}};

  void handle(sio::InboundSignalingEvent e) {
    rt.block_on([](auto* self, sio::InboundSignalingEvent ev) -> boost::asio::awaitable<void> {
      co_await self->loop.handle(sio::SocketIoSender(self->wire.first), std::move(ev));
    }(this, std::move(e)));
  }
  static sio::InboundSignalingEvent start(const std::string& id, const std::string& desk_user,
                                          bool with_data = true, int code = 0,
                                          bool offerer = false) {
    json j = {
        {"code", code},
        {"session",
         {{"id", id}, {"token", "t"}, {"socketId", "s"}, {"peerId", "p"}, {"offerer", offerer}}}};
    if (with_data)
      j["data"] = {{"sender", "a"},
                   {"receiver", "b"},
                   {"roomId", "r"},
                   {"deskUserUuid", desk_user},
                   {"remoteDeskUserUuid", "x"},
                   {"maxBitrate", 1},
                   {"maxFramerate", 30},
                   {"resolutionRatio", 1},
                   {"audioContentHint", ""},
                   {"videoContentHint", ""}};
    return sio::StartRemoteResult{*sig::VoQuenbyStartRemoteResult::from_json(j)};
  }
  static sig::WebRtcSignalRelayData relay(json j) {
    return *sig::WebRtcSignalRelayData::from_json(j);
  }
  static sio::InboundSignalingEvent candidate(const std::string& id, json c) {
    return sio::Candidate{relay({{"sessionId", id}, {"candidate", c}})};
  }
  static sio::InboundSignalingEvent answer(const std::string& id) {
    return sio::Answer{relay({{"sessionId", id}, {"sdp", {{"type", "answer"}, {"sdp", "v=0 a"}}}})};
  }
  static sio::InboundSignalingEvent ended(const std::string& id, const std::string& reason) {
    return sio::SessionEnded{{id, "peer", reason}};
  }
  std::vector<std::string> entries() { return journal->snapshot(); }
};

}  // namespace

TEST_F(MainLoopTest, StartResultsCreateAndReplaceSessions) {
  handle(start("g1", "u1", true, 1));
  handle(sio::StartRemoteResult{*sig::VoQuenbyStartRemoteResult::from_json(json{{"code", 0}})});
  EXPECT_EQ(loop.session_count(), 0u);

  handle(start("g1", "u1"));
  handle(start("g2", "u2"));
  EXPECT_EQ(loop.session_count(), 2u);
  // Same grant id: closed first, then started again; inputs are released for the replaced one.
  handle(start("g1", "u9"));
  // Same desk user as a healthy session: replaced too.
  factory->made["g2"]->state = PeerConnectionState::kConnected;
  handle(start("g3", "u2"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"create:g1", "create:g2", "release", "close:g1",
                                                 "create:g1", "release", "close:g2", "create:g3"}));
  EXPECT_EQ(loop.session_count(), 2u);

  // A dead session is replaced by any new start; a start without data fails after the replacement.
  factory->made["g3"]->state = PeerConnectionState::kFailed;
  journal->entries.clear();
  handle(start("g4", "", false));
  EXPECT_EQ(entries(), (std::vector<std::string>{"release", "close:g3"}));
  EXPECT_EQ(loop.session_count(), 1u);
  EXPECT_TRUE(loop.find("g1"));
}

TEST_F(MainLoopTest, CandidatesAreHeldUntilTheAnswer) {
  handle(start("g1", "u1"));
  auto* s = factory->made["g1"];
  handle(candidate("g1", {{"candidate", "c1"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}}));
  handle(candidate("g1", {{"candidate", ""}}));
  handle(candidate("g1", {{"candidate", 7}}));
  handle(candidate("g1", {{"candidate", "big"}, {"sdpMLineIndex", 65537}}));
  handle(candidate("g1", {{"candidate", "c2"}}));
  handle(candidate("nobody", {{"candidate", "c3"}}));
  EXPECT_EQ(s->held_candidates().list.size(), 2u);

  // A failed answer leaves them held; the next one adds them in order and asks for one keyframe.
  s->fail_answer = true;
  handle(answer("g1"));
  EXPECT_EQ(s->held_candidates().list.size(), 2u);
  s->fail_answer = false;
  handle(sio::Answer{relay({{"sessionId", "g1"}})});                   // no sdp: nothing
  handle(sio::Answer{relay({{"sessionId", "g1"}, {"sdp", "text"}})});  // unreadable description
  EXPECT_EQ(s->held_candidates().list.size(), 2u);
  handle(answer("g1"));
  handle(candidate("g1", {{"candidate", "c4"}, {"sdpMLineIndex", 2}}));
  EXPECT_TRUE(s->held_candidates().list.empty());
  EXPECT_EQ(entries(), (std::vector<std::string>{"create:g1", "answer:g1:answer:v=0 a",
                                                 "candidate:g1:c1:0:0", "candidate:g1:c2:-:-",
                                                 "keyframe:g1", "candidate:g1:c4:2:-"}));
}

TEST_F(MainLoopTest, HeldCandidatesAreBounded) {
  handle(start("g1", "u1"));
  for (int i = 0; i < 5; ++i) handle(candidate("g1", {{"candidate", "c" + std::to_string(i)}}));
  EXPECT_EQ(factory->made["g1"]->held_candidates().list.size(), 3u);
}

TEST_F(MainLoopTest, RestartAndSessionEnd) {
  handle(start("g1", "u1", true, 0, true));  // offerer: offer sent at creation
  handle(sio::Restart{relay({{"sessionId", "g1"}})});
  handle(sio::Restart{relay({{"sessionId", "nobody"}})});
  int offers = 0;
  while (auto m = wire.second.try_recv()) {
    EXPECT_NE(m->payload.find("nativeWebRtcOffer"), std::string::npos);
    ++offers;
  }
  EXPECT_EQ(offers, 2);

  auto* s = factory->made["g1"];
  s->state = PeerConnectionState::kConnected;
  handle(ended("g1", "peer-disconnected"));
  EXPECT_EQ(loop.session_count(), 1u);
  handle(ended("g1", "Peer-Disconnected"));
  EXPECT_EQ(loop.session_count(), 0u);
  handle(start("g2", "u2"));
  factory->made["g2"]->state = PeerConnectionState::kConnecting;
  handle(ended("g2", "peer-disconnected"));
  handle(ended("g2", "again"));
  EXPECT_EQ(loop.session_count(), 0u);
  // The kept session's inputs are released all the same: its viewer is gone from the service.
  EXPECT_EQ(entries(),
            (std::vector<std::string>{"create:g1", "offer:g1", "offer:g1", "release", "release",
                                      "close:g1", "create:g2", "release", "close:g2"}));
}

// Under run(), a start that waits (on its ICE servers, say) holds only its own session's events:
// they follow it in order, while another session ends and a third starts meanwhile. A start
// that a later start of the same desk user replaced while it was still starting is closed once
// it finishes.
TEST_F(MainLoopTest, AStartHoldsOnlyItsOwnSessionsEvents) {
  auto slow = std::make_shared<base::Notify>();
  auto replaced = std::make_shared<base::Notify>();
  factory->gates["g2"] = slow;
  factory->gates["g4"] = replaced;
  auto queue = base::unbounded<sio::MainLoopItem>();
  std::optional<sio::MainLoopSender> tx(std::move(queue.first));
  auto running = rt.spawn([](quenby_host::main_loop::MainLoop& loop,
                             sio::MainLoopReceiver rx) -> base::Awaitable<void> {
    co_await loop.run(rx);
  }(loop, std::move(queue.second)));
  const sio::SocketIoSender sender(wire.first);
  auto post = [&](sio::InboundSignalingEvent e) { ASSERT_TRUE(tx->send({sender, std::move(e)})); };
  auto seen = [&](const std::string& entry) {
    for (int i = 0; i < 2000; ++i) {
      if (journal->count(entry) > 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };

  post(start("g1", "u1"));
  ASSERT_TRUE(seen("create:g1"));
  post(start("g2", "u2"));
  post(candidate("g2", {{"candidate", "c1"}}));
  post(answer("g2"));
  post(ended("g1", "gone"));
  post(start("g4", "u4"));
  post(start("g5", "u4"));
  ASSERT_TRUE(seen("close:g1"));
  ASSERT_TRUE(seen("create:g5"));
  EXPECT_EQ(journal->count("create:g2"), 0u);
  EXPECT_EQ(journal->count("create:g4"), 0u);

  slow->notify_one();
  ASSERT_TRUE(seen("keyframe:g2"));
  replaced->notify_one();
  ASSERT_TRUE(seen("stopped:g4"));  // replaced while it started: it made nothing
  EXPECT_EQ(journal->count("create:g4"), 0u);
  post(ended("g5", "gone"));
  ASSERT_TRUE(seen("close:g5"));
  tx.reset();  // the queue ends, and the loop with it
  ASSERT_TRUE(running.blocking_join());

  auto order = entries();
  auto at = [&](const std::string& e) { return std::find(order.begin(), order.end(), e); };
  EXPECT_LT(at("close:g1"), at("create:g2"));
  EXPECT_LT(at("create:g5"), at("create:g2"));
  // g2's own events in their order, after its start.
  EXPECT_LT(at("create:g2"), at("answer:g2:answer:v=0 a"));
  EXPECT_LT(at("answer:g2:answer:v=0 a"), at("candidate:g2:c1:-:-"));
}

namespace {

// The loop under run(), with events posted as the signalling task posts them.
struct RunningLoop {
  base::Runtime& rt;
  quenby_host::main_loop::MainLoop& loop;
  std::shared_ptr<Journal> journal;
  std::pair<base::UnboundedSender<sio::OutboundMessage>, base::Receiver<sio::OutboundMessage>>
      wire = base::unbounded<sio::OutboundMessage>();
  std::optional<sio::MainLoopSender> tx;
  std::optional<base::Task<void>> running;

  RunningLoop(base::Runtime& r, quenby_host::main_loop::MainLoop& l, std::shared_ptr<Journal> j)
      : rt(r), loop(l), journal(std::move(j)) {
    auto queue = base::unbounded<sio::MainLoopItem>();
    tx.emplace(std::move(queue.first));
    running.emplace(rt.spawn([](quenby_host::main_loop::MainLoop& loop,
                                sio::MainLoopReceiver rx) -> base::Awaitable<void> {
      co_await loop.run(rx);
    }(loop, std::move(queue.second))));
  }
  ~RunningLoop() {
    tx.reset();
    (void)running->blocking_join();
  }
  void post(sio::InboundSignalingEvent e) {
    ASSERT_TRUE(tx->send({sio::SocketIoSender(wire.first), std::move(e)}));
  }
  bool seen(const std::string& entry, std::chrono::milliseconds limit = 10s) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms))
      if (journal->count(entry) > 0) return true;
    return false;
  }
  // The loop adds or drops a session after the factory's or the session's journal entry, so a
  // count read right after that entry can still be one behind.
  bool sessions_settle_at(std::size_t n, std::chrono::milliseconds limit = 10s) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms))
      if (loop.session_count() == n) return true;
    return false;
  }
};

}  // namespace

// Starts nobody answers are closed after the answer's time limit, and never more than the limit
// wait at once: a start beyond it closes the oldest waiting one. Answered sessions stay.
TEST_F(MainLoopTest, UnansweredStartsAreBoundedInNumberAndTime) {
  quenby_host::main_loop::MainLoop bounded{std::make_shared<quenby_host::config::HostConfig>(),
                                           nullptr,
                                           std::make_shared<FakeController>(journal),
                                           factory,
                                           "dev",
                                           {.answer_timeout = 1500ms, .max_unanswered = 2}};
  RunningLoop running(rt, bounded, journal);
  running.post(start("g1", "u1"));
  ASSERT_TRUE(running.seen("create:g1"));
  running.post(start("g2", "u2"));
  ASSERT_TRUE(running.seen("create:g2"));
  running.post(answer("g2"));
  ASSERT_TRUE(running.seen("answer:g2:answer:v=0 a"));
  running.post(start("g3", "u3"));
  ASSERT_TRUE(running.seen("create:g3"));
  EXPECT_EQ(journal->count("close:g1"), 0u);  // g2 answered: two wait, g1 and g3
  running.post(start("g4", "u4"));
  ASSERT_TRUE(running.seen("create:g4"));
  ASSERT_TRUE(running.seen("close:g1"));  // the oldest waiting one made room
  auto order = entries();
  auto at = [&](const std::string& e) { return std::find(order.begin(), order.end(), e); };
  EXPECT_LT(at("close:g1"), at("create:g4"));
  // The other two run out of time; the answered one stays.
  ASSERT_TRUE(running.seen("close:g3"));
  ASSERT_TRUE(running.seen("close:g4"));
  EXPECT_EQ(journal->count("close:g2"), 0u);
  EXPECT_TRUE(running.sessions_settle_at(1u)) << bounded.session_count();
  EXPECT_EQ(journal->count("release"), 0u);  // nothing could have held input
}

// Starts still in progress count toward the limit: a burst of starts nobody answers never has
// more than the limit building at once, the oldest stopping before it makes anything, and a
// start that comes after them runs at once.
TEST_F(MainLoopTest, StartsInProgressCountTowardTheLimit) {
  quenby_host::main_loop::MainLoop bounded{std::make_shared<quenby_host::config::HostConfig>(),
                                           nullptr,
                                           std::make_shared<FakeController>(journal),
                                           factory,
                                           "dev",
                                           {.answer_timeout = 30s, .max_unanswered = 2}};
  std::map<std::string, std::shared_ptr<base::Notify>> slow;
  for (const char* id : {"g1", "g2", "g3", "g4"})
    slow[id] = factory->gates[id] = std::make_shared<base::Notify>();
  RunningLoop running(rt, bounded, journal);
  for (const char* id : {"g1", "g2", "g3", "g4"}) running.post(start(id, std::string("u") + id));
  // Another start, not held: the two oldest in progress made room for it and g4.
  running.post(start("g5", "u5"));
  ASSERT_TRUE(running.seen("create:g5"));
  for (auto& [id, gate] : slow) gate->notify_one();
  ASSERT_TRUE(running.seen("stopped:g1"));
  ASSERT_TRUE(running.seen("stopped:g2"));
  ASSERT_TRUE(running.seen("stopped:g3"));
  ASSERT_TRUE(running.seen("create:g4"));
  for (const char* id : {"g1", "g2", "g3"})
    EXPECT_EQ(journal->count(std::string("create:") + id), 0u);
  EXPECT_EQ(journal->count("close:g4"), 0u);
  EXPECT_EQ(journal->count("close:g5"), 0u);
  EXPECT_TRUE(running.sessions_settle_at(2u)) << bounded.session_count();
  // Each stopped start is over: a new start of the same grant runs as any other.
  slow["g1"]->notify_one();  // its gate lets it through at once
  running.post(start("g1", "ug1"));
  ASSERT_TRUE(running.seen("create:g1"));
  ASSERT_TRUE(running.seen("close:g4"));  // the oldest waiting, now g4
}

// A connection that fails for good ends its session (inputs released, closed), and only that
// session: one started since under the same key stays.
TEST_F(MainLoopTest, ALostConnectionEndsItsSession) {
  RunningLoop running(rt, loop, journal);
  running.post(start("g1", "u1"));
  running.post(answer("g1"));
  ASSERT_TRUE(running.seen("answer:g1:answer:v=0 a"));
  auto first_lost = factory->made["g1"]->lost_handler();
  ASSERT_TRUE(first_lost);
  running.post(start("g1", "u1"));  // the same grant again replaces it
  ASSERT_TRUE(running.seen("close:g1"));
  for (int i = 0; i < 2000 && journal->count("create:g1") < 2; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(journal->count("create:g1"), 2u);
  first_lost();  // late news of the replaced one changes nothing
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(journal->count("close:g1"), 1u);
  journal->entries.clear();
  factory->made["g1"]->lost_handler()();
  ASSERT_TRUE(running.seen("close:g1"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"release", "close:g1"}));
  EXPECT_EQ(loop.session_count(), 0u);
}
