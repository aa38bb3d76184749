// Fixture application bundles under a test's HOME, as an installer leaves them: an XML
// Info.plist, the executable, the launch arguments Chromium needs here, and the signature record
// the codesign stand-in checks.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "corvane_bridge/applications.hpp"

namespace corvane_test {

struct BundleOptions {
  std::string identifier = "com.example.fixture";
  std::string executable = "chromium";
  // The team the signature record names; empty: the bundle is not signed.
  std::string team = "TEAM1";
  // The executable is a link to this program. Empty: Contents/MacOS is Chromium's folder mounted
  // read-only, so the executable's real path lies inside the bundle, as on macOS (the test then
  // needs a mount namespace of its own).
  std::string link;
  bool background_only = false;
  // Lines of Contents/Resources/linux-launch-arguments (the open stand-in adds them).
  std::vector<std::string> launch_arguments = {"--no-sandbox", "--headless"};
};

// The catalogue row that verifies "Fixture.app" made with the default options; `identifiers`
// are its bundle identifiers.
corvane_bridge::applications::Spec fixture_spec(std::vector<std::string> identifiers = {
                                                    "com.example.fixture"});

// The Info.plist of a bundle with these options.
std::string info_plist(const BundleOptions& options);
// Writes Contents/_CodeSignature/signature.json for the bundle's current Info.plist.
void sign(const std::filesystem::path& bundle, const std::string& identifier,
          const std::string& team);

// The bundles of one folder (HOME/Applications); the mounts go with the object.
class Bundles {
 public:
  explicit Bundles(std::filesystem::path folder);
  Bundles(const Bundles&) = delete;
  Bundles& operator=(const Bundles&) = delete;
  ~Bundles();

  // "{name}.app" in the folder.
  std::filesystem::path make(const std::string& name, const BundleOptions& options = {});
  // Unmounts, then empties the folder (in this order: the removal must not reach into
  // Chromium's folder).
  void clear();
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::vector<std::filesystem::path> mounts_;
};

}  // namespace corvane_test
