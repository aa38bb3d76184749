// What the bridge sends a viewer besides plain JSON: binary packets (a JSON header followed by
// blobs), the screenshot patches of a captured page's pixel surfaces, and the checks of the
// canvas-video signalling it relays between page and viewer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "base/uuid.hpp"

namespace corvane_bridge::media {

using Bytes = std::vector<std::uint8_t>;

// One item of a data channel's outbound queue: a JSON message (sent as text frames) or the
// bytes of a binary packet (sent as binary frames).
using Packet = std::variant<base::json::Value, Bytes>;

inline constexpr std::size_t kPacketLimit = 33'554'432;
inline constexpr std::size_t kScreenshotDataLimit = 16'777'216;
inline constexpr std::size_t kPatchLimit = 4'194'304;
inline constexpr std::size_t kFrameLimit = 8'388'608;
inline constexpr std::size_t kSurfaceLimit = 32;
inline constexpr double kExtentLimit = 32768;
inline constexpr std::uint64_t kNodeIdLimit = 1ULL << 53;  // ids stay exact in JavaScript

inline constexpr std::string_view kStreamExpression = "window.__cvStream ?? null";
inline constexpr std::string_view kSurfacesExpression = "window.__cvBridge?.surfaces()";

// One evaluation that reads the page's stream and, while it runs `stream`, its surfaces: the two
// reads of a tick that nothing may come between, a round trip sooner. Its value is {s} or {s, v},
// s the value of kStreamExpression and v that of kSurfacesExpression.
std::string stream_and_view_expression(const base::Uuid& stream);
// Both reads after a screenshot, the surfaces first: {v, s}.
inline constexpr std::string_view kViewAndStreamExpression =
    "(()=>{const v=window.__cvBridge?.surfaces();return{v,s:window.__cvStream ?? null}})()";

// ---- binary packets -----------------------------------------------------------------------

// A 4-byte big-endian length of the compact JSON header (members sorted by key), the header, then
// the blobs back to back. Fails with "媒体消息超过上限。" above 32 MiB.
base::Result<Bytes> encode_packet(const base::json::Value& header, const std::vector<Bytes>& blobs);

// ---- the page's view report -----------------------------------------------------------------

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Surface {
  std::uint64_t nodeId = 0;
  Rect rect;
  Rect clip;
  std::optional<Size> layout;
  // Floating-point fields compared exactly.
  friend bool operator==(const Surface&, const Surface&) = default;
};

// Strict readers: unknown, missing and duplicate keys refused; the array form (fields in
// declaration order) accepted too.
base::json::ReadResult<Rect> read_rect(const base::json::Value& value);
base::json::ReadResult<Size> read_size(const base::json::Value& value);
base::json::ReadResult<Surface> read_surface(const base::json::Value& value);

// {"clip","layout" (only when present),"nodeId","rect"}.
base::json::Value to_json(const Surface& surface);

struct View {
  double width = 0;
  double height = 0;
  std::vector<Surface> surfaces;

  // Reads the value of the page's surfaces call and checks its geometry: the reader's text for a
  // wrong shape, "媒体区域无效。" for values out of bounds.
  static base::Result<View> parse(const base::json::Value& value);
  friend bool operator==(const View&, const View&) = default;
};

// ---- screenshot patches ---------------------------------------------------------------------

// What the last finished frame sent for one node: its image id and PNG length.
struct ImageEntry {
  std::string image_id;
  std::size_t length = 0;
  friend bool operator==(const ImageEntry&, const ImageEntry&) = default;
};
using Images = std::map<std::uint64_t, ImageEntry>;

struct Patches {
  base::json::Value frames = base::json::Value::array({});  // a patch per surface, in their order
  std::vector<Bytes> blobs;  // PNGs of the patches that carry "image"
  Images images;             // the map for the next frame
  std::string key;           // compact JSON of the key entries
};

// Cuts one patch per surface out of the PNG screenshot, names each by the SHA-256 of its size
// and pixels, and encodes only those whose image differs from `previous`. Blocking work; with a
// pool, surfaces are hashed and encoded on up to kPatchHelpers of its threads besides the
// caller's (the result is the same).
inline constexpr std::size_t kPatchHelpers = 3;
base::Result<Patches> patches(const View& view, const std::optional<Bytes>& screenshot,
                              Images previous, boost::asio::thread_pool* pool = nullptr);

// ---- the capture of one page ------------------------------------------------------------------

// The DevTools operations a capture uses; the page's DevTools client provides them.
class DevTools {
 public:
  virtual ~DevTools() = default;
  // The expression's value (awaited, by value); null when it has none.
  virtual base::Awaitable<base::Result<base::json::Value>> evaluate(std::string expression) = 0;
  // A command's "result" object.
  virtual base::Awaitable<base::Result<base::json::Value>> call(std::string method,
                                                                base::json::Value params) = 0;
};

struct Times {
  std::chrono::milliseconds initial{100};  // the first wait after a reset
  std::chrono::milliseconds busy{10};      // polls while a job runs; also the shortest wait
  std::chrono::milliseconds moved{30};     // the view moved during the screenshot
  std::chrono::milliseconds changed{100};  // the wait after a changed frame, less the job's time
  std::chrono::milliseconds longest{500};  // the unchanged waits double up to this
};

class Capture {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit Capture(Times times = {});

  // One step of the pipeline: starts a frame, or collects a finished one. With `shots` the whole
  // frame runs there in the background and `page` is not used; otherwise the reads and the
  // screenshot are made on `page` before the patch job starts. Always leaves `delay` set for the
  // next call. Errors are Chinese texts for the page's faults, or the underlying DevTools, decoder
  // or task failure.
  base::Awaitable<base::Result<std::optional<Packet>>> tick(base::Uuid stream, DevTools& page);

  // Ends a frame: the new delay, key and images, and a "surfaces" packet when the key changed.
  base::Result<std::optional<Packet>> finish(const base::Uuid& stream, Patches result,
                                             Duration elapsed, Duration earlier_delay);

  // Back to the state of a new page.
  void reset();

  struct Job {
    base::Uuid stream;
    base::Task<base::Result<Patches>> task;
    std::chrono::steady_clock::time_point began;
    Duration earlier_delay{};
  };

  // A whole frame in flight on `shots`: its reads, screenshot, patches and the last stream check.
  // None when the view moved during the screenshot.
  struct Shot {
    base::Uuid stream;
    base::Task<base::Result<std::optional<Patches>>> task;
    std::chrono::steady_clock::time_point began;
    Duration earlier_delay{};
  };

  std::string key;
  Duration delay;
  std::optional<Job> job;
  Images images;
  // A second connection to the page for whole frames, when there is one: a frame's reads and
  // screenshot then run beside the page's other requests (a screenshot can take a hundred
  // milliseconds and more on a busy machine, and each read waits for the page's main thread),
  // which input would otherwise wait behind; the tick only starts the frame and a later tick
  // takes its result.
  std::shared_ptr<DevTools> shots;
  std::optional<Shot> shot;

  // Abandons a frame in flight on `shots` (its connection is then of no more use).
  void drop_shot();

 private:
  // Starts the patch job for `view` on the blocking pool; polls every `busy` until it is done.
  void start_job(const base::Executor& ex, const base::Uuid& stream, View view,
                 std::optional<Bytes> screenshot, std::chrono::steady_clock::time_point began,
                 Duration earlier_delay);

  Times times_;
};

// ---- canvas-video signalling -------------------------------------------------------------------

// Checks one "canvas-video" message; from_viewer tells the direction (viewer to page when true).
// Errors are the Chinese texts of the checks, or a Surface reader's text inside a track list.
base::Result<> video(const base::json::Value& message, bool from_viewer);
// Checks a "tracks" list: 1 to 4 tracks with distinct "mid" and surface node ids.
base::Result<> tracks(const base::json::Value& value);
// "stun:HOST:PORT" with an ASCII host name or IPv4 address and a port of 0 to 65535.
bool valid_stun(std::string_view url);

}  // namespace corvane_bridge::media
