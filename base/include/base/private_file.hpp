// Files only their owner may read: secrets, credentials and identities; and the one way any file
// is replaced whole.
//
// write() replaces a file whole: the text goes to a fresh temporary file (mode 0600, created
// exclusively, so no link is followed) in the same folder, is synced, and is renamed over the
// target; a crash leaves the old file or the new one, never half of one, and no temporary file
// is left behind on failure. Errors are the system's error codes, so each program words them.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace base::private_file {

using Outcome = std::expected<void, std::error_code>;

// Creates every missing folder of `dir` with mode 0700; existing folders are left as they are.
Outcome create_dirs(const std::filesystem::path& dir);

// Sets mode 0700 on a folder or 0600 on a file. A symbolic link is refused (ELOOP) rather than
// followed, and so is a file where a folder is expected (ENOTDIR).
Outcome restrict(const std::filesystem::path& path, bool folder);

// Writes `text` as the whole of `path`, creating missing folders (0700) first.
Outcome write(const std::filesystem::path& path, std::string_view text);

// The same replacement for a file others may read (settings, desktop entries): the new file gets
// exactly `mode`, and the folder must exist already.
Outcome replace(const std::filesystem::path& path, std::string_view text, mode_t mode);

}  // namespace base::private_file
