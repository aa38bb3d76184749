// The native request relay: one 20 MiB upload in 24 KiB chunks through FileUploads::control
// (read, decode, canonical check, write, and the flush at "end"), a folder of 10,000
// sub-folders listed for the folder picker, and a 200-item menu from payload text to the
// viewer's message.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "corvane_bridge/directories.hpp"
#include "corvane_bridge/files.hpp"
#include "corvane_bridge/menus.hpp"

namespace {

namespace fs = std::filesystem;
using base::json::Value;

fs::path scratch(const char* name) {
  std::string pattern = (fs::temp_directory_path() / name).string() + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

Value command(const base::Uuid& stream, const base::Uuid& id, std::uint64_t sequence,
              Value action) {
  return Value::object({{"type", "file-upload"},
                        {"stream", stream.to_string()},
                        {"id", id.to_string()},
                        {"sequence", sequence},
                        {"action", std::move(action)}});
}

void BM_Upload20MiB(benchmark::State& state) {
  constexpr std::size_t kSize = 20971520;
  constexpr std::size_t kChunk = 24576;
  const fs::path dir = scratch("corvane-upload-bench");
  corvane_bridge::files::FileUploads uploads(dir / "uploads");
  const base::Uuid stream = base::Uuid::new_v4();
  std::string content(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) content[i] = static_cast<char>(i * 131 + (i >> 9));
  std::vector<std::string> texts;
  for (std::size_t at = 0; at < kSize; at += kChunk)
    texts.push_back(base::base64::encode(std::string_view(content).substr(at, kChunk)));

  for (auto _ : state) {
    state.PauseTiming();
    auto open = uploads.request(stream, {.multiple = false, .accept = ""});
    const base::Uuid id = *base::Uuid::parse(open->back().member("id").as_string());
    std::vector<base::json::Value> commands;
    std::uint64_t seq = 1;
    commands.push_back(command(
        stream, id, seq++, Value::object({{"kind", "begin"}, {"name", "f.bin"}, {"size", kSize}})));
    for (std::size_t i = 0; i < texts.size(); ++i)
      commands.push_back(
          command(stream, id, seq++,
                  Value::object({{"kind", "chunk"}, {"offset", i * kChunk}, {"data", texts[i]}})));
    commands.push_back(command(stream, id, seq++, Value::object({{"kind", "end"}})));
    state.ResumeTiming();
    for (const auto& c : commands) {
      auto r = uploads.control(c);
      if (!r || r->messages.empty() || !r->messages.back().member("ok").is_true()) {
        state.SkipWithError("upload refused");
        break;
      }
    }
    state.PauseTiming();
    uploads.cancel();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["us_per_chunk"] = benchmark::Counter(
      static_cast<double>(state.iterations() * texts.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_Upload20MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_List10000Folders(benchmark::State& state) {
  const fs::path dir = scratch("corvane-folders-bench");
  for (int i = 0; i < 10000; ++i)
    fs::create_directory(dir / ("Folder " + std::to_string(i * 7919 % 10007)));
  for (auto _ : state) {
    auto v = corvane_bridge::directories::view(dir.string(), false);
    if (!v || v->member("entries").items().size() != 500) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(v);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_List10000Folders)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Menu200(benchmark::State& state) {
  Value items = Value::array({});
  for (int i = 0; i < 200; ++i)
    items.push_back(Value::object({{"id", std::to_string(i)},
                                   {"parent", i < 10 ? "" : std::to_string(i % 10)},
                                   {"label", "菜单项 " + std::to_string(i)},
                                   {"type", i < 10 ? "submenu" : "normal"},
                                   {"enabled", true},
                                   {"checked", false},
                                   {"accelerator", "CmdOrCtrl+K"}}));
  const std::string payload = base::json::write_compact(
      Value::object({{"id", base::Uuid::new_v4().to_string()}, {"items", std::move(items)}}));
  const base::Uuid stream = base::Uuid::new_v4();
  corvane_bridge::menus::MenuSession session;
  for (auto _ : state) {
    auto value = base::json::parse(payload);
    auto menu = corvane_bridge::menus::Menu::read(*value);
    auto shown = session.request(stream, *menu);
    std::string text = shown->dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Menu200)->Unit(benchmark::kMicrosecond);

}  // namespace
