#include "support/bundles.hpp"

#include <sys/mount.h>

#include <cstdio>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "corvane_test/files.hpp"

namespace corvane_test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kChromiumFolder = "/usr/lib/chromium";

}  // namespace

corvane_bridge::applications::Spec fixture_spec(std::vector<std::string> identifiers) {
  corvane_bridge::applications::Spec spec;
  spec.id = "fixture";
  spec.name = "Fixture";
  spec.bundle_ids = std::move(identifiers);
  spec.team_id = "TEAM1";
  return spec;
}

std::string info_plist(const BundleOptions& o) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>" +
         o.identifier + "</string><key>CFBundleExecutable</key><string>" + o.executable +
         "</string>" + (o.background_only ? "<key>LSBackgroundOnly</key><true/>" : "") +
         "</dict></plist>\n";
}

void sign(const fs::path& bundle, const std::string& identifier, const std::string& team) {
  const std::string info = read_file(bundle / "Contents/Info.plist");
  write_file(bundle / "Contents/_CodeSignature/signature.json",
             base::json::Value::object({{"identifier", identifier},
                                        {"infoPlistSha256", base::crypto::sha256_hex(info)},
                                        {"team", team}})
                 .dump());
}

Bundles::Bundles(fs::path folder) : folder_(std::move(folder)) { fs::create_directories(folder_); }

Bundles::~Bundles() { clear(); }

fs::path Bundles::make(const std::string& name, const BundleOptions& o) {
  const fs::path bundle = folder_ / (name + ".app");
  write_file(bundle / "Contents/Info.plist", info_plist(o));
  const fs::path macos = bundle / "Contents/MacOS";
  fs::create_directories(macos);
  if (!o.link.empty()) {
    fs::create_symlink(o.link, macos / o.executable);
  } else if (::mount(kChromiumFolder, macos.c_str(), nullptr, MS_BIND, nullptr) == 0) {
    mounts_.push_back(macos);
    if (::mount(nullptr, macos.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      std::perror("fixture bundle: read-only remount");
  } else {
    std::perror("fixture bundle: mount of Chromium's folder");
  }
  std::string lines;
  for (const auto& a : o.launch_arguments) lines += a + "\n";
  write_file(bundle / "Contents/Resources/linux-launch-arguments", lines);
  if (!o.team.empty()) sign(bundle, o.identifier, o.team);
  return bundle;
}

void Bundles::clear() {
  for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
  mounts_.clear();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) fs::remove_all(entry.path(), ec);
}

}  // namespace corvane_test
