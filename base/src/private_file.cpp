#include "base/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace base::private_file {

namespace {

std::unexpected<std::error_code> os_error(int err) {
  return std::unexpected(std::error_code(err, std::system_category()));
}

}  // namespace

Outcome create_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    struct stat st {};
    if (::stat(partial.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
      continue;
    }
    if (::mkdir(partial.c_str(), 0700) != 0) {
      if (errno != EEXIST) return os_error(errno);
      continue;
    }
    // The umask may have narrowed it further; never widen beyond 0700.
    ::chmod(partial.c_str(), 0700);
  }
  return {};
}

Outcome restrict(const std::filesystem::path& path, bool folder) {
  const mode_t mode = folder ? 0700 : 0600;
  // O_NOFOLLOW makes a link fail with ELOOP; O_NONBLOCK keeps a planted FIFO from blocking.
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (folder) flags |= O_DIRECTORY;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno != EACCES) return os_error(errno);
    // Unreadable by its owner: change the mode by name, still without following a link.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return os_error(errno);
    if (S_ISLNK(st.st_mode)) return os_error(ELOOP);
    if (folder != S_ISDIR(st.st_mode)) return os_error(folder ? ENOTDIR : EISDIR);
    if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
    return {};
  }
  const int rc = ::fchmod(fd, mode);
  const int error = errno;
  ::close(fd);
  if (rc != 0) return os_error(error);
  return {};
}

Outcome write(const std::filesystem::path& path, std::string_view text) {
  if (auto r = create_dirs(path.parent_path()); !r) return r;
  return replace(path, text, 0600);
}

Outcome replace(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  const std::filesystem::path dir =
      path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp creates the file exclusively with mode 0600: a planted link is never followed.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  auto discard = [&](int err, bool open) {
    if (open) ::close(fd);
    ::unlink(tmpl.c_str());
    return os_error(err);
  };
  if (::fchmod(fd, mode) != 0) return discard(errno, true);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard(errno, true);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return discard(errno, true);
  if (::close(fd) != 0) return discard(errno, false);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return discard(errno, false);
  // The rename itself survives a crash once the folder is synced.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace base::private_file
