// Our stack against real peers: python3-aiortc on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "test_support.hpp"

namespace rtc::test {
namespace {

using nlohmann::json;

class AiortcPeer {
 public:
  explicit AiortcPeer(const std::string& mode)
      : proc_({"/usr/bin/python3", peers_dir() + "/aiortc_peer.py", mode},
              ::testing::TempDir() + "aiortc_" + mode + ".log") {}
  std::optional<json> next(std::chrono::milliseconds limit = 30s) {
    auto line = proc_.read_line(limit);
    if (!line) return std::nullopt;
    return json::parse(*line, nullptr, false);
  }
  // Waits for an event of this kind (and label), skipping others.
  std::optional<json> wait(const std::string& event, const std::string& label = {}) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto j = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!j) return std::nullopt;
      if (j->value("event", "") == event && (label.empty() || j->value("label", "") == label)) return j;
    }
    return std::nullopt;
  }
  void send(const json& j) { proc_.write_line(j.dump()); }

 private:
  LineProcess proc_;
};

// Waits until gathering ends and returns the full local description.
std::string complete_local_sdp(Peer& p) {
  EXPECT_TRUE(p.candidates->wait_for([](const auto& c) { return !c.has_value(); }));
  return p.pc->local_description()->sdp;
}

bool has_message(Inbox<DataChannelMessage>& in, const std::string& text) {
  return in.wait_for([&](const DataChannelMessage& m) { return m.data == text; });
}

TEST(Aiortc, OffersAndWeAnswer) {
  Runtime rt;
  auto api = loopback_api();
  auto us = make_peer(rt, api);
  AiortcPeer aiortc("offer");
  auto offer = aiortc.next(60s);
  ASSERT_TRUE(offer && offer->value("type", "") == "offer");

  auto answered = rt.run([&]() -> boost::asio::awaitable<std::string> {
    SessionDescription o{SdpType::Offer, (*offer)["sdp"].get<std::string>()};
    auto r = co_await us.pc->set_remote_description(o);
    if (!r) co_return r.error().text();
    auto a = co_await us.pc->create_answer();
    if (!a) co_return a.error().text();
    auto l = co_await us.pc->set_local_description(*a);
    if (!l) co_return l.error().text();
    co_return std::string();
  }());
  ASSERT_TRUE(answered);
  ASSERT_EQ(*answered, "");
  aiortc.send({{"type", "answer"}, {"sdp", complete_local_sdp(us)}});
  ASSERT_TRUE(us.states->wait_for([](auto s) { return s == PeerConnectionState::Connected; }));

  std::map<std::string, std::shared_ptr<DataChannel>> channels;
  std::map<std::string, ChannelProbe> probes;
  for (int i = 0; i < 2; ++i) {
    auto ch = us.channels->pop();
    ASSERT_TRUE(ch);
    probes[(*ch)->label()].attach(**ch);
    channels[(*ch)->label()] = *ch;
  }
  ASSERT_TRUE(channels.contains("cv-control-v1") && channels.contains("second"));
  auto& control = channels["cv-control-v1"];
  EXPECT_TRUE(control->ordered());
  EXPECT_FALSE(control->max_retransmits());
  // The offerer's "open" greeting and an echo of ours.
  EXPECT_TRUE(has_message(*probes["cv-control-v1"].messages, "hello from aiortc"));
  ASSERT_TRUE(control->send_text("ping"));
  EXPECT_TRUE(has_message(*probes["cv-control-v1"].messages, "echo:ping"));
  ASSERT_TRUE(control->send_binary(std::string(60000, '\x7f')));
  auto bin = aiortc.wait("binary", "cv-control-v1");
  ASSERT_TRUE(bin);
  EXPECT_EQ((*bin)["size"], 60000);

  // Our close reaches aiortc; aiortc's close reaches us.
  ASSERT_TRUE(rt.run(control->close()));
  EXPECT_TRUE(aiortc.wait("close", "cv-control-v1"));
  EXPECT_TRUE(probes["cv-control-v1"].closed->pop());
  ASSERT_TRUE(channels["second"]->send_text("close-please"));
  EXPECT_TRUE(probes["second"].closed->pop());
  ASSERT_TRUE(rt.run(us.pc->close()));
}

TEST(Aiortc, AnswersOurOffer) {
  Runtime rt;
  auto api = loopback_api();
  auto us = make_peer(rt, api);
  auto control = us.pc->create_data_channel("cv-control-v1");
  auto pr = us.pc->create_data_channel("lossy", {.ordered = false, .max_packet_life_time = {}, .max_retransmits = 2,
                                                 .protocol = {}});
  ASSERT_TRUE(control && pr);
  ChannelProbe probe;
  probe.attach(**control);
  AiortcPeer aiortc("answer");
  auto offered = rt.run([&]() -> boost::asio::awaitable<std::string> {
    auto o = co_await us.pc->create_offer();
    if (!o) co_return o.error().text();
    auto l = co_await us.pc->set_local_description(*o);
    if (!l) co_return l.error().text();
    co_return std::string();
  }());
  ASSERT_EQ(offered.value_or("timeout"), "");
  aiortc.send({{"type", "offer"}, {"sdp", complete_local_sdp(us)}});
  auto answer = aiortc.next(60s);
  ASSERT_TRUE(answer && answer->value("type", "") == "answer");
  auto applied = rt.run([&]() -> boost::asio::awaitable<std::string> {
    SessionDescription a{SdpType::Answer, (*answer)["sdp"].get<std::string>()};
    auto r = co_await us.pc->set_remote_description(a);
    if (!r) co_return r.error().text();
    co_return std::string();
  }());
  ASSERT_EQ(applied.value_or("timeout"), "");
  std::string seen_states;
  ASSERT_TRUE(us.states->wait_for([&](auto s) { seen_states += std::string(to_string(s)) + " "; return s == PeerConnectionState::Connected; }))
      << seen_states << (*answer)["sdp"].get<std::string>() << "\n" << us.pc->local_description()->sdp;

  auto seen = aiortc.wait("datachannel", "lossy");
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["ordered"], false);
  EXPECT_EQ((*seen)["maxRetransmits"], 2);
  ASSERT_TRUE(probe.opened->pop());
  ASSERT_TRUE((*control)->send_text("from rtc"));
  EXPECT_TRUE(has_message(*probe.messages, "echo:from rtc"));
  // aiortc advertises 64 KiB: a larger message is refused here rather than lost there.
  EXPECT_FALSE((*control)->send_text(std::string(65537, 'a')));
  ASSERT_TRUE((*control)->send_text("close-please"));
  EXPECT_TRUE(probe.closed->pop());
  ASSERT_TRUE(rt.run(us.pc->close()));
}

}  // namespace
}  // namespace rtc::test
