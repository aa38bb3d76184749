// Uploads of the viewer's files into a private batch folder, for a page's file chooser or an
// application's native file picker. Checks, stores and answers; the owner delivers the paths
// and enforces the deadline (it runs no timer of its own).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"

namespace corvane_bridge::files {

struct Defaults {
  // How long one request may stay open.
  std::chrono::milliseconds request_lifetime{std::chrono::seconds(600)};
  // Age past which a left-over batch folder is swept by a later request.
  std::chrono::seconds leftover_age{86400};
  // Sum of the declared sizes of one request's files (tests lower it to stay small).
  std::uint64_t max_total = 104857600;
};

// Limits shared with the viewer's page (texts in UTF-16 code units).
inline constexpr std::size_t kMaxAccept = 2000;
inline constexpr std::size_t kMaxName = 240;
inline constexpr std::uint64_t kMaxFileSize = 20971520;
inline constexpr std::size_t kMinChunkText = 4;
inline constexpr std::size_t kMaxChunkText = 32768;
inline constexpr std::size_t kMaxChunk = 24576;
inline constexpr std::uint64_t kMaxSequence = 9007199254740991ULL;

inline constexpr std::string_view kFailed = "附件上传失败或请求已失效，请重新添加文件。";
inline constexpr std::string_view kRefused = "源应用未接收附件，请重新添加文件。";

// What a chooser asks for: both keys required, no other key.
struct Options {
  bool multiple = false;
  std::string accept;
  static base::json::ReadResult<Options> read(const base::json::Value& v);
  base::json::Value to_json() const;
  friend bool operator==(const Options&, const Options&) = default;
};

// An open file descriptor, closed with the object.
class Handle {
 public:
  Handle() = default;
  explicit Handle(int fd) : fd_(fd) {}
  Handle(Handle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Handle& operator=(Handle&& o) noexcept;
  ~Handle();
  int get() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
};

// The file being received.
struct Upload {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::uint64_t written = 0;
  Handle file;
};

// One open request.
struct Pending {
  Options options;
  base::Uuid stream;
  base::Uuid id;
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t sequence = 0;
  std::filesystem::path batch;
  std::vector<std::filesystem::path> files;
  std::uint64_t total = 0;
  std::optional<Upload> upload;
  bool completed = false;
};

struct Begin {
  std::string name;
  std::uint64_t size = 0;
};
struct Chunk {
  std::uint64_t offset = 0;
  std::string data;
};
struct End {};
struct Complete {};
struct Cancel {};
using Action = std::variant<Begin, Chunk, End, Complete, Cancel>;

// The viewer's "file-upload" command: all keys required, no other key.
struct Command {
  std::string type;
  base::Uuid stream;
  base::Uuid id;
  std::uint64_t sequence = 0;
  Action action;
  static base::json::ReadResult<Command> read(const base::json::Value& v);
};

struct Outcome {
  std::vector<base::json::Value> messages;
  // The paths to hand to the waiting chooser or picker (empty: answer it with no files).
  std::optional<std::vector<std::string>> delivery;
};

base::json::Value ack(const base::Uuid& stream, const base::Uuid& id, std::uint64_t sequence,
                      bool ok, std::string_view message);
base::json::Value closed(const Pending& pending);
// Creates one folder (not its parents) and restricts it to 0700.
base::Result<> private_directory(const std::filesystem::path& path);
// A file name the viewer may give: length, characters and the reserved device names.
bool valid_name(std::string_view name);

class FileUploads {
 public:
  explicit FileUploads(std::filesystem::path root, Defaults defaults = {});
  FileUploads(const FileUploads&) = delete;
  FileUploads& operator=(const FileUploads&) = delete;
  FileUploads(FileUploads&& o) noexcept;
  // The replaced instance is dropped: its request is cancelled.
  FileUploads& operator=(FileUploads&& o) noexcept;
  ~FileUploads();

  // Opens a request for the stream, cancelling the one still open: its "closed", then "open".
  base::Result<std::vector<base::json::Value>> request(const base::Uuid& stream,
                                                       const Options& options);
  base::Result<Outcome> control(const base::json::Value& command);
  std::vector<base::json::Value> finish_delivery(const base::Uuid& stream, const base::Uuid& id,
                                                 std::uint64_t sequence, bool delivered);
  std::vector<base::json::Value> cancel();

  const std::optional<Pending>& pending() const { return pending_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  base::Result<> apply(Pending& p, const Action& action, Outcome& out);
  base::Result<> begin(Pending& p, const Begin& b);
  base::Result<> chunk(Pending& p, const Chunk& c);
  base::Result<> end(Pending& p);
  base::Result<> prepare_root();
  base::Result<> sweep();

  std::filesystem::path root_;
  Defaults defaults_;
  std::optional<Pending> pending_;
};

}  // namespace corvane_bridge::files
