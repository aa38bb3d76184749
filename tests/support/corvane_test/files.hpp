// Scratch folders and whole-file reads for tests.
#pragma once

#include <filesystem>
#include <string>

namespace corvane_test {

// A fresh folder under the temporary directory (TMPDIR), removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // The path of a name inside the folder, as text.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A whole file as text; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes `text` as the whole file, creating missing folders first.
void write_file(const std::filesystem::path& path, const std::string& text);

// A path's permission bits; 0 when it cannot be examined.
unsigned file_mode(const std::filesystem::path& path);

}  // namespace corvane_test
