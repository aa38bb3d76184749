// Our stack against real peers: python3-aiortc on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "no_threads_left.hpp"
#include "test_support.hpp"

namespace rtc::test {
namespace {

using nlohmann::json;

// Every process below `root`, from the parent links in /proc.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = corvane_test::read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1) continue;
    children.emplace(ppid, std::stoi(name));
  }
  std::vector<pid_t> out, todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(p); it != end; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

// A peer harness script spoken to in JSON lines.
class ScriptPeer {
 public:
  ScriptPeer(const std::string& script, std::vector<std::string> args)
      : proc_(command(script, args),
              ::testing::TempDir() + script + "." + std::to_string(getpid()) + ".log") {}
  static std::vector<std::string> command(const std::string& script,
                                          std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/python3", peers_dir() + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  std::optional<json> next(std::chrono::milliseconds limit = 30s) {
    auto line = proc_.read_line(limit);
    if (!line) return std::nullopt;
    return json::parse(*line, nullptr, false);
  }
  // Waits for an event of this kind (and label), skipping others.
  std::optional<json> wait(const std::string& event, const std::string& label = {}) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto j = next(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!j) return std::nullopt;
      if (j->value("event", "") == event && (label.empty() || j->value("label", "") == label))
        return j;
    }
    return std::nullopt;
  }
  // Waits for an event of this kind and label for which pred holds.
  template <typename Pred>
  std::optional<json> wait_if(const std::string& event, const std::string& label, Pred pred) {
    for (;;) {
      auto j = wait(event, label);
      if (!j || pred(*j)) return j;
    }
  }
  void send(const json& j) { proc_.write_line(j.dump()); }
  void kill_now() { proc_.kill_now(); }
  // Stops or resumes the script and everything it started (a browser runs in a session of its
  // own), as a starved or suspended peer would be.
  void signal_all(int sig) {
    for (pid_t pid : descendants(proc_.pid())) ::kill(pid, sig);
    ::kill(proc_.pid(), sig);
  }
  void pause() { signal_all(SIGSTOP); }
  void resume() { signal_all(SIGCONT); }

 private:
  LineProcess proc_;
};

// Chromium's control channel among the two it opens, its messages collected by `probe`; null
// when it does not come.
std::shared_ptr<DataChannel> control_channel(Peer& us, ChannelProbe& probe) {
  for (int i = 0; i < 2; ++i) {
    auto ch = us.channels->pop();
    if (!ch) return nullptr;
    if ((*ch)->label() != "cv-control-v1") continue;
    probe.attach(**ch);
    return *ch;
  }
  return nullptr;
}

// Waits until gathering ends and returns the full local description.
std::string complete_local_sdp(Peer& p) {
  EXPECT_TRUE(p.candidates->wait_for([](const auto& c) { return !c.has_value(); }));
  return p.pc->local_description()->sdp;
}

bool has_message(Inbox<DataChannelMessage>& in, const std::string& text) {
  return in.wait_for([&](const DataChannelMessage& m) { return m.data == text; });
}

bool stun_answers(const std::string& host, uint16_t port, std::chrono::milliseconds limit);

// Answers a remote offer; returns an error text, empty on success.
std::string answer_offer(Runtime& rt, Peer& us, const std::string& sdp) {
  auto r = rt.run([&]() -> boost::asio::awaitable<std::string> {
    SessionDescription o{SdpType::Offer, sdp};
    auto set = co_await us.pc->set_remote_description(o);
    if (!set) co_return set.error().text();
    auto a = co_await us.pc->create_answer();
    if (!a) co_return a.error().text();
    auto l = co_await us.pc->set_local_description(*a);
    if (!l) co_return l.error().text();
    co_return std::string();
  }());
  return r.value_or("timeout");
}

std::string make_offer(Runtime& rt, Peer& us) {
  auto r = rt.run([&]() -> boost::asio::awaitable<std::string> {
    auto o = co_await us.pc->create_offer();
    if (!o) co_return o.error().text();
    auto l = co_await us.pc->set_local_description(*o);
    if (!l) co_return l.error().text();
    co_return std::string();
  }());
  return r.value_or("timeout");
}

std::string apply_answer(Runtime& rt, Peer& us, const std::string& sdp) {
  auto r = rt.run([&]() -> boost::asio::awaitable<std::string> {
    SessionDescription a{SdpType::Answer, sdp};
    auto set = co_await us.pc->set_remote_description(a);
    if (!set) co_return set.error().text();
    co_return std::string();
  }());
  return r.value_or("timeout");
}

// The script peer offers, we answer, and our side reaches connected.
void answer_and_connect(Runtime& rt, Peer& us, ScriptPeer& peer,
                        std::chrono::milliseconds offer_wait,
                        std::chrono::milliseconds connect_wait = 30s) {
  auto offer = peer.next(offer_wait);
  ASSERT_TRUE(offer && offer->value("type", "") == "offer");
  ASSERT_EQ(answer_offer(rt, us, (*offer)["sdp"]), "");
  peer.send({{"type", "answer"}, {"sdp", complete_local_sdp(us)}});
  ASSERT_TRUE(us.states->wait_for([](auto s) { return s == PeerConnectionState::Connected; },
                                  connect_wait));
}

TEST(Aiortc, OffersAndWeAnswer) {
  Runtime rt;
  auto api = loopback_api();
  auto us = make_peer(rt, api);
  ScriptPeer aiortc("aiortc_peer.py", {"offer"});
  ASSERT_NO_FATAL_FAILURE(answer_and_connect(rt, us, aiortc, 60s));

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

// Our own TURN client: one side gathers relay candidates only, through coturn on loopback.
TEST(Coturn, OurRelayCandidatesCarryTheConnection) {
  uint16_t port = free_port();
  std::string tag = std::to_string(getpid());
  Process coturn(
      {"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
       "--listening-port=" + std::to_string(port), "--min-port=40200", "--max-port=40300",
       "--lt-cred-mech", "--user=corvane:secret", "--realm=corvane.test", "--no-tls", "--no-dtls",
       "--no-tcp", "--no-cli", "--allow-loopback-peers", "--log-file=stdout", "--simple-log",
       "--pidfile=" + ::testing::TempDir() + "coturn." + tag + ".pid"},
      {.log_path = ::testing::TempDir() + "coturn." + tag + ".log"});
  ASSERT_TRUE(stun_answers("127.0.0.1", port, 20s));
  Runtime rt;
  auto api = loopback_api();
  Configuration relay_only;
  relay_only.ice_servers = {
      {{"turn:127.0.0.1:" + std::to_string(port) + "?transport=udp"}, "corvane", "secret"}};
  relay_only.ice_transport_policy = IceTransportPolicy::Relay;
  auto a = make_peer(rt, api, relay_only);
  auto b = make_peer(rt, api);
  forward_candidates(rt, a, b.pc);
  forward_candidates(rt, b, a.pc);
  auto ch = a.pc->create_data_channel("via-turn");
  ASSERT_EQ(rt.run(negotiate(a.pc, b.pc)).value_or("timeout"), "");
  ASSERT_TRUE(a.states->wait_for([](auto s) { return s == PeerConnectionState::Connected; }, 60s));
  auto desc = a.pc->local_description()->sdp;
  EXPECT_NE(desc.find("typ relay"), std::string::npos) << desc;
  EXPECT_EQ(desc.find("typ host"), std::string::npos) << desc;
  auto stats = rt.run(a.pc->stats());
  ASSERT_TRUE(stats);
  EXPECT_NE(stats->local_candidate.find("typ relay"), std::string::npos) << stats->local_candidate;
  auto remote = b.channels->pop();
  ASSERT_TRUE(remote);
  ChannelProbe probe;
  probe.attach(**remote);
  ASSERT_TRUE((*ch)->send_text("relayed"));
  EXPECT_TRUE(has_message(*probe.messages, "relayed"));
}

TEST(Aiortc, PeerThatVanishesMovesTheConnectionToFailed) {
  Runtime rt;
  auto api = loopback_api();
  auto us = make_peer(rt, api);
  ScriptPeer aiortc("aiortc_peer.py", {"offer"});
  ASSERT_NO_FATAL_FAILURE(answer_and_connect(rt, us, aiortc, 60s));
  auto ch = us.channels->pop();
  ASSERT_TRUE(ch);
  ChannelProbe probe;
  probe.attach(**ch);
  // No close_notify, no SCTP abort: the peer just stops answering. Consent checks run out.
  aiortc.kill_now();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(us.states->wait_for([](auto s) { return s == PeerConnectionState::Failed; }, 90s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_TRUE(probe.closed->pop(5s));
  ASSERT_TRUE(rt.run(us.pc->close()));
}

// A peer that stops for a few seconds (suspended, starved) and runs again: its silence reads
// "disconnected" long before libnice's consent window would fail the pair, and the connection
// carries on once it is heard again.
TEST(Aiortc, APeerSilentForSecondsReadsDisconnectedThenConnectedAgain) {
  Runtime rt;
  auto api = loopback_api();
  auto us = make_peer(rt, api);
  ScriptPeer aiortc("aiortc_peer.py", {"offer"});
  ASSERT_NO_FATAL_FAILURE(answer_and_connect(rt, us, aiortc, 60s));
  auto ch = us.channels->pop();
  ASSERT_TRUE(ch);
  ChannelProbe probe;
  probe.attach(**ch);
  // Idle: nothing is sent either way but what keeps the connection alive.
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(us.pc->connection_state(), PeerConnectionState::Connected)
      << "an idle peer read as gone";

  aiortc.pause();
  const auto paused = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      us.states->wait_for([](auto s) { return s == PeerConnectionState::Disconnected; }, 8s));
  const auto noticed = std::chrono::steady_clock::now() - paused;
  aiortc.resume();
  EXPECT_LT(noticed, 5s);
  EXPECT_TRUE(us.states->wait_for([](auto s) { return s == PeerConnectionState::Connected; }, 10s));
  ASSERT_TRUE((*ch)->send_text("still there"));
  EXPECT_TRUE(has_message(*probe.messages, "echo:still there"));
  EXPECT_EQ(us.pc->connection_state(), PeerConnectionState::Connected);
  ASSERT_TRUE(rt.run(us.pc->close()));
}

TEST(Aiortc, AnswersOurOffer) {
  Runtime rt;
  auto api = loopback_api();
  auto us = make_peer(rt, api);
  auto control = us.pc->create_data_channel("cv-control-v1");
  auto pr = us.pc->create_data_channel(
      "lossy",
      {.ordered = false, .max_packet_life_time = {}, .max_retransmits = 2, .protocol = {}});
  ASSERT_TRUE(control && pr);
  ChannelProbe probe;
  probe.attach(**control);
  ScriptPeer aiortc("aiortc_peer.py", {"answer"});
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
  ASSERT_TRUE(us.states->wait_for([&](auto s) {
    seen_states += std::string(to_string(s)) + " ";
    return s == PeerConnectionState::Connected;
  })) << seen_states
      << (*answer)["sdp"].get<std::string>() << "\n"
      << us.pc->local_description()->sdp;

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

// Chromium gathers no candidates on loopback alone: this binary runs in a network namespace of its
// own with a veth pair (10.77.0.1 <-> 10.77.0.2), made before any thread starts. The pair is not
// named veth*: libnice skips interfaces with that prefix when it enumerates addresses itself.
struct Namespace {
  bool ready = false;
  std::string error;
  Namespace() {
    if (unshare(CLONE_NEWNET) != 0) {
      error = "unshare(CLONE_NEWNET) failed";
      return;
    }
    int rc = std::system(
        "ip link set lo up && ip link add cvn0 type veth peer name cvn1 && "
        "ip addr add 10.77.0.1/24 dev cvn0 && ip addr add 10.77.0.2/24 dev cvn1 && "
        "ip link set cvn0 up && ip link set cvn1 up && ip route add default via 10.77.0.2 dev cvn0 "
        "&& "
        "(ip -6 addr add fd77::1/64 dev cvn0 nodad 2>/dev/null || true)");
    ready = rc == 0;
    if (!ready) error = "ip setup failed";
  }
};
const Namespace& test_namespace() {
  static const Namespace ns;
  return ns;
}
[[maybe_unused]] const Namespace& kNamespaceAtLoad = test_namespace();

Api namespace_api() {
  SettingEngine settings;
  settings.set_network_types({NetworkType::Udp4});
  settings.set_interface_addresses({"10.77.0.1"});
  return Api(settings);
}

// Sends STUN binding requests until the server answers one.
bool stun_answers(const std::string& host, uint16_t port, std::chrono::milliseconds limit) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &to.sin_addr);
  const uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                               3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool ok = false;
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) ok = true;
  }
  ::close(fd);
  return ok;
}

class Chromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_namespace().ready) GTEST_SKIP() << test_namespace().error;
  }
};

// The host's setting: UDP over IPv4 only, on whatever interfaces the machine has.
TEST_F(Chromium, Udp4SettingGathersIpv4UdpCandidatesOnly) {
  Runtime rt;
  SettingEngine settings;
  settings.set_network_types({NetworkType::Udp4});
  Api api(settings);
  auto us = make_peer(rt, api);
  auto ch = us.pc->create_data_channel("x");
  ASSERT_EQ(make_offer(rt, us), "");
  std::vector<IceCandidate> gathered;
  while (auto c = us.candidates->pop()) {
    if (!*c) break;
    gathered.push_back(**c);
  }
  ASSERT_FALSE(gathered.empty());
  for (const auto& c : gathered) {
    EXPECT_EQ(c.protocol(), "udp") << c.line();
    EXPECT_EQ(c.address().find(':'), std::string::npos) << c.line();
  }
  ASSERT_TRUE(rt.run(us.pc->close()));
}

TEST_F(Chromium, OffersAndWeAnswer) {
  Runtime rt;
  auto api = namespace_api();
  auto us = make_peer(rt, api);
  ScriptPeer chromium("chromium_peer.py", {"offer"});
  ASSERT_NO_FATAL_FAILURE(answer_and_connect(rt, us, chromium, 90s, 60s));

  std::map<std::string, std::shared_ptr<DataChannel>> channels;
  std::map<std::string, ChannelProbe> probes;
  for (int i = 0; i < 2; ++i) {
    auto ch = us.channels->pop();
    ASSERT_TRUE(ch);
    probes[(*ch)->label()].attach(**ch);
    channels[(*ch)->label()] = *ch;
  }
  auto control = channels["cv-control-v1"];
  ASSERT_TRUE(control);
  EXPECT_TRUE(control->ordered());
  // Chromium answered as the DTLS client, so we ran the server's ClientHello step.
  auto stats = rt.run(us.pc->stats());
  ASSERT_TRUE(stats);
  EXPECT_FALSE(stats->dtls_server);

  ASSERT_TRUE(control->send_text("ping"));
  EXPECT_TRUE(has_message(*probes["cv-control-v1"].messages, "echo:ping"));
  chromium.send({{"cmd", "send"}, {"label", "cv-control-v1"}, {"data", "from chromium"}});
  EXPECT_TRUE(has_message(*probes["cv-control-v1"].messages, "from chromium"));
  // The largest text whose echo still fits Chromium's 256 KiB, and a 256 KiB binary message.
  std::string text(262144 - 5, 't');
  ASSERT_TRUE(control->send_text(text));
  auto got =
      chromium.wait_if("message", "cv-control-v1", [](const json& j) { return j["size"] != 4; });
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["size"], text.size());
  EXPECT_TRUE(probes["cv-control-v1"].messages->wait_for(
      [&](const auto& m) { return m.data == "echo:" + text; }));
  ASSERT_TRUE(control->send_binary(std::string(262144, '\x01')));
  auto bin = chromium.wait("binary", "cv-control-v1");
  ASSERT_TRUE(bin);
  EXPECT_EQ((*bin)["size"], 262144);
  EXPECT_TRUE(probes["cv-control-v1"].messages->wait_for(
      [](const auto& m) { return !m.is_string && m.data.size() == 262144; }));

  // Closes in both directions.
  chromium.send({{"cmd", "close"}, {"label", "second"}});
  EXPECT_TRUE(probes["second"].closed->pop(60s));
  ASSERT_TRUE(rt.run(control->close()));
  EXPECT_TRUE(chromium.wait("close", "cv-control-v1"));
  EXPECT_TRUE(probes["cv-control-v1"].closed->pop());
  ASSERT_TRUE(rt.run(us.pc->close()));
}

// Chromium stopped until our consent to send expires, then running again (as in a starved
// browser): libnice took the pair up again but refused every packet, and the connection read
// "connected" until SCTP gave up minutes later.
TEST_F(Chromium, ABrowserBackAfterOurConsentExpiredIsEchoedOrFailedNeverSilent) {
  Runtime rt;
  auto api = namespace_api();
  auto us = make_peer(rt, api);
  ScriptPeer chromium("chromium_peer.py", {"offer"});
  ASSERT_NO_FATAL_FAILURE(answer_and_connect(rt, us, chromium, 90s, 60s));
  ChannelProbe probe;
  auto control = control_channel(us, probe);
  ASSERT_TRUE(control);
  ASSERT_TRUE(control->send_text("before"));
  ASSERT_TRUE(has_message(*probe.messages, "echo:before"));

  chromium.pause();
  std::this_thread::sleep_for(12s);  // libnice gives up on a pair after about 8 s of silence
  chromium.resume();

  bool echoed = false, failed = false;
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  for (int i = 0; !echoed && !failed && std::chrono::steady_clock::now() < deadline; ++i) {
    const std::string text = "after " + std::to_string(i);
    (void)control->send_text(text);
    echoed = probe.messages->wait_for(
        [&](const DataChannelMessage& m) { return m.data == "echo:" + text; }, 1s);
    failed = us.pc->connection_state() == PeerConnectionState::Failed;
  }
  EXPECT_TRUE(echoed || failed) << "still " << to_string(us.pc->connection_state())
                                << " with nothing echoed 40 s after Chromium ran again";
  ASSERT_TRUE(rt.run(us.pc->close()));
}

TEST_F(Chromium, AnswersOurOffer) {
  Runtime rt;
  auto api = namespace_api();
  auto us = make_peer(rt, api);
  auto control = us.pc->create_data_channel("cv-control-v1");
  auto timed = us.pc->create_data_channel(
      "timed",
      {.ordered = false, .max_packet_life_time = 500, .max_retransmits = {}, .protocol = {}});
  ASSERT_TRUE(control && timed);
  ChannelProbe probe;
  probe.attach(**control);
  ScriptPeer chromium("chromium_peer.py", {"answer"});
  ASSERT_EQ(make_offer(rt, us), "");
  chromium.send({{"type", "offer"}, {"sdp", complete_local_sdp(us)}});
  auto answer = chromium.next(90s);
  ASSERT_TRUE(answer && answer->value("type", "") == "answer");
  ASSERT_EQ(apply_answer(rt, us, (*answer)["sdp"]), "");
  ASSERT_TRUE(us.states->wait_for([](auto s) { return s == PeerConnectionState::Connected; }, 60s));
  auto seen = chromium.wait("datachannel", "timed");
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["ordered"], false);
  EXPECT_EQ((*seen)["maxPacketLifeTime"], 500);
  ASSERT_TRUE(probe.opened->pop());
  ASSERT_TRUE((*control)->send_text("from rtc"));
  EXPECT_TRUE(has_message(*probe.messages, "echo:from rtc"));
  // Chromium's close of our channel reaches us.
  ASSERT_TRUE((*control)->send_text("close-please"));
  EXPECT_TRUE(probe.closed->pop(60s));
  ASSERT_TRUE(rt.run(us.pc->close()));
}

TEST_F(Chromium, TrickledCandidatesBothWays) {
  Runtime rt;
  auto api = namespace_api();
  auto us = make_peer(rt, api);
  ScriptPeer chromium("chromium_peer.py", {"offer", "--trickle"});
  auto offer = chromium.next(90s);
  ASSERT_TRUE(offer && offer->value("type", "") == "offer");
  ASSERT_EQ(answer_offer(rt, us, (*offer)["sdp"]), "");
  // The answer goes out before gathering: every candidate travels on its own.
  chromium.send({{"type", "answer"}, {"sdp", us.pc->local_description()->sdp}});
  int ours = 0, theirs = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // On a busy machine the pair can connect on our candidates (theirs seen as peer-reflexive)
  // before Chromium's first trickled candidate is read: keep reading until both ways have one.
  while (
      (us.pc->connection_state() != PeerConnectionState::Connected || ours == 0 || theirs == 0) &&
      std::chrono::steady_clock::now() < deadline) {
    while (auto c = us.candidates->pop(10ms)) {
      json cmd = {{"cmd", "candidate"}, {"candidate", ""}};
      if (*c) {
        auto init = (*c)->to_init();
        ASSERT_TRUE(init);
        cmd = {{"cmd", "candidate"},
               {"candidate", init->candidate},
               {"sdpMid", *init->sdp_mid},
               {"sdpMLineIndex", *init->sdp_mline_index}};
        ++ours;
      }
      chromium.send(cmd);
    }
    if (auto ev = chromium.next(20ms); ev && ev->value("event", "") == "candidate") {
      IceCandidateInit init{(*ev)["candidate"].get<std::string>(), std::nullopt, std::nullopt,
                            std::nullopt};
      if (!init.candidate.empty()) ++theirs;
      auto added = rt.run([&]() -> boost::asio::awaitable<std::string> {
        auto r = co_await us.pc->add_ice_candidate(init);
        if (!r) co_return r.error().text();
        co_return std::string();
      }());
      EXPECT_EQ(added.value_or("timeout"), "") << init.candidate;
    }
  }
  ASSERT_EQ(us.pc->connection_state(), PeerConnectionState::Connected);
  EXPECT_GT(ours, 0);
  EXPECT_GT(theirs, 0);
  auto ch = us.channels->pop();
  ASSERT_TRUE(ch);
  ChannelProbe probe;
  probe.attach(**ch);
  ASSERT_TRUE((*ch)->send_text("trickled"));
  EXPECT_TRUE(has_message(*probe.messages, "echo:trickled"));
  ASSERT_TRUE(rt.run(us.pc->close()));
}

TEST_F(Chromium, ConnectsThroughCoturnWithRelayCandidatesOnly) {
  uint16_t port = free_port();
  Process coturn(
      {"stdbuf",
       "-oL",
       "turnserver",
       "-n",
       "--verbose",
       "--listening-ip=127.0.0.1",
       "--relay-ip=127.0.0.1",
       "--listening-port=" + std::to_string(port),
       "--min-port=40000",
       "--max-port=40100",
       "--lt-cred-mech",
       "--user=corvane:secret",
       "--realm=corvane.test",
       "--no-tls",
       "--no-dtls",
       "--no-tcp",
       "--no-cli",
       "--allow-loopback-peers",
       "--log-file=stdout",
       "--simple-log",
       "--pidfile=" + ::testing::TempDir() + "coturn." + std::to_string(getpid()) + ".pid"},
      {.log_path = ::testing::TempDir() + "coturn." + std::to_string(getpid()) + ".log"});
  ASSERT_TRUE(stun_answers("127.0.0.1", port, 20s));
  std::string url = "turn:127.0.0.1:" + std::to_string(port) + "?transport=udp";
  Runtime rt;
  // libnice pairs a loopback remote candidate (the relayed address) only with a loopback local one.
  SettingEngine settings;
  settings.set_network_types({NetworkType::Udp4});
  settings.set_interface_addresses({"10.77.0.1", "127.0.0.1"});
  Api api(settings);
  auto us = make_peer(rt, api);
  json servers = json::array({{{"urls", url}, {"username", "corvane"}, {"credential", "secret"}}});
  ScriptPeer chromium("chromium_peer.py",
                      {"offer", "--relay-only", "--ice-servers", servers.dump()});
  auto offer = chromium.next(90s);
  ASSERT_TRUE(offer && offer->value("type", "") == "offer");
  std::string offer_sdp = (*offer)["sdp"];
  EXPECT_NE(offer_sdp.find("typ relay"), std::string::npos) << offer_sdp;
  EXPECT_EQ(offer_sdp.find("typ host"), std::string::npos) << offer_sdp;
  ASSERT_EQ(answer_offer(rt, us, offer_sdp), "");
  std::string answer = complete_local_sdp(us);
  chromium.send({{"type", "answer"}, {"sdp", answer}});
  ASSERT_TRUE(us.states->wait_for([](auto s) { return s == PeerConnectionState::Connected; }, 60s))
      << read_file(::testing::TempDir() + "coturn." + std::to_string(getpid()) + ".log");
  ChannelProbe probe;
  auto control = control_channel(us, probe);
  ASSERT_TRUE(control);
  ASSERT_TRUE(control->send_text("through the relay"));
  EXPECT_TRUE(has_message(*probe.messages, "echo:through the relay"));
  auto stats = rt.run(us.pc->stats());
  ASSERT_TRUE(stats);
  // The browser can only be reached at its relayed address.
  EXPECT_NE(stats->remote_candidate.find("typ relay"), std::string::npos)
      << stats->remote_candidate;
  ASSERT_TRUE(rt.run(us.pc->close()));
}

// A plain TCP client that speaks TURN at once: true when the server closes without answering.
bool plain_tcp_is_refused(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  bool refused = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const uint8_t binding[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                                 3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
    (void)!write(fd, binding, sizeof binding);
    pollfd p{fd, POLLIN, 0};
    uint8_t buf[64];
    refused = poll(&p, 1, 15000) == 1 && read(fd, buf, sizeof buf) <= 0;
  }
  close(fd);
  return refused;
}

// "turns:" is TLS on the wire: the server sits behind a front that speaks nothing but TLS, whose
// test certificate we must be told to trust, and Chromium can reach us at our relayed address only.
TEST_F(Chromium, TurnsServerIsReachedOverVerifiedTls) {
  uint16_t port = free_port();
  std::string tag = "tls." + std::to_string(getpid());
  Process coturn(
      {"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
       "--listening-port=" + std::to_string(port), "--min-port=40400", "--max-port=40500",
       "--lt-cred-mech", "--user=corvane:secret", "--realm=corvane.test", "--no-tls", "--no-dtls",
       "--no-cli", "--allow-loopback-peers", "--log-file=stdout", "--simple-log",
       "--pidfile=" + ::testing::TempDir() + "coturn." + tag + ".pid"},
      {.log_path = ::testing::TempDir() + "coturn." + tag + ".log"});
  ASSERT_TRUE(stun_answers("127.0.0.1", port, 20s));
  std::string folder = ::testing::TempDir() + "turns." + tag;
  std::filesystem::create_directories(folder);
  ScriptPeer front("tls_terminator.py", {folder, std::to_string(port)});
  auto listening = front.next(30s);
  ASSERT_TRUE(listening && listening->contains("port"));
  uint16_t tls_port = (*listening)["port"];
  std::string ca = (*listening)["ca"];
  EXPECT_TRUE(plain_tcp_is_refused(tls_port));
  EXPECT_TRUE(front.wait("refused"));

  Configuration via_turns;
  via_turns.ice_servers = {
      {{"turns:127.0.0.1:" + std::to_string(tls_port) + "?transport=tcp"}, "corvane", "secret"}};
  via_turns.ice_transport_policy = IceTransportPolicy::Relay;
  SettingEngine settings;
  settings.set_network_types({NetworkType::Udp4});
  settings.set_interface_addresses({"10.77.0.1", "127.0.0.1"});
  Runtime rt;
  {
    // A certificate nobody vouches for gives no relay.
    Api untrusting(settings);
    auto lone = make_peer(rt, untrusting, via_turns);
    auto ch = lone.pc->create_data_channel("x");
    ASSERT_EQ(make_offer(rt, lone), "");
    EXPECT_TRUE(front.wait("refused"));
    ASSERT_TRUE(rt.run(lone.pc->close()));
  }

  settings.set_turn_tls_ca_file(ca);
  Api api(settings);
  auto us = make_peer(rt, api, via_turns);
  json servers =
      json::array({{{"urls", "turn:127.0.0.1:" + std::to_string(port) + "?transport=udp"},
                    {"username", "corvane"},
                    {"credential", "secret"}}});
  ScriptPeer chromium("chromium_peer.py",
                      {"offer", "--relay-only", "--ice-servers", servers.dump()});
  auto offer = chromium.next(90s);
  ASSERT_TRUE(offer && offer->value("type", "") == "offer");
  ASSERT_EQ(answer_offer(rt, us, (*offer)["sdp"]), "");
  std::string answer = complete_local_sdp(us);
  EXPECT_NE(answer.find("typ relay"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("typ host"), std::string::npos) << answer;
  auto tls = front.wait("tls");
  ASSERT_TRUE(tls);
  EXPECT_TRUE((*tls)["version"] == "TLSv1.3" || (*tls)["version"] == "TLSv1.2") << *tls;
  chromium.send({{"type", "answer"}, {"sdp", answer}});
  ASSERT_TRUE(us.states->wait_for([](auto s) { return s == PeerConnectionState::Connected; }, 60s))
      << read_file(::testing::TempDir() + "coturn." + tag + ".log");
  std::shared_ptr<DataChannel> control;
  for (int i = 0; i < 2 && !control; ++i) {
    auto ch = us.channels->pop();
    ASSERT_TRUE(ch);
    if ((*ch)->label() == "cv-control-v1") control = *ch;
  }
  ASSERT_TRUE(control);
  ChannelProbe probe;
  probe.attach(*control);
  ASSERT_TRUE(control->send_text("over tls"));
  EXPECT_TRUE(has_message(*probe.messages, "echo:over tls"));
  auto stats = rt.run(us.pc->stats());
  ASSERT_TRUE(stats);
  EXPECT_NE(stats->local_candidate.find("typ relay"), std::string::npos) << stats->local_candidate;
  ASSERT_TRUE(rt.run(us.pc->close()));
}

}  // namespace
}  // namespace rtc::test
