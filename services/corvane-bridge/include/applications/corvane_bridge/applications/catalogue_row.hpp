// One row of the supported-application catalogue: the application and its identifiers for macOS
// and Windows. Apart from the rest of the module so that the platform inspection, which the
// module itself calls, can take a row.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane_bridge::applications {

struct StorePackage {
  std::string name;
  std::string family_name;
  friend bool operator==(const StorePackage&, const StorePackage&) = default;
};

struct Spec {
  std::string id;
  std::string name;  // display name; on macOS also the bundle's file name "{name}.app"
  std::string windows_executable;
  std::string windows_signer;
  std::vector<StorePackage> store_packages;
  std::vector<std::string> bundle_ids;
  std::string team_id;
  std::optional<std::string> executable;  // only this bundle's executable is accepted
  std::optional<std::string> profile;     // only instances with this --user-data-dir count
  friend bool operator==(const Spec&, const Spec&) = default;
};

}  // namespace corvane_bridge::applications
