// Stand-in for macOS codesign: only "--verify --strict -R =REQUIREMENT BUNDLE" with the
// requirement the bridge builds (Apple anchor, leaf certificate team, identifier). A bundle
// counts as signed when Contents/_CodeSignature/signature.json names that team and identifier
// and the SHA-256 of Contents/Info.plist.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>

#include "base/crypto.hpp"

namespace {

bool read_all(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = buffer.str();
  return true;
}

// macOS exits 1 for a missing or broken signature and 3 when the requirement is not met.
int refuse(const std::string& bundle, const char* why, int status) {
  std::fprintf(stderr, "%s: %s\n", bundle.c_str(), why);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || std::string(argv[1]) != "--verify" || std::string(argv[2]) != "--strict" ||
      std::string(argv[3]) != "-R" || argv[4][0] != '=') {
    std::fputs("usage: codesign --verify --strict -R =REQUIREMENT BUNDLE\n", stderr);
    return 2;
  }
  static const std::regex requirement(
      R"re(anchor apple generic and certificate leaf\[subject\.OU\] = "([^"]*)" and identifier "([^"]*)")re");
  std::smatch m;
  const std::string text(argv[4] + 1);
  if (!std::regex_match(text, m, requirement)) {
    std::fputs("unsupported requirement\n", stderr);
    return 2;
  }
  const std::string team = m[1], identifier = m[2];
  const std::filesystem::path bundle(argv[5]);
  std::string record_text, info;
  if (!read_all(bundle / "Contents/_CodeSignature/signature.json", record_text))
    return refuse(bundle, "code object is not signed at all", 1);
  if (!read_all(bundle / "Contents/Info.plist", info))
    return refuse(bundle, "Info.plist missing", 1);
  const auto record = nlohmann::json::parse(record_text, nullptr, false);
  if (!record.is_object()) return refuse(bundle, "invalid signature", 1);
  const auto field = [&](const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (field("infoPlistSha256") != base::crypto::sha256_hex(info))
    return refuse(bundle, "a sealed resource is missing or invalid", 1);
  if (team.empty() || field("team") != team || field("identifier") != identifier)
    return refuse(bundle, "test-requirement: code failed to satisfy specified code requirement(s)",
                  3);
  return 0;
}
