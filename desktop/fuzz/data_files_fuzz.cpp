// The files of a data folder, however damaged, read as Corvane reads them at start: the desktop
// preferences and the device identity by Desktop::load, then the identity opened (or made) for
// the chosen server. The input is device.json, then, after a NUL byte, the preferences file
// (absent without one).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "corvane_bridge/identity.hpp"
#include "runtime.hpp"
#include "webview/fake.hpp"

namespace fs = std::filesystem;
namespace runtime = corvane_bridge_desktop::runtime;

namespace {

// A folder of its own for the run, removed when the process ends.
struct DataFolder {
  fs::path path;
  DataFolder() {
    std::string pattern = (fs::temp_directory_path() / "corvane-data-files-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~DataFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void put(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static webview::fake::FakeShell shell;
  static const DataFolder data;
  const fs::path& folder = data.path;
  std::string_view text(reinterpret_cast<const char*>(bytes), size);
  const auto split = text.find('\0');

  // What an earlier input left (a log, another server's identity folder) goes first.
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder / "identity", ec);
  put(folder / "identity" / "device.json", text.substr(0, split));
  if (split != std::string_view::npos)
    put(folder / "desktop-preferences-production.json", text.substr(split + 1));

  auto desktop = runtime::Desktop::load(shell, runtime::Options{.data_dir = folder});
  if (!desktop) return 0;
  const std::string& server = (*desktop)->server;
  (void)corvane_bridge::identity::DeviceIdentity::open((*desktop)->identity_directory(server),
                                                       server);
  return 0;
}
