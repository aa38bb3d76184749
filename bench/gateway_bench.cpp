// The device road on loopback: the service's end of the command channel is a plain WebSocket
// server in this process, the session's opening and capture are the test doubles, and the DOM
// viewer is one of our own peer connections. Measured: command round trips ("paired", a held
// "open"), a burst of 10,000 queued commands, and a DOM viewer's offer to answer, hello to
// "ready" and input round trip.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime.hpp"
#include "corvane_bridge/connection.hpp"
#include "corvane_bridge/gateway.hpp"
#include "corvane_bridge/quenby.hpp"
#include "rtc/api.hpp"
#include "support/session_double.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace gateway = corvane_bridge::gateway;
namespace connection = corvane_bridge::connection;
using asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kKey(64, 'e');

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void percentiles(benchmark::State& state, std::vector<double> samples, const std::string& name) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters[name + "_p50_us"] = samples[samples.size() / 2];
  state.counters[name + "_p99_us"] = samples[samples.size() * 99 / 100];
}

// The service's end of the channel, driven synchronously from the benchmark's thread; Beast
// answers the bridge's pings while reading.
class Service {
 public:
  Service() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/channel";
  }
  void accept() {
    tcp::socket socket(io_);
    acceptor_.accept(socket);
    socket.set_option(tcp::no_delay(true));
    ws_.emplace(std::move(socket));
    ws_->read_message_max(64 << 20);
    ws_->accept();
    ws_->text(true);
  }
  void send(const std::string& request, const json& command) {
    const auto text = json{{"requestId", request}, {"command", command}}.dump();
    ws_->write(asio::buffer(text));
  }
  json read() {
    beast::flat_buffer buffer;
    ws_->read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  }
  // The result of one request's answer; other frames are skipped.
  json answer(const std::string& request) {
    for (;;) {
      auto frame = read();
      if (frame.value("requestId", "") == request) return frame["result"];
    }
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<websocket::stream<tcp::socket>> ws_;
};

// The gateway runtime holding one channel to the in-process service.
struct Road {
  base::Runtime rt{{.io_threads = 2, .blocking_threads = 2}};
  corvane_test::SessionScript script;
  Service service;
  std::optional<gateway::Runtime> runtime;
  std::optional<base::Task<std::string>> link;

  Road() {
    corvane_bridge::quenby::settings().stream_origin = "http://127.0.0.1:1";  // no host agent
    gateway::Settings s;
    s.rows = std::make_shared<const std::vector<corvane_bridge::applications::Spec>>();
    s.steps = script.steps();
    s.dom_peer = [](gateway::DomPeerStart start) {
      start.answering.engine.set_network_types({rtc::NetworkType::Udp4});
      start.answering.engine.set_interface_addresses({"127.0.0.1"});
      return gateway::dom_peer_task(std::move(start));
    };
    runtime.emplace(rt.executor(), std::move(s));
    link.emplace(rt.spawn([](gateway::Runtime& r, std::string url) -> base::Awaitable<std::string> {
      gateway::Grant g{std::move(url), "T", true};
      auto e = co_await r.connect(std::move(g), nullptr);
      co_return e.text();
    }(*runtime, service.url())));
    service.accept();
  }
};

Road& road() {
  static Road* r = new Road;  // one channel for every benchmark; closed with the process
  return *r;
}

void BM_PairedRoundTrip(benchmark::State& state) {
  auto& r = road();
  std::vector<double> rtts;
  for (auto _ : state) {
    const auto request = base::Uuid::new_v4().to_string();
    const auto t0 = Clock::now();
    r.service.send(request, {{"type", "paired"}});
    benchmark::DoNotOptimize(r.service.answer(request));
    rtts.push_back(micros(Clock::now() - t0));
  }
  percentiles(state, rtts, "rtt");
}
BENCHMARK(BM_PairedRoundTrip)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// "open" held until the session's "application-ready" (the opening double answers at once).
void BM_HeldOpenRoundTrip(benchmark::State& state) {
  auto& r = road();
  std::vector<double> rtts;
  for (auto _ : state) {
    const auto request = base::Uuid::new_v4().to_string();
    const auto route = base::Uuid::new_v4().to_string();
    const auto t0 = Clock::now();
    r.service.send(request, {{"type", "open"}, {"id", route}, {"applicationId", "app-a"}});
    auto result = r.service.answer(request);
    rtts.push_back(micros(Clock::now() - t0));
    if (!result.contains("messages")) state.SkipWithError(result.dump().c_str());
  }
  percentiles(state, rtts, "rtt");
}
BENCHMARK(BM_HeldOpenRoundTrip)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// 10,000 commands sent back to back, then every answer read.
void BM_QueuedCommands(benchmark::State& state) {
  auto& r = road();
  const int count = 10'000;
  for (auto _ : state) {
    std::vector<std::string> requests;
    for (int i = 0; i < count; ++i) {
      requests.push_back(base::Uuid::new_v4().to_string());
      r.service.send(requests.back(), {{"type", "paired"}});
    }
    int answered = 0;
    while (answered < count)
      if (r.service.read().contains("result")) ++answered;
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_QueuedCommands)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// A DOM viewer on our own stack: it offers the control channel and frames what it sends.
class Viewer {
 public:
  explicit Viewer(const base::Executor& executor) {
    rtc::SettingEngine settings;
    settings.set_network_types({rtc::NetworkType::Udp4});
    settings.set_interface_addresses({"127.0.0.1"});
    pc_ = *rtc::Api(settings).new_peer_connection(executor, rtc::Configuration{});
    pc_->on_ice_candidate([this](std::optional<rtc::IceCandidate> c) {
      if (c) return;
      std::lock_guard lock(mutex_);
      gathered_ = true;
      cv_.notify_all();
    });
    channel_ = *pc_->create_data_channel("cv-control-v1");
    channel_->on_open([this] {
      std::lock_guard lock(mutex_);
      open_ = true;
      cv_.notify_all();
    });
    channel_->on_message([this](rtc::DataChannelMessage m) {
      if (!m.is_string) return;
      auto value = frames_.accept(m.data);
      if (!value || !*value) return;
      std::lock_guard lock(mutex_);
      inbox_.push_back((*value)->to_json());
      cv_.notify_all();
    });
  }
  ~Viewer() { channel_->on_message(nullptr); }

  // The offer with every candidate in it.
  std::string offer(base::Runtime& rt) {
    auto set = rt.block_on([](std::shared_ptr<rtc::PeerConnection> pc) -> base::Awaitable<bool> {
      auto o = co_await pc->create_offer();
      if (!o) co_return false;
      auto r = co_await pc->set_local_description(std::move(*o));
      co_return r.has_value();
    }(pc_));
    if (!set) return "";
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [&] { return gathered_; });
    return pc_->local_description()->sdp;
  }
  bool answer(base::Runtime& rt, const std::string& sdp) {
    auto set = rt.block_on(
        [](std::shared_ptr<rtc::PeerConnection> pc, std::string sdp) -> base::Awaitable<bool> {
          rtc::SessionDescription d{rtc::SdpType::Answer, std::move(sdp)};
          auto r = co_await pc->set_remote_description(std::move(d));
          co_return r.has_value();
        }(pc_, sdp));
    if (!set) return false;
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return open_; });
  }
  void send(const json& value) {
    (void)channel_->send_text(connection::text_frame(next_id_++, 0, 1, value.dump()));
  }
  // The next message for which `match` holds; earlier ones are dropped.
  std::optional<json> next(const std::function<bool(const json&)>& match) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!cv_.wait_for(lock, 10s, [&] { return !inbox_.empty(); })) return std::nullopt;
      auto m = std::move(inbox_.front());
      inbox_.pop_front();
      if (match(m)) return m;
    }
  }
  void close(base::Runtime& rt) {
    rt.block_on([](std::shared_ptr<rtc::PeerConnection> pc) -> base::Awaitable<void> {
      (void)co_await pc->close();
    }(pc_));
  }

 private:
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::DataChannel> channel_;
  connection::Frames frames_;
  std::uint64_t next_id_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool gathered_ = false;
  bool open_ = false;
  std::deque<json> inbox_;
};

// A viewer through "dom-offer", its answer and its hello; the route's id.
std::string connect_viewer(benchmark::State& state, Road& r, Viewer& viewer, double* offer_us,
                           double* hello_us) {
  const auto route = base::Uuid::new_v4().to_string();
  const auto request = base::Uuid::new_v4().to_string();
  const auto sdp = viewer.offer(r.rt);
  auto t0 = Clock::now();
  r.service.send(request, {{"type", "dom-offer"},
                           {"id", route},
                           {"applicationId", "app-" + route},
                           {"offer", sdp},
                           {"key", kKey},
                           {"iceServers", json::array()}});
  auto result = r.service.answer(request);
  if (offer_us) *offer_us = micros(Clock::now() - t0);
  if (!result.contains("answer") || !viewer.answer(r.rt, result["answer"])) {
    state.SkipWithError(("no answer: " + result.dump()).c_str());
    return route;
  }
  t0 = Clock::now();
  viewer.send({{"type", "hello"}, {"key", kKey}});
  if (!viewer.next([](const json& m) { return m.value("type", "") == "ready"; }))
    state.SkipWithError("no ready");
  if (hello_us) *hello_us = micros(Clock::now() - t0);
  return route;
}

void BM_DomOfferAndHello(benchmark::State& state) {
  auto& r = road();
  std::vector<double> offers, hellos;
  for (auto _ : state) {
    Viewer viewer(r.rt.executor());
    double offer = 0, hello = 0;
    auto route = connect_viewer(state, r, viewer, &offer, &hello);
    offers.push_back(offer);
    hellos.push_back(hello);
    state.PauseTiming();
    const auto request = base::Uuid::new_v4().to_string();
    r.service.send(request,
                   {{"type", "dom-close"}, {"id", route}, {"applicationId", "app-" + route}});
    (void)r.service.answer(request);
    viewer.close(r.rt);
    state.ResumeTiming();
  }
  percentiles(state, offers, "offer_to_answer");
  percentiles(state, hellos, "hello_to_ready");
}
BENCHMARK(BM_DomOfferAndHello)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// Viewer input through the DOM peer, the session's worker and the capture double, which echoes it.
void BM_DomInputRoundTrip(benchmark::State& state) {
  auto& r = road();
  Viewer viewer(r.rt.executor());
  auto route = connect_viewer(state, r, viewer, nullptr, nullptr);
  std::vector<double> rtts;
  int n = 0;
  for (auto _ : state) {
    const std::string text = "\"t" + std::to_string(n++) + "\"";
    const auto t0 = Clock::now();
    viewer.send({{"type", "application-input"},
                 {"id", route},
                 {"command", {{"type", "text"}, {"text", text.substr(1, text.size() - 2)}}}});
    auto echo =
        viewer.next([&](const json& m) { return m.dump().find(text) != std::string::npos; });
    if (!echo) {
      state.SkipWithError("no echo");
      break;
    }
    rtts.push_back(micros(Clock::now() - t0));
  }
  percentiles(state, rtts, "rtt");
  viewer.close(r.rt);
}
BENCHMARK(BM_DomInputRoundTrip)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
