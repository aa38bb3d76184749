// Host-name lookups with a bounded wait. The system resolver cannot be interrupted, so the lookup
// runs on the blocking pool and the caller stops waiting when its time is up; a late answer is
// dropped.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace base {

// The addresses of a host name (getaddrinfo order), or of a literal IPv4/IPv6 address at once.
// Errors: the resolver's own text, "no address", or "timed out" after `limit`.
Awaitable<Result<std::vector<boost::asio::ip::address>>> lookup_host(
    std::string host, std::chrono::steady_clock::duration limit);

}  // namespace base
