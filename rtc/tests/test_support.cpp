#include "test_support.hpp"

#include <boost/asio/detached.hpp>

namespace rtc::test {

Runtime::Runtime(int threads) : work_(ctx_.get_executor()) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  // Let pending closes finish, then stop.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!ctx_.stopped() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ctx_.stop();
  for (auto& t : threads_) t.join();
}

Api loopback_api() {
  SettingEngine settings;
  settings.set_network_types({NetworkType::Udp4});
  settings.set_interface_addresses({"127.0.0.1"});
  return Api(settings);
}

Peer make_peer(Runtime& rt, const Api& api, Configuration config) {
  Peer p;
  auto pc = api.new_peer_connection(rt.executor(), std::move(config));
  if (!pc) throw std::runtime_error(pc.error().text());
  p.pc = *pc;
  p.pc->on_connection_state_change([s = p.states](PeerConnectionState st) { s->push(st); });
  p.pc->on_data_channel([c = p.channels](std::shared_ptr<DataChannel> ch) { c->push(ch); });
  p.pc->on_ice_candidate([c = p.candidates](std::optional<IceCandidate> cand) { c->push(cand); });
  return p;
}

void forward_candidates(Runtime& rt, Peer& from, std::shared_ptr<PeerConnection> to) {
  std::weak_ptr<PeerConnection> weak = to;
  from.pc->on_ice_candidate(
      [weak, ex = rt.executor(), c = from.candidates](std::optional<IceCandidate> cand) {
        c->push(cand);
        auto target = weak.lock();
        if (!target) return;
        IceCandidateInit init;
        if (cand) init = *cand->to_init();
        boost::asio::co_spawn(
            ex,
            [target, init]() -> boost::asio::awaitable<void> {
              (void)co_await target->add_ice_candidate(init);
            },
            boost::asio::detached);
      });
}

boost::asio::awaitable<std::string> negotiate(std::shared_ptr<PeerConnection> a,
                                              std::shared_ptr<PeerConnection> b) {
  auto offer = co_await a->create_offer();
  if (!offer) co_return "create_offer: " + offer.error().text();
  if (auto r = co_await a->set_local_description(*offer); !r)
    co_return "set_local(offer): " + r.error().text();
  if (auto r = co_await b->set_remote_description(*offer); !r)
    co_return "set_remote(offer): " + r.error().text();
  auto answer = co_await b->create_answer();
  if (!answer) co_return "create_answer: " + answer.error().text();
  if (auto r = co_await b->set_local_description(*answer); !r)
    co_return "set_local(answer): " + r.error().text();
  if (auto r = co_await a->set_remote_description(*answer); !r)
    co_return "set_remote(answer): " + r.error().text();
  co_return "";
}

void ChannelProbe::attach(DataChannel& ch) {
  ch.on_message([m = messages](DataChannelMessage msg) { m->push(std::move(msg)); });
  ch.on_close([c = closed] { c->push(true); });
  ch.on_open([o = opened] { o->push(true); });
}

std::string peers_dir() { return std::string(CORVANE_SOURCE_DIR) + "/tests/peers/rtc"; }

}  // namespace rtc::test
