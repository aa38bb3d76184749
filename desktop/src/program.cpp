// Corvane: the desktop bridge's tray program.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/memory.hpp"
#include "corvane_bridge/quenby.hpp"

#include "main.hpp"
#include "permissions.hpp"
#include "runtime.hpp"
#include "webview/gtk.hpp"

namespace {

using corvane_bridge_desktop::main::inner;

// The context is built on a short-lived thread with an 8 MiB stack.
std::optional<webview::Context> build_context() {
  struct Job {
    std::optional<webview::Context> context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  const int made = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        try {
          static_cast<Job*>(p)->context = inner();
        } catch (...) {
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (made != 0) return std::nullopt;
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

}  // namespace

int main(int argc, char** argv) {
  namespace desktop = corvane_bridge_desktop;
  // The runtime's and the pool's threads (two per core) would each keep an arena's peak: a DOM
  // page record parsed on one and sent from another held hundreds of MB.
  base::limit_malloc_arenas(2);
  const auto options = desktop::runtime::Options::parse(argc, argv);
  // The stream-service origin is a build setting; CORVANE_STREAM_ORIGIN overrides it at run time.
  if (const char* origin = std::getenv("CORVANE_STREAM_ORIGIN"); origin && *origin)
    corvane_bridge::quenby::settings().stream_origin = origin;
  auto context = build_context();
  if (!context) {
    std::fputs("无法构建 Corvane 应用上下文\n", stderr);
    return 101;
  }
  auto launch =
      webview::gtk::start(std::move(*context), std::vector<std::string>(argv, argv + argc));
  if (!launch) {
    std::fprintf(stderr, "无法启动 Corvane 桌面应用: %s\n", launch.error().chain().c_str());
    return 1;
  }
  if (!launch->shell) return 0;  // the running instance shows its panel
  webview::Shell& shell = *launch->shell;

  std::unique_ptr<desktop::App> app;
  int status = 1;
  {
    // The runtime goes before the state its tasks use.
    base::Runtime rt;
    auto made = desktop::setup(shell, rt, options,
                               desktop::Seams{.agent = desktop::runtime::device_agent(),
                                              .host_agent = desktop::permissions::bundled_binary(),
                                              .limits = {}});
    if (!made) {
      std::fprintf(stderr, "无法启动 Corvane 桌面应用: %s\n", made.error().chain().c_str());
      return 1;
    }
    app = std::move(*made);
    status = shell.run();
  }
  return status;
}
