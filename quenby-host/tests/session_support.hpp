// Helpers of the session's peer tests: a child process spoken to in JSON lines, and a synthetic
// screen for the capture pipeline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "quenby_media/mac_capture.hpp"
#include "quenby_proto/signaling.hpp"

namespace quenby_host::session_test {

using namespace std::chrono_literals;
using nlohmann::json;

// A child spoken to in JSON lines over its standard input and output.
class LineProcess {
 public:
  explicit LineProcess(std::vector<std::string> argv, const std::string& log) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) dup2(err, 2);
      close(in[1]);
      close(out[0]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~LineProcess() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(100ms);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    (void)!write(in_, text.data(), text.size());
  }
  // The next JSON line whose `key` equals `value`, or null after `limit`.
  json wait_for(const std::string& key, const std::string& value,
                std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buffer_.find('\n');
      while (nl != std::string::npos) {
        auto parsed = json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        if (parsed.is_object() && parsed.value(key, "") == value) return parsed;
        nl = buffer_.find('\n');
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      char chunk[4096];
      const auto n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

namespace si = macos::still_image;

// One 640x360 display whose picture changes every capture.
inline std::shared_ptr<const quenby_media::mac_capture::CaptureSources> synthetic_screen() {
  auto s = std::make_shared<quenby_media::mac_capture::CaptureSources>();
  auto step = std::make_shared<std::atomic<int>>(0);
  s->main_display_id = [] { return si::DisplayId{1}; };
  s->display_bounds = [](si::DisplayId) { return si::Rect{0, 0, 640, 360}; };
  s->display_create_image = [step](si::DisplayId) -> si::ImageRef {
    auto img = std::make_unique<si::Image>();
    img->width = 640;
    img->height = 360;
    img->bgra.resize(640 * 360 * 4);
    const int k = step->fetch_add(1);
    for (std::size_t i = 0; i < img->bgra.size(); ++i)
      img->bgra[i] = static_cast<std::uint8_t>((i / 4 + k * 3) % 251);
    return img;
  };
  s->window_list_create_image = [](si::Rect, std::uint32_t, si::WindowId,
                                   std::uint32_t) -> si::ImageRef { return nullptr; };
  s->query_live_window_bounds = [](std::uint64_t) { return std::nullopt; };
  s->is_window_frontmost_on_screen = [](std::uint64_t) { return true; };
  s->is_exact_window_frontmost_on_screen = [](std::uint64_t) { return true; };
  return s;
}

// A start-remote result granting session "g", with the controller's rate limits.
inline quenby_proto::signaling::VoQuenbyStartRemoteResult start_result() {
  namespace sig = quenby_proto::signaling;
  sig::VoQuenbyStartRemoteResult r;
  r.session = sig::SignalingSessionGrant{
      .id = "g", .token = "t", .socket_id = "s", .peer_id = "p", .offerer = true};
  sig::VoQuenbyStartRemoteResultData d;
  d.room_id = "r";
  d.max_bitrate = 2000;
  d.max_framerate = 30;
  d.resolution_ratio = 1440;
  r.data = d;
  return r;
}

}  // namespace quenby_host::session_test
