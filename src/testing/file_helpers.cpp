/*
 * Small file operations for checks in tests. The lookups report trouble as -1 or an empty result,
 * which the caller has to compare for.
 */
#include "testing/file_helpers.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace moxel::testing {

int FileMode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // Drops the file type but keeps setuid, setgid and sticky bits: 0100600 becomes 0600.
  return static_cast<int>(st.st_mode & 07777);
}

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteBytes(const std::filesystem::path& path, const std::string& bytes, mode_t mode) {
  {
    // The scope closes and flushes the stream before the mode is set. The chmod is needed because
    // the umask affects a new file's mode and an existing file keeps its old one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ::chmod(path.c_str(), mode);
}

int64_t MtimeNs(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // For example, 2 s and 5 ns give 2'000'000'005.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::filesystem::path FindFile(const std::filesystem::path& dir, const std::string& name) {
  std::error_code ec;
  // A folder that cannot be opened ends the loop at once, giving an empty path.
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file() && it->path().filename() == name) return it->path();
  }
  return {};
}

std::vector<std::string> FilesHolding(const std::filesystem::path& dir, const std::string& needle) {
  std::vector<std::string> found;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    if (ReadBytes(it->path()).find(needle) != std::string::npos) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

}  // namespace moxel::testing
