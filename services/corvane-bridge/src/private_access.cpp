#include "private_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace corvane_bridge::private_access {

namespace {

base::Result<> refused(int error) {
  return base::fail("无法限制身份文件权限", base::Error(std::system_category().message(error)));
}

}  // namespace

base::Result<> restrict(const std::filesystem::path& path, bool folder) {
  const mode_t mode = folder ? 0700 : 0600;
  // O_NOFOLLOW makes a link fail with ELOOP; O_NONBLOCK keeps a planted FIFO from blocking.
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (folder) flags |= O_DIRECTORY;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno != EACCES) return refused(errno);
    // Unreadable by its owner: change the mode by name, still without following a link.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return refused(errno);
    if (S_ISLNK(st.st_mode)) return refused(ELOOP);
    if (folder != S_ISDIR(st.st_mode)) return refused(folder ? ENOTDIR : EISDIR);
    if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) return refused(errno);
    return {};
  }
  const int rc = ::fchmod(fd, mode);
  const int error = errno;
  ::close(fd);
  if (rc != 0) return refused(error);
  return {};
}

}  // namespace corvane_bridge::private_access
