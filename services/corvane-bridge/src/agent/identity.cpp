#include "corvane_bridge/identity.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/private_file.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "corvane_bridge/private_access.hpp"

namespace corvane_bridge::identity {

namespace {

namespace fs = std::filesystem;
namespace record = base::record;

constexpr std::string_view kRestrictFailed = "无法限制身份文件权限";
constexpr std::string_view kInvalidContent = "设备身份内容无效";
// Stored when the host name gives nothing a reader would accept as a name.
constexpr std::string_view kFallbackName = "Corvane";

base::Error system_error(int error) { return base::Error(std::system_category().message(error)); }

// Closes the descriptor unless released; every failure after the lock file is open closes it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool valid_secret(std::string_view secret) {
  if (secret.size() != 64) return false;
  for (char c : secret)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool valid_name(std::string_view name) {
  return !base::text::is_blank(name) && base::text::utf16_length(name) <= 100;
}

enum class ReadOutcome { Read, Missing, Failed };

ReadOutcome read_file(const fs::path& path, std::string& out, int& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return error == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
  }
  Fd guard(fd);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return ReadOutcome::Read;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return ReadOutcome::Failed;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

base::Result<std::string> host_name() {
  std::vector<char> buffer(1024, '\0');
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return base::fail(system_error(errno));
  return std::string(buffer.data());
}

// Replaces device.json whole: a crash leaves the old identity or the new one.
base::Result<> write_identity(const fs::path& folder, const Identity& identity) {
  if (auto r = base::private_file::write(folder / "device.json", to_json(identity)); !r)
    return base::fail(system_error(r.error().value()));
  return {};
}

base::Result<Identity> new_identity(const fs::path& folder, std::string_view origin) {
  const std::string raw = BASE_TRY(host_name());
  const std::string decoded = base::text::utf8_lossy(raw);
  std::string name(base::text::cut_scalars(decoded, 50));
  if (!valid_name(name)) name = kFallbackName;
  Identity identity{base::Uuid::new_v4(), BASE_TRY(random_hex(32)), std::string(origin),
                    std::move(name)};
  BASE_TRY(write_identity(folder, identity));
  return identity;
}

}  // namespace

std::string to_json(const Identity& identity) {
  return base::json::write_compact(base::json::Value::object({{"id", identity.id.to_string()},
                                                              {"secret", identity.secret},
                                                              {"server", identity.server},
                                                              {"name", identity.name}}));
}

base::json::ReadResult<Identity> read(const base::json::Value& value) {
  Identity out;
  auto read_uuid = [](const base::json::Value& v) -> base::json::ReadResult<base::Uuid> {
    auto text = record::read_string(v);
    if (!text) return std::unexpected(text.error());
    auto id = base::Uuid::parse(*text);
    if (!id) return std::unexpected(record::error_at(v, id.error().text()));
    return *id;
  };
  auto r = record::StructReader("struct Identity")
               .field("id", record::into(out.id, read_uuid))
               .field("secret", record::into(out.secret, record::read_string))
               .field("server", record::into(out.server, record::read_string))
               .field("name", record::into(out.name, record::read_string))
               .read(value);
  if (!r) return std::unexpected(r.error());
  return out;
}

std::string describe(const Identity& identity) {
  return "Identity { id: " + identity.id.to_string() + ", server: " + identity.server +
         ", name: " + identity.name + " }";
}

std::ostream& operator<<(std::ostream& out, const Identity& identity) {
  return out << describe(identity);
}

base::Result<DeviceIdentity> DeviceIdentity::open(const fs::path& folder,
                                                  std::string_view expected_origin) {
  // 1-2: the identity folder, private.
  const fs::path directory = folder / "identity";
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return base::fail("无法创建设备身份目录", base::Error(ec.message()));
  if (auto r = private_access::restrict(directory, true); !r) return base::fail(r.error());

  // 3-4: the lock file, held exclusively for as long as the value lives. flock locks belong to
  // the open file, so a second open in this same process is refused as well.
  const fs::path lock_path = directory / "running.lock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd < 0) return base::fail(system_error(errno));
  Fd lock(lock_fd);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
    return base::fail("该目录的 Bridge 已在运行或无法取得独占锁");

  // 5: an existing device.json is made private again.
  const fs::path device = directory / "device.json";
  struct stat st {};
  if (::lstat(device.c_str(), &st) == 0) {
    if (auto r = private_access::restrict(device, false); !r) return base::fail(r.error());
  } else if (errno != ENOENT) {
    return base::fail(system_error(errno));
  }

  // 6: read it, or make a new identity when there is none.
  std::string text;
  int error = 0;
  switch (read_file(device, text, error)) {
    case ReadOutcome::Missing: {
      Identity identity = BASE_TRY(new_identity(directory, expected_origin));
      return DeviceIdentity(std::move(identity), lock.release());
    }
    case ReadOutcome::Failed:
      return base::fail("无法读取设备身份", system_error(error));
    case ReadOutcome::Read:
      break;
  }
  auto identity = base::record::from_text<Identity>(text, read, true);
  if (!identity) return base::fail("设备身份文件损坏，请保留文件并检查配置");
  if (identity->server != expected_origin)
    return base::fail("该数据目录已绑定其他 CV 地址，请用 --data-dir 指定独立目录");
  if (!valid_secret(identity->secret)) return base::fail(std::string(kInvalidContent));
  if (!valid_name(identity->name)) return base::fail(std::string(kInvalidContent));
  return DeviceIdentity(std::move(*identity), lock.release());
}

DeviceIdentity::DeviceIdentity(DeviceIdentity&& other) noexcept
    : identity_(std::move(other.identity_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

DeviceIdentity& DeviceIdentity::operator=(DeviceIdentity&& other) noexcept {
  if (this != &other) {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    identity_ = std::move(other.identity_);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

DeviceIdentity::~DeviceIdentity() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

base::Result<std::string> random_hex(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  if (!base::crypto::fill_random(bytes)) return base::fail("系统随机数不可用");
  return base::text::hex_lower(bytes.data(), bytes.size());
}

}  // namespace corvane_bridge::identity
