#include "base/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <cstring>

#include "base/sync.hpp"

namespace base {

namespace {

using Addresses = std::vector<boost::asio::ip::address>;

Result<Addresses> system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return fail(::gai_strerror(rc));
  Addresses out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      boost::asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in->sin_addr, 4);
      out.emplace_back(boost::asio::ip::address_v4(bytes));
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, 16);
      out.emplace_back(boost::asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  if (out.empty()) return fail("no address");
  return out;
}

}  // namespace

Awaitable<Result<Addresses>> lookup_host(std::string host,
                                         std::chrono::steady_clock::duration limit) {
  boost::system::error_code ec;
  const auto literal = boost::asio::ip::make_address(host, ec);
  if (!ec) co_return Addresses{literal};

  Runtime* runtime = co_await current_runtime();
  // gcc12-workaround: no structured binding here: g++ 12 destroys a bound pair twice inside a
  // coroutine.
  auto channel = oneshot<Result<Addresses>>();
  auto wait = std::move(channel.second);
  boost::asio::post(runtime->blocking_pool(), [answer = std::move(channel.first),
                                               host = std::move(host)]() mutable {
    (void)answer.send(system_lookup(host));  // nobody listens when the wait timed out
  });
  auto got = co_await timeout(limit, wait.recv());
  if (!got) co_return fail(got.error());
  if (!*got) co_return fail(got->error());
  co_return std::move(**got);
}

}  // namespace base
