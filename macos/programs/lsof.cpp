// Stand-in for macOS lsof, for the one query the bridge makes: who listens on a TCP port.
//
//   lsof -nP -a -iTCP:PORT [-sTCP:LISTEN] -Fpn
//
// prints what lsof prints for it: for each process (by pid) holding such a socket, "p<pid>",
// then "n<address>:<port>" for each of its sockets in descriptor order ("*" for the wildcard
// address, "[…]" around IPv6, IPv4-mapped addresses as IPv4). Exit status 1 with nothing printed
// when no process has one. The real lsof reads every descriptor of every process for it (seconds
// on a busy machine); here the port's sockets are found in /proc/net/tcp{,6} first, and only
// descriptors' link names are read, and not at all when the port has no socket.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proc.hpp"

namespace {

constexpr std::string_view kListen = "0A";  // TCP_LISTEN in the st column

struct Query {
  std::uint16_t port = 0;
  bool listening_only = false;
  bool names = false;
};

int usage(std::string_view what) {
  std::fprintf(stderr, "lsof: unsupported argument: %.*s\n", static_cast<int>(what.size()),
               what.data());
  std::fprintf(stderr, "usage: lsof -nP -a -iTCP:PORT [-sTCP:LISTEN] -F[pn]\n");
  return 1;
}

std::optional<std::uint16_t> decimal_port(std::string_view text) {
  std::uint16_t port = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return port;
}

// Reads the arguments; returns the offending one when they are not the query above.
std::optional<std::string_view> read_query(int argc, char** argv, Query& q) {
  bool have_port = false, have_fields = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-n" || a == "-P" || a == "-nP" || a == "-Pn" || a == "-a") continue;
    if (a.starts_with("-iTCP:")) {
      auto port = decimal_port(a.substr(6));
      if (!port) return a;
      q.port = *port;
      have_port = true;
    } else if (a == "-sTCP:LISTEN") {
      q.listening_only = true;
    } else if (a.starts_with("-F") && a.size() > 2) {
      // The pid field is always printed.
      for (char f : a.substr(2)) {
        if (f == 'n') {
          q.names = true;
        } else if (f != 'p') {
          return a;
        }
      }
      have_fields = true;
    } else {
      return a;
    }
  }
  if (!have_port) return "(no -iTCP:PORT)";
  if (!have_fields) return "(no -F)";
  return std::nullopt;
}

std::optional<std::uint32_t> hex32(std::string_view text) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (text.size() != 8 || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// "0100007F:1F90" (the kernel prints each 32-bit word of the address in the machine's order).
std::optional<std::pair<std::string, std::uint16_t>> endpoint(std::string_view text, bool v6) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = text.substr(0, colon), port_hex = text.substr(colon + 1);
  std::uint16_t port = 0;
  auto [p, ec] = std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), port, 16);
  if (ec != std::errc() || p != port_hex.data() + port_hex.size()) return std::nullopt;
  if (hex.size() != (v6 ? 32u : 8u)) return std::nullopt;
  in6_addr a6{};
  for (std::size_t w = 0; w < hex.size() / 8; ++w) {
    auto word = hex32(hex.substr(w * 8, 8));
    if (!word) return std::nullopt;
    std::memcpy(a6.s6_addr + w * 4, &*word, 4);
  }
  in_addr a4{};
  if (!v6) {
    std::memcpy(&a4, a6.s6_addr, 4);
  } else if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(&a4, a6.s6_addr + 12, 4);
    v6 = false;
  }
  char buffer[INET6_ADDRSTRLEN] = {};
  std::string name;
  if (!v6) {
    if (a4.s_addr == INADDR_ANY) {
      name = "*";
    } else {
      ::inet_ntop(AF_INET, &a4, buffer, sizeof buffer);
      name = buffer;
    }
  } else if (IN6_IS_ADDR_UNSPECIFIED(&a6)) {
    name = "*";
  } else {
    ::inet_ntop(AF_INET6, &a6, buffer, sizeof buffer);
    name = "[" + std::string(buffer) + "]";
  }
  return std::pair{name, port};
}

// Socket inode -> the name lsof gives that socket, for the port's sockets of one table.
void read_table(const char* path, bool v6, const Query& q,
                std::map<std::string, std::string, std::less<>>& sockets) {
  std::istringstream lines(macos::proc::read_file(path));
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    std::istringstream words(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(words >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode))
      continue;
    if (q.listening_only && state != kListen) continue;
    auto l = endpoint(local, v6), r = endpoint(remote, v6);
    if (!l || !r || inode == "0") continue;
    if (l->second != q.port && r->second != q.port) continue;
    std::string name = l->first + ":" + std::to_string(l->second);
    if (state != kListen) name += "->" + r->first + ":" + std::to_string(r->second);
    sockets.emplace("socket:[" + inode + "]", std::move(name));
  }
}

std::vector<long> numbered_entries(const std::string& folder) {
  std::vector<long> out;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    long n = 0;
    const std::string_view name = e->d_name;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    if (ec == std::errc() && p == name.data() + name.size()) out.push_back(n);
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

// A process holding some of the port's sockets, with their names in descriptor order.
struct Holder {
  long pid = 0;
  std::vector<std::string> names;
};

std::vector<Holder> holders(const std::map<std::string, std::string, std::less<>>& sockets) {
  std::vector<Holder> out;
  for (long pid : numbered_entries("/proc")) {
    const std::string fd_folder = "/proc/" + std::to_string(pid) + "/fd/";
    Holder h{pid, {}};
    bool listed = false;
    // Processes that cannot be read (another user's, or gone) are passed over, as lsof does.
    for (long fd : numbered_entries(fd_folder)) {
      char target[64];
      const std::string link = fd_folder + std::to_string(fd);
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
      auto it = sockets.find(std::string_view(target, static_cast<std::size_t>(n)));
      if (it == sockets.end()) continue;
      listed = true;
      h.names.push_back(it->second);
    }
    if (listed) out.push_back(std::move(h));
  }
  return out;
}

// A child forked from a holder that has not started a program of its own yet holds its parent's
// sockets only until it does (a browser starting its helper processes here; on macOS they are
// spawned and never hold them). Such copies are waited out for up to two seconds; one that
// stays a copy is named, as lsof names it. A copy seen once is waited for until it lets go too:
// exec clears the copy's flag a moment before it closes the sockets, and a scan in between saw a
// program of its own still holding them.
constexpr int kForkWaits = 100;
constexpr useconds_t kForkWaitMicroseconds = 20'000;

bool forked_copy(const Holder& h, const std::vector<Holder>& all) {
  const macos::proc::Stat stat = macos::proc::stat_of(std::to_string(h.pid));
  if ((stat.flags & macos::proc::kForkedNoExec) == 0) return false;
  return std::any_of(all.begin(), all.end(), [&](const Holder& p) { return p.pid == stat.ppid; });
}

}  // namespace

int main(int argc, char** argv) {
  Query q;
  if (auto bad = read_query(argc, argv, q)) return usage(*bad);

  std::map<std::string, std::string, std::less<>> sockets;
  read_table("/proc/net/tcp", false, q, sockets);
  read_table("/proc/net/tcp6", true, q, sockets);
  if (sockets.empty()) return 1;

  std::vector<Holder> found = holders(sockets);
  std::vector<long> copies;
  const auto waiting_for_a_copy = [&] {
    bool waiting = false;
    for (const Holder& h : found) {
      if (std::find(copies.begin(), copies.end(), h.pid) != copies.end()) {
        waiting = true;
      } else if (forked_copy(h, found)) {
        copies.push_back(h.pid);
        waiting = true;
      }
    }
    return waiting;
  };
  for (int wait = 0; wait < kForkWaits && waiting_for_a_copy(); ++wait) {
    ::usleep(kForkWaitMicroseconds);
    found = holders(sockets);
  }
  std::string out;
  for (const Holder& h : found) {
    out += "p" + std::to_string(h.pid) + "\n";
    if (q.names)
      for (const std::string& name : h.names) out += "n" + name + "\n";
  }
  if (out.empty()) return 1;
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
