// Cost of sending video through the stack: H.264 packetisation, send history, SRTP protect and a
// UDP send on loopback, per frame of a 1080p60 stream at 25 Mbit/s (about 52 KB per frame).
// The counter core_share_percent is the share of one core the stream costs (time per frame x 60).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include "interceptors.hpp"
#include "rtc/api.hpp"
#include "rtc/track.hpp"
#include "srtp_transport.hpp"
#include "test_support.hpp"

namespace {

using namespace rtc;

// What the peer connection does with each packet of a bound track, on a plain UDP socket.
class BenchWriter : public TrackLocalWriter {
 public:
  explicit BenchWriter(SrtpProfile profile) : history_(1024), stats_(1, 90000) {
    std::vector<uint8_t> material(srtp_keying_material_length(profile), 7);
    srtp_ =
        std::move(*SrtpSession::create(profile, *srtp_keys_from_material(profile, material, true)));
    sink_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sink_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(sink_, reinterpret_cast<sockaddr*>(&addr), &len);
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~BenchWriter() override {
    close(fd_);
    close(sink_);
  }
  base::Result<void> write_rtp(const rtp::Header& header,
                               std::span<const uint8_t> payload) override {
    std::vector<uint8_t> packet;
    size_t size = header.marshal_size() + payload.size();
    packet.reserve(size + SrtpSession::kMaxOverhead);
    packet.resize(size);
    size_t off = header.marshal_to(packet);
    std::copy(payload.begin(), payload.end(), packet.begin() + static_cast<std::ptrdiff_t>(off));
    history_.add(header.sequence_number, packet);
    stats_.on_sent(header, payload.size(), std::chrono::system_clock::now());
    BASE_TRY(srtp_->protect_rtp(packet));
    (void)send(fd_, packet.data(), packet.size(), MSG_DONTWAIT);
    ++packets;
    return {};
  }
  uint64_t packets = 0;

 private:
  std::unique_ptr<SrtpSession> srtp_;
  SendHistory history_;
  SenderStats stats_;
  int sink_ = -1;
  int fd_ = -1;
};

void BM_SendFrame1080p60(benchmark::State& state) {
  auto profile = state.range(0) == 0 ? SrtpProfile::AeadAes128Gcm : SrtpProfile::Aes128CmSha1_80;
  const RtpCodecCapability h264{
      "video/H264",
      90000,
      0,
      "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
      {}};
  TrackLocalStaticSample track(h264, "v", "s");
  auto writer = std::make_shared<BenchWriter>(profile);
  (void)track.bind({"b", {{h264, 102, ""}}, 1, writer});
  // 25 Mbit/s at 60 fps: one slice NAL unit of 52083 bytes per frame.
  auto frame = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{0, 0, 0, 1, 0x41});
  frame->resize(4 + 25'000'000 / 8 / 60, 0x5A);
  MediaSample sample{frame, std::chrono::nanoseconds(16666667)};
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(track.write_sample(sample));
  double per_frame =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(writer->packets));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(frame->size()));
  state.counters["packets_per_s"] =
      benchmark::Counter(static_cast<double>(writer->packets), benchmark::Counter::kIsRate);
  state.counters["core_share_percent"] = per_frame * 60 * 100;
}
BENCHMARK(BM_SendFrame1080p60)->Arg(0)->Arg(1)->ArgName("cm_sha1");

}  // namespace

// The same frame through a connected peer connection: the track's bound writer, the media
// session's history and sender statistics, SRTP and libnice's send on loopback to a second
// connection in the same process (which unprotects and counts what arrives).
namespace {

class ConnectedPair {
 public:
  ConnectedPair() {
    SettingEngine settings;
    settings.set_network_types({NetworkType::Udp4});
    settings.set_interface_addresses({"127.0.0.1"});
    MediaEngine media;
    (void)media.register_codec({h264(), 102, ""}, MediaKind::Video);
    InterceptorRegistry interceptors;
    (void)register_default_interceptors(media, interceptors);
    Api api(settings, media, interceptors);
    a_ = rtc::test::make_peer(rt_, api);
    b_ = rtc::test::make_peer(rt_, api);
    rtc::test::forward_candidates(rt_, a_, b_.pc);
    rtc::test::forward_candidates(rt_, b_, a_.pc);
    (void)a_.pc->add_track(track);
    (void)b_.pc->add_track(std::make_shared<TrackLocalStaticSample>(h264(), "b", "b"));
    auto r = rt_.run(rtc::test::negotiate(a_.pc, b_.pc));
    ok = r && r->empty() &&
         a_.states->wait_for([](auto s) { return s == PeerConnectionState::Connected; },
                             std::chrono::seconds(30));
  }
  ~ConnectedPair() {
    rt_.run(a_.pc->close());
    rt_.run(b_.pc->close());
  }
  static RtpCodecCapability h264() {
    return {"video/H264",
            90000,
            0,
            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
            {}};
  }
  std::shared_ptr<TrackLocalStaticSample> track =
      std::make_shared<TrackLocalStaticSample>(h264(), "a", "a");
  bool ok = false;

 private:
  rtc::test::Runtime rt_{3};
  rtc::test::Peer a_, b_;
};

void BM_SendFrame1080p60ThroughPeerConnection(benchmark::State& state) {
  ConnectedPair pair;
  if (!pair.ok) {
    state.SkipWithError("peer connections did not connect");
    return;
  }
  auto frame = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{0, 0, 0, 1, 0x41});
  frame->resize(4 + 25'000'000 / 8 / 60, 0x5A);
  MediaSample sample{frame, std::chrono::nanoseconds(16666667)};
  auto thread_cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  double cpu = 0;
  for (auto _ : state) {
    double before = thread_cpu();
    benchmark::DoNotOptimize(pair.track->write_sample(sample));
    cpu += thread_cpu() - before;
    // At the stream's own pace the socket never fills; give the receiver time like a real stream.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(frame->size()));
  // CPU time of the sending thread per frame, times 60 frames a second.
  state.counters["core_share_percent"] = cpu / static_cast<double>(state.iterations()) * 60 * 100;
}
BENCHMARK(BM_SendFrame1080p60ThroughPeerConnection)->Iterations(3000)->UseRealTime();

}  // namespace
