// Stand-in for macOS plutil: only "-convert json -o - FILE", which prints an XML property list as
// compact JSON on standard output.
#include <cstdio>
#include <string_view>

#include "plist.hpp"

int main(int argc, char** argv) {
  if (argc != 6 || std::string_view(argv[1]) != "-convert" || std::string_view(argv[2]) != "json" ||
      std::string_view(argv[3]) != "-o" || std::string_view(argv[4]) != "-") {
    std::fputs("usage: plutil -convert json -o - FILE\n", stderr);
    return 1;
  }
  auto value = macos::plist::read_file(argv[5]);
  if (!value) {
    std::fprintf(stderr, "%s: %s\n", argv[5], value.error().text().c_str());
    return 1;
  }
  std::string out = value->dump();
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
