// A real ICE agent (libnice) given the relay as a plain UDP TURN server: it gathers a relay
// candidate through the local UDP port and coturn's TCP listener.
#include <agent.h>
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "corvane_test/coturn.hpp"
#include "rtc/turn_tcp.hpp"

using namespace rtc::turn_tcp;
using Candidate = rtc::IceCandidateInit;

namespace {

struct Gathering {
  GMainLoop* loop = nullptr;
  bool done = false;
};

void on_gathering_done(NiceAgent*, guint, gpointer data) {
  auto* g = static_cast<Gathering*>(data);
  g->done = true;
  g_main_loop_quit(g->loop);
}

gboolean on_timeout(gpointer data) {
  g_main_loop_quit(static_cast<Gathering*>(data)->loop);
  return G_SOURCE_REMOVE;
}

void on_receive(NiceAgent*, guint, guint, guint, gchar*, gpointer) {}

}  // namespace

TEST(TurnTcpNice, RelayCandidateAppearsThroughTheLocalPort) {
  auto coturn = corvane_test::Coturn::start("corvane", "relay-secret", "corvane.test");
  ASSERT_TRUE(coturn) << coturn.error().text();
  base::Runtime runtime;
  Settings settings;
  settings.allow_loopback = true;
  auto started = runtime.block_on(
      [](std::uint16_t port, Settings s) -> base::Awaitable<base::Result<TurnTcpBridge::Started>> {
        BASE_CO_TRY(auto server, co_await resolve_turn_tcp("127.0.0.1", port, s));
        co_return co_await TurnTcpBridge::start(server, s);
      }(coturn->port(), settings));
  ASSERT_TRUE(started) << started.error().text();
  // What the answering peer hands the stack in place of the TCP URL.
  const std::string rewritten = "turn:127.0.0.1:" + std::to_string(started->local.port());

  GMainContext* context = g_main_context_new();
  Gathering gathering{g_main_loop_new(context, FALSE)};
  NiceAgent* agent = nice_agent_new(context, NICE_COMPATIBILITY_RFC5245);
  g_object_set(agent, "upnp", FALSE, "ice-tcp", FALSE, NULL);
  NiceAddress local;
  nice_address_init(&local);
  ASSERT_TRUE(nice_address_set_from_string(&local, "127.0.0.1"));
  nice_agent_add_local_address(agent, &local);
  const guint stream = nice_agent_add_stream(agent, 1);
  ASSERT_TRUE(nice_agent_set_relay_info(agent, stream, 1, "127.0.0.1", started->local.port(),
                                        "corvane", "relay-secret", NICE_RELAY_TYPE_TURN_UDP));
  nice_agent_attach_recv(agent, stream, 1, context, on_receive, nullptr);
  g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), &gathering);
  GSource* timer = g_timeout_source_new_seconds(60);
  g_source_set_callback(timer, on_timeout, &gathering, nullptr);
  g_source_attach(timer, context);
  ASSERT_TRUE(nice_agent_gather_candidates(agent, stream));
  g_main_loop_run(gathering.loop);
  EXPECT_TRUE(gathering.done);

  CandidateBuffer buffer(true);
  bool relay_seen = false;
  GSList* candidates = nice_agent_get_local_candidates(agent, stream, 1);
  for (GSList* item = candidates; item != nullptr; item = item->next) {
    auto* c = static_cast<NiceCandidate*>(item->data);
    gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, c);
    std::string line = sdp;
    g_free(sdp);
    if (line.starts_with("a=")) line.erase(0, 2);
    const bool relay = c->type == NICE_CANDIDATE_TYPE_RELAYED;
    EXPECT_EQ(candidate_is_relay(line), relay) << line;
    relay_seen = relay_seen || relay;
    buffer.push(Candidate{line, "0", 0, std::nullopt});
  }
  g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  EXPECT_TRUE(relay_seen) << "no relay candidate through " << rewritten;
  EXPECT_TRUE(buffer.has_relay());
  EXPECT_TRUE(std::any_of(buffer.selected().begin(), buffer.selected().end(),
                          [](const Candidate& c) { return candidate_is_relay(c.candidate); }));

  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(agent);
  g_main_loop_unref(gathering.loop);
  g_main_context_unref(context);
}
