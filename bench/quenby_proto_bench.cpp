// The host's hot wire paths: a "voQuenbyBehavior" packet read and dispatched at mouse rates,
// and a window list of 200 entries written for the controller and for list-apps.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quenby_proto/datachannel.hpp"
#include "quenby_proto/window.hpp"

namespace {

using namespace quenby_proto;

constexpr const char* kBehaviorPacket =
    R"({"msgType":"voQuenbyBehavior","requestId":"r-1042","data":{"type":0,"x":512.25,"y":300.5,"syncSeq":1042}})";

// What the peer session does per message: read the packet, switch on its type, read the
// payload.
int dispatch(std::string_view text) {
  auto packet = datachannel::MessageChannelPacket::from_text(text);
  if (!packet) return -1;
  if (packet->msg_type == "voQuenbyBehavior") {
    auto behavior = datachannel::RemoteBehaviorData::from_json(packet->data);
    if (!behavior) return -2;
    return behavior->type == "mouseMove" ? 1 : 0;
  }
  return 0;
}

void BM_BehaviorPacketDispatch(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dispatch(kBehaviorPacket));
}
BENCHMARK(BM_BehaviorPacketDispatch);

void BM_BehaviorPacketParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto packet = datachannel::MessageChannelPacket::from_text(kBehaviorPacket);
    benchmark::DoNotOptimize(packet);
  }
}
BENCHMARK(BM_BehaviorPacketParseOnly);

std::vector<window::RemoteWindowSource> sources(int n) {
  std::vector<window::RemoteWindowSource> out;
  for (int i = 0; i < n; ++i) {
    window::WindowResumeTokenPayload token{"window",
                                           "window:" + std::to_string(1000 + i) + ":0",
                                           "Document " + std::to_string(i) + " — 编辑",
                                           "Editor",
                                           "editor",
                                           static_cast<std::uint32_t>(400 + i)};
    out.push_back({token.id, *token.title, "Editor", std::nullopt, "", token.encode(),
                   window::WindowBounds{i, 2 * i, 1280, 800}, "window"});
  }
  return out;
}

// The window-list reply: one packet per window, then one with done.
void BM_WindowListReply200(benchmark::State& state) {
  auto list = sources(200);
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& s : list) {
      datachannel::RemoteWindowsResultData entry{s, std::nullopt, std::nullopt};
      bytes +=
          datachannel::MessageChannelPacket("remoteWindowsResult", "q-1", entry).to_text().size();
    }
    datachannel::RemoteWindowsResultData done{std::nullopt, true, std::nullopt};
    bytes += datachannel::MessageChannelPacket("remoteWindowsResult", "q-1", done).to_text().size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_WindowListReply200);

// The list-apps output of 200 windows.
void BM_CliWindowList200(benchmark::State& state) {
  std::vector<window::CliAppWindowRecord> list;
  for (const auto& s : sources(200)) {
    list.push_back({s.id, 1000, 400, "Editor", s.name, s.bounds});
  }
  for (auto _ : state) benchmark::DoNotOptimize(window::write_cli_app_window_records(list));
}
BENCHMARK(BM_CliWindowList200);

}  // namespace
