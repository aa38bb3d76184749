// Checks of the canvas-video signalling the bridge relays between a page and its viewer.
#include <array>
#include <charconv>
#include <cmath>
#include <set>
#include <string>

#include "base/text.hpp"
#include "corvane_bridge/media.hpp"

namespace corvane_bridge::media {

namespace {

using base::json::Value;

constexpr std::size_t kSdpUnits = 100'000;

base::Result<> error(std::string_view text) { return base::fail(std::string(text)); }

bool string_within(const Value& v, std::size_t min_units, std::size_t max_units) {
  if (!v.is_string()) return false;
  const std::size_t n = base::text::utf16_length(v.as_string());
  return n >= min_units && n <= max_units;
}

bool optional_string_within(const Value& v, std::size_t max_units) {
  return v.is_null() || string_within(v, 0, max_units);
}

// An integer written without fraction or exponent, 0 to max.
bool plain_uint_at_most(const Value& v, std::uint64_t max) {
  return v.kind() == Value::Kind::kUInt && v.as_uint() <= max;
}

bool is_uuid(const Value& v) {
  return v.is_string() && base::Uuid::parse(v.as_string()).has_value();
}

// The object has exactly these keys, each once.
bool has_exactly(const Value& v, std::initializer_list<std::string_view> keys) {
  if (v.members().size() != keys.size()) return false;
  for (std::string_view k : keys) {
    std::size_t n = 0;
    for (const auto& m : v.members()) n += m.key == k ? 1 : 0;
    if (n != 1) return false;
  }
  return true;
}

bool video_extent_ok(double v) { return std::isfinite(v) && v > 0 && v <= kExtentLimit; }

bool track_surface_ok(const Surface& s) {
  const auto rect_ok = [](const Rect& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && video_extent_ok(r.width) &&
           video_extent_ok(r.height);
  };
  if (s.nodeId >= kNodeIdLimit || !rect_ok(s.rect) || !rect_ok(s.clip)) return false;
  return !s.layout || (video_extent_ok(s.layout->width) && video_extent_ok(s.layout->height));
}

bool sdp_ok(const Value& v) { return string_within(v, 1, kSdpUnits); }

base::Result<> check_candidate(const Value& c) {
  if (!c.is_object()) return error("视频消息格式无效。");
  const bool with_fragment = c.find("usernameFragment") != nullptr;
  const bool keys_ok =
      with_fragment ? has_exactly(c, {"candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"})
                    : has_exactly(c, {"candidate", "sdpMid", "sdpMLineIndex"});
  if (!keys_ok) return error("视频消息字段无效。");
  const Value& index = *c.find("sdpMLineIndex");
  if (!string_within(*c.find("candidate"), 0, 4096) ||
      !optional_string_within(*c.find("sdpMid"), 64) ||
      !(index.is_null() || plain_uint_at_most(index, 8)) ||
      (with_fragment && !optional_string_within(*c.find("usernameFragment"), 256)))
    return error("视频ICE无效。");
  return {};
}

}  // namespace

bool valid_stun(std::string_view url) {
  constexpr std::string_view kScheme = "stun:";
  if (!url.starts_with(kScheme)) return false;
  const std::string_view rest = url.substr(kScheme.size());
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = rest.substr(0, colon);
  std::string_view port = rest.substr(colon + 1);
  if (host.empty()) return false;
  for (char ch : host) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '.' || ch == '-';
    if (!ok) return false;
  }
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty()) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc{} && end == port.data() + port.size() && value <= 65535;
}

base::Result<> tracks(const Value& value) {
  if (!value.is_array()) return error("视频轨道无效。");
  if (value.items().empty() || value.items().size() > 4) return error("视频轨道数量无效。");
  std::set<std::string> mids;
  std::set<std::uint64_t> nodes;
  for (const Value& track : value.items()) {
    if (!track.is_object()) return error("视频消息格式无效。");
    if (!has_exactly(track, {"mid", "surface"})) return error("视频消息字段无效。");
    const Value& mid = *track.find("mid");
    if (!string_within(mid, 1, 64) || !mids.insert(mid.as_string()).second)
      return error("视频轨道标识无效。");
    auto surface = read_surface(*track.find("surface"));
    if (!surface) return base::fail(surface.error().text(false));
    if (!track_surface_ok(*surface) || !nodes.insert(surface->nodeId).second)
      return error("视频区域无效。");
  }
  return {};
}

base::Result<> video(const Value& message, bool from_viewer) {
  if (!message.is_object()) return error("视频消息格式无效。");
  if (!has_exactly(message, {"type", "stream", "id", "signal"})) return error("视频消息字段无效。");
  const Value& type = *message.find("type");
  if (!type.is_string() || type.as_string() != "canvas-video" ||
      !is_uuid(*message.find("stream")) || !is_uuid(*message.find("id")))
    return error("视频会话无效。");

  const Value& signal = *message.find("signal");
  const Value* kind_value = signal.find("kind");
  // Which kinds each direction may send.
  struct Kind {
    std::string_view name;
    bool from_page;
    bool from_viewer;
  };
  static constexpr std::array<Kind, 6> kKinds{{{"offer", true, false},
                                               {"answer", false, true},
                                               {"ice", true, true},
                                               {"ready", false, true},
                                               {"layout", true, false},
                                               {"stop", true, true}}};
  const Kind* kind = nullptr;
  if (kind_value != nullptr && kind_value->is_string() && kind_value->as_string().size() >= 3 &&
      kind_value->as_string().size() <= 6) {
    for (const Kind& k : kKinds)
      if (k.name == kind_value->as_string()) kind = &k;
  }
  if (kind == nullptr || !(from_viewer ? kind->from_viewer : kind->from_page))
    return error("视频信令方向无效。");
  if (!signal.is_object()) return error("视频消息格式无效。");

  const std::string_view name = kind->name;
  if (name == "offer") {
    if (!has_exactly(signal, {"kind", "sdp", "tracks", "stun"})) return error("视频消息字段无效。");
    if (!sdp_ok(*signal.find("sdp"))) return error("视频SDP无效。");
    if (auto t = tracks(*signal.find("tracks")); !t) return t;
    const Value& stun = *signal.find("stun");
    if (!stun.is_null() && !(stun.is_string() && valid_stun(stun.as_string())))
      return error("视频STUN无效。");
  } else if (name == "answer") {
    if (!has_exactly(signal, {"kind", "sdp"})) return error("视频消息字段无效。");
    if (!sdp_ok(*signal.find("sdp"))) return error("视频SDP无效。");
  } else if (name == "ice") {
    if (!has_exactly(signal, {"kind", "candidate"})) return error("视频消息字段无效。");
    return check_candidate(*signal.find("candidate"));
  } else if (name == "ready") {
    if (!has_exactly(signal, {"kind", "nodeId"})) return error("视频消息字段无效。");
    if (!plain_uint_at_most(*signal.find("nodeId"), kNodeIdLimit - 1))
      return error("视频节点无效。");
  } else if (name == "layout") {
    if (!has_exactly(signal, {"kind", "tracks"})) return error("视频消息字段无效。");
    return tracks(*signal.find("tracks"));
  } else if (!has_exactly(signal, {"kind"})) {
    return error("视频消息字段无效。");
  }
  return {};
}

}  // namespace corvane_bridge::media
