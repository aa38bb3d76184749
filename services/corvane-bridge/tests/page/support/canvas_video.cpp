#include "support/canvas_video.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>

namespace corvane_test {

using namespace std::chrono_literals;
using nlohmann::json;
using Message = nlohmann::json;  // a message as the viewer reads it
using Clock = std::chrono::steady_clock;

bool canvas_video_namespace() {
  static const bool ready = [] {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    return std::system(
               "ip link set lo up && ip link add cvv0 type veth peer name cvv1 && "
               "ip addr add 10.79.0.1/24 dev cvv0 && ip addr add 10.79.0.2/24 dev cvv1 && "
               "ip link set cvv0 up && ip link set cvv1 up && "
               "ip route add default via 10.79.0.2 dev cvv0") == 0;
  }();
  return ready;
}

CanvasViewer::CanvasViewer()
    : process_({"/usr/bin/python3", CORVANE_PEERS_DIR "/canvas_video/aiortc_viewer.py"},
               {.pipe_stdin = true, .pipe_stdout = true}) {}

std::string CanvasViewer::answer(const json& offer, const std::vector<json>& ice) {
  process_.write_line(json{{"op", "offer"}, {"sdp", offer["sdp"]}, {"ice", ice}}.dump());
  auto answer = process_.wait_for("event", "answer", 20s);
  return answer.is_object() ? answer["sdp"].get<std::string>() : std::string();
}

void CanvasViewer::ice(const json& candidate) {
  process_.write_line(json{{"op", "ice"}, {"candidate", candidate}}.dump());
}

json CanvasViewer::tracks() {
  process_.write_line(R"({"op":"stats"})");
  auto stats = process_.wait_for("event", "stats", 10s);
  return stats.is_object() ? stats["tracks"] : json::object();
}

bool is_video(const Message& m, const std::string& kind, const std::string& id) {
  return m["type"] == "canvas-video" && m["signal"]["kind"] == kind &&
         (id.empty() || m["id"] == id);
}

std::vector<std::uint64_t> track_nodes(const Message& m) {
  std::vector<std::uint64_t> out;
  for (const auto& t : m["signal"]["tracks"]) out.push_back(t["surface"]["nodeId"]);
  return out;
}

CanvasPage::CanvasPage(Browser& b, const std::string& layout, std::optional<std::string> stun)
    : b_(b) {
  // Injecting the recorder prepares the case; on a loaded machine it runs past 10 s.
  corvane_bridge::dom::Page::Options options;
  options.times.cdp = kSetUpTimes;
  attached = AttachedPage::attach(b, "canvas_video.html?layout=" + layout, folder_.path(),
                                  std::move(options), std::move(stun));
}

CanvasPage::~CanvasPage() {
  if (attached.page) b_.run(corvane_bridge::dom::Page::close(std::move(*attached.page)));
}

json CanvasPage::eval(const std::string& expression) {
  auto v = b_.run(attached.page->cdp.evaluate(expression));
  if (!v) error = expression + ": " + v.error().text();
  return v ? v->to_json() : json();
}

std::vector<std::uint64_t> CanvasPage::surfaces() {
  std::vector<std::uint64_t> out;
  for (const auto& s : eval("window.__cvBridge.surfaces().surfaces")) out.push_back(s["nodeId"]);
  return out;
}

base::Result<> CanvasPage::command(const std::string& id, json signal) {
  json c = attached.input({{"type", "canvas-video"}, {"id", id}, {"signal", std::move(signal)}});
  return b_.run(attached.page->control(base::json::Value::from_json(c)));
}

std::optional<Message> CanvasPage::pump(const std::function<bool(const Message&)>& wanted,
                                        std::chrono::milliseconds limit, const std::string& id) {
  const auto until = Clock::now() + limit;
  std::optional<Message> found;
  while (!found && Clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    found = attached.pump(b_, wanted, std::clamp<std::chrono::milliseconds>(left, 1ms, 300ms));
    if (!attached.last_error.empty()) {
      error = attached.last_error;
      return std::nullopt;
    }
    if (!id.empty()) forward_candidates(id);
  }
  return found;
}

std::optional<Message> CanvasPage::next_offer(std::chrono::milliseconds limit) {
  return pump([](const Message& m) { return is_video(m, "offer"); }, limit);
}

void CanvasPage::forward_candidates(const std::string& id) {
  for (; forwarded_ < attached.messages.size(); ++forwarded_)
    if (is_video(attached.messages[forwarded_], "ice", id))
      viewer.ice(attached.messages[forwarded_]["signal"]["candidate"]);
}

bool CanvasPage::answer(const Message& offer, std::chrono::milliseconds gather) {
  const std::string id = offer["id"];
  forwarded_ = attached.messages.size();
  // The page sends the candidates it gathered before the offer right after it.
  pump([](const Message&) { return false; }, gather);
  std::vector<json> ice;
  for (; forwarded_ < attached.messages.size(); ++forwarded_)
    if (is_video(attached.messages[forwarded_], "ice", id))
      ice.push_back(attached.messages[forwarded_]["signal"]["candidate"]);
  const std::string sdp = viewer.answer(offer["signal"], ice);
  if (sdp.empty()) return false;
  return command(id, {{"kind", "answer"}, {"sdp", sdp}}).has_value();
}

std::optional<json> CanvasPage::decoded(const Message& offer, int frames,
                                        std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    pump([](const Message&) { return false; }, 200ms, offer["id"]);
    json tracks = viewer.tracks();
    bool all = true;
    for (const auto& t : offer["signal"]["tracks"]) {
      const std::string mid = t["mid"];
      all = all && tracks.contains(mid) && tracks[mid]["frames"].get<int>() >= frames;
    }
    if (all) return tracks;
  }
  return std::nullopt;
}

}  // namespace corvane_test
