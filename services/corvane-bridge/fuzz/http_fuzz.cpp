// Bytes an HTTP server sends back (the service API, the grant, the DevTools endpoint lists),
// read as a request reads them: the head, then the body under a limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  // A small limit, so that bodies over it are within the fuzzer's reach.
  constexpr std::size_t kLimit = 512;
  auto read = base::http::replay_response(text, kLimit);
  if (read.body && read.body->size() > kLimit) std::abort();
  return 0;
}
