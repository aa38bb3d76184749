#include "corvane_bridge/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "base/base64.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "corvane_bridge/private_access.hpp"
#include "corvane_bridge/tagged.hpp"

namespace corvane_bridge::files {

namespace fs = std::filesystem;
namespace record = base::record;
using base::json::ReadResult;
using base::json::Value;

namespace {

constexpr std::array<std::string_view, 5> kKinds = {"begin", "chunk", "end", "complete", "cancel"};

base::Error os_error(int err) { return base::Error(std::generic_category().message(err)); }
base::Error os_error(const std::error_code& ec) { return base::Error(ec.message()); }

ReadResult<Action> read_action(const Value& v) {
  auto kind = record::read_tag(v, "kind", "internally tagged enum Action", kKinds);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == "begin") {
    Begin b;
    auto r = tagged::variant("struct variant Action::Begin", "kind")
                 .field("name", record::into(b.name, record::read_string))
                 .field("size", record::into(b.size, record::read_integer<std::uint64_t>))
                 .read(v);
    return tagged::wrap<Action>(std::move(r), std::move(b));
  }
  if (*kind == "chunk") {
    Chunk c;
    auto r = tagged::variant("struct variant Action::Chunk", "kind")
                 .field("offset", record::into(c.offset, record::read_integer<std::uint64_t>))
                 .field("data", record::into(c.data, record::read_string))
                 .read(v);
    return tagged::wrap<Action>(std::move(r), std::move(c));
  }
  if (*kind == "end") return Action{End{}};
  if (*kind == "complete") return Action{Complete{}};
  return Action{Cancel{}};
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9, in any ASCII case.
bool reserved_stem(std::string_view name) {
  const std::string stem = base::text::ascii_upper(name.substr(0, name.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

base::Result<> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(os_error(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Handle::~Handle() { close(); }

void Handle::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

ReadResult<Options> Options::read(const Value& v) {
  Options o;
  auto r = record::StructReader("struct Options")
               .field("multiple", record::into(o.multiple, record::read_bool))
               .field("accept", record::into(o.accept, record::read_string))
               .unknown_keys(record::UnknownKeys::Refuse)
               .read(v);
  if (!r) return std::unexpected(r.error());
  return o;
}

Value Options::to_json() const {
  return Value::object({{"accept", accept}, {"multiple", multiple}});
}

ReadResult<Command> Command::read(const Value& v) {
  Command c;
  auto r = record::StructReader("struct Command")
               .field("type", record::into(c.type, record::read_string))
               .field("stream", record::into(c.stream, record::read_uuid))
               .field("id", record::into(c.id, record::read_uuid))
               .field("sequence", record::into(c.sequence, record::read_integer<std::uint64_t>))
               .field("action", record::into(c.action, read_action))
               .unknown_keys(record::UnknownKeys::Refuse)
               .read(v);
  if (!r) return std::unexpected(r.error());
  return c;
}

// Keys in sorted order, the order the viewer's texts are written in.
Value ack(const base::Uuid& stream, const base::Uuid& id, std::uint64_t sequence, bool ok,
          std::string_view message) {
  return Value::object({{"event", "ack"},
                        {"id", id.to_string()},
                        {"message", message},
                        {"ok", ok},
                        {"sequence", sequence},
                        {"stream", stream.to_string()},
                        {"type", "file-upload"}});
}

Value closed(const Pending& pending) {
  return Value::object({{"event", "closed"},
                        {"id", pending.id.to_string()},
                        {"stream", pending.stream.to_string()},
                        {"type", "file-upload"}});
}

base::Result<> private_directory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return base::fail(os_error(errno));
  return private_access::restrict(path, true);
}

bool valid_name(std::string_view name) {
  if (!base::text::is_valid_utf8(name)) return false;
  const std::size_t units = base::text::utf16_length(name);
  if (units < 1 || units > kMaxName) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20) return false;
    if (std::string_view("\\/:*?\"<>|").find(ch) != std::string_view::npos) return false;
  }
  return !reserved_stem(name);
}

FileUploads::FileUploads(fs::path root, Defaults defaults)
    : root_(std::move(root)), defaults_(defaults) {}

FileUploads::FileUploads(FileUploads&& o) noexcept
    : root_(std::move(o.root_)), defaults_(o.defaults_), pending_(std::exchange(o.pending_, {})) {}

FileUploads& FileUploads::operator=(FileUploads&& o) noexcept {
  if (this != &o) {
    cancel();
    root_ = std::move(o.root_);
    defaults_ = o.defaults_;
    pending_ = std::exchange(o.pending_, {});
  }
  return *this;
}

FileUploads::~FileUploads() { cancel(); }

base::Result<std::vector<Value>> FileUploads::request(const base::Uuid& stream,
                                                      const Options& options) {
  if (base::text::utf16_length(options.accept) > kMaxAccept)
    return base::fail("invalid file options");
  std::vector<Value> messages = cancel();
  BASE_TRY(prepare_root());
  BASE_TRY(sweep());
  const fs::path batch = root_ / ("batch-" + base::Uuid::new_v4().to_string());
  BASE_TRY(private_directory(batch));
  Pending p;
  p.options = options;
  p.stream = stream;
  p.id = base::Uuid::new_v4();
  p.deadline = std::chrono::steady_clock::now() + defaults_.request_lifetime;
  p.batch = batch;
  messages.push_back(Value::object({{"event", "open"},
                                    {"id", p.id.to_string()},
                                    {"options", options.to_json()},
                                    {"stream", stream.to_string()},
                                    {"type", "file-upload"}}));
  pending_ = std::move(p);
  return messages;
}

base::Result<> FileUploads::prepare_root() {
  std::error_code ec;
  (void)fs::status(root_, ec);
  if (ec) {
    ec.clear();
    fs::create_directories(root_, ec);
    if (ec) return base::fail(os_error(ec));
  }
  const fs::file_status link = fs::symlink_status(root_, ec);
  if (ec) return base::fail(os_error(ec));
  if (fs::is_symlink(link)) return base::fail("附件目录不能是链接。");
  BASE_TRY(private_access::restrict(root_, true));
  fs::path canonical = fs::canonical(root_, ec);
  if (ec) return base::fail(os_error(ec));
  root_ = std::move(canonical);
  return {};
}

base::Result<> FileUploads::sweep() {
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec) return base::fail(os_error(ec));
  const auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::fail(os_error(ec));
    const std::string name = base::text::utf8_lossy(it->path().filename().native());
    if (!name.starts_with("batch-") || !base::Uuid::parse(name.substr(6))) continue;
    const fs::file_status st = fs::symlink_status(it->path(), ec);
    if (ec) return base::fail(os_error(ec));
    if (!fs::is_directory(st)) continue;
    const auto modified = fs::last_write_time(it->path(), ec);
    if (ec) return base::fail(os_error(ec));
    // Exactly the limit is kept; a time in the future is never old.
    if (modified < now && now - modified > defaults_.leftover_age) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
  if (ec) return base::fail(os_error(ec));
  return {};
}

base::Result<Outcome> FileUploads::control(const Value& value) {
  auto command = Command::read(value);
  if (!command) return base::fail(command.error().error(false));
  const Command& c = *command;
  if (c.type != "file-upload" || c.sequence < 1 || c.sequence > kMaxSequence)
    return base::fail("invalid file command");

  Outcome out;
  if (!pending_ || pending_->stream != c.stream || pending_->id != c.id) {
    out.messages.push_back(ack(c.stream, c.id, c.sequence, false, kFailed));
    return out;
  }
  Pending& p = *pending_;
  base::Result<> done;
  if (std::chrono::steady_clock::now() >= p.deadline || p.completed ||
      c.sequence != p.sequence + 1) {
    done = base::fail("out of order");
  } else {
    p.sequence = c.sequence;
    done = apply(p, c.action, out);
  }
  if (!done) {
    out.messages = cancel();
    out.delivery = std::vector<std::string>{};
    out.messages.push_back(ack(c.stream, c.id, c.sequence, false, kFailed));
    return out;
  }
  // A completed request is acknowledged once the application took its files.
  if (!std::holds_alternative<Complete>(c.action))
    out.messages.push_back(ack(c.stream, c.id, c.sequence, true, ""));
  return out;
}

base::Result<> FileUploads::apply(Pending& p, const Action& action, Outcome& out) {
  if (const auto* b = std::get_if<Begin>(&action)) return begin(p, *b);
  if (const auto* c = std::get_if<Chunk>(&action)) return chunk(p, *c);
  if (std::holds_alternative<End>(action)) return end(p);
  if (std::holds_alternative<Complete>(action)) {
    if (p.upload || p.files.empty()) return base::fail("nothing to complete");
    p.completed = true;
    std::vector<std::string> paths;
    for (const auto& f : p.files) paths.push_back(f.string());
    out.delivery = std::move(paths);
    return {};
  }
  // "cancel": its "closed" comes first, the "ack" follows.
  out.messages = cancel();
  out.delivery = std::vector<std::string>{};
  return {};
}

base::Result<> FileUploads::begin(Pending& p, const Begin& b) {
  if (!valid_name(b.name)) return base::fail("invalid file name");
  const std::size_t max_files = p.options.multiple ? 10 : 1;
  if (b.size > kMaxFileSize || p.upload || p.files.size() >= max_files ||
      p.total + b.size > defaults_.max_total)
    return base::fail("file refused");
  const fs::path folder = p.batch / std::to_string(p.files.size());
  BASE_TRY(private_directory(folder));
  const fs::path path = folder / b.name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(os_error(errno));
  Handle file(fd);
  BASE_TRY(private_access::restrict(path, false));
  p.upload = Upload{.path = path, .size = b.size, .written = 0, .file = std::move(file)};
  return {};
}

base::Result<> FileUploads::chunk(Pending& p, const Chunk& c) {
  if (c.data.size() < kMinChunkText || c.data.size() > kMaxChunkText || !p.upload)
    return base::fail("chunk refused");
  // The decoder takes only the canonical encoding (padding, no stray bits, standard
  // alphabet), so re-encoding what it returns gives back the text received.
  auto data = base::base64::decode(c.data);
  if (!data) return base::fail(data.error());
  Upload& u = *p.upload;
  if (data->empty() || data->size() > kMaxChunk || c.offset != u.written ||
      u.written + data->size() > u.size)
    return base::fail("chunk refused");
  BASE_TRY(write_all(u.file.get(), data->data(), data->size()));
  u.written += data->size();
  return {};
}

base::Result<> FileUploads::end(Pending& p) {
  if (!p.upload || p.upload->written != p.upload->size) return base::fail("file incomplete");
  if (::fsync(p.upload->file.get()) != 0) return base::fail(os_error(errno));
  p.files.push_back(p.upload->path);
  p.total += p.upload->size;
  p.upload.reset();
  return {};
}

std::vector<Value> FileUploads::finish_delivery(const base::Uuid& stream, const base::Uuid& id,
                                                std::uint64_t sequence, bool delivered) {
  if (!pending_ || !pending_->completed || pending_->stream != stream || pending_->id != id ||
      pending_->sequence != sequence)
    return {};
  if (!delivered) {
    std::vector<Value> messages = cancel();
    messages.push_back(ack(stream, id, sequence, false, kRefused));
    return messages;
  }
  // The application now owns the files; a later request's sweep removes them.
  std::vector<Value> messages{closed(*pending_)};
  pending_.reset();
  messages.push_back(ack(stream, id, sequence, true, ""));
  return messages;
}

std::vector<Value> FileUploads::cancel() {
  if (!pending_) return {};
  Pending p = std::move(*pending_);
  pending_.reset();
  p.upload.reset();
  std::error_code ignored;
  fs::remove_all(p.batch, ignored);
  return {closed(p)};
}

}  // namespace corvane_bridge::files
