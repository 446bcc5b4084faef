/*
 * Chooses a file name from what the user, the server or the address offers, and claims it on disk.
 * Each candidate goes through the same cleaning, and one that cleans to nothing gives way to the
 * next. PickName only decides on a name; ReserveFile cleans it again and creates the file, so it
 * also accepts names that did not come from PickName.
 */
#include "nativedl/naming.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "base/filename.h"
#include "base/files.h"
#include "base/http/media_type.h"
#include "base/text.h"
#include "base/url.h"
#include "base/user_texts.h"
#include "nativedl/control.h"

namespace moxel::nativedl {

namespace {

constexpr size_t kMaxNameBytes = 255;
// ".moxel", room for a ".N" suffix up to ".99999", and the atomic writer's temporary form of
// the control file (".<name>.<12 hex>.tmp").
constexpr size_t kReservedBytes = 6 + 6 + 18;

// One mutex for the whole process, created on first use, so reservations by separate engines are
// serialised too.
std::mutex& NameMutex() {
  static std::mutex mu;
  return mu;
}

std::string Clean(std::string_view name) { return SafeBase(SafeName(name)); }

}  // namespace

std::string SafeName(std::string_view name) {
  std::string text(TrimAscii(name));
  // Backslashes count as separators, so "a\b.mp4" gives "b.mp4".
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = text;
  const size_t slash = rest.find_last_of('/');
  if (slash != std::string_view::npos) rest.remove_prefix(slash + 1);
  std::string out;
  for (char c : rest) {
    // The cast matters: with a signed char, UTF-8 bytes from 0x80 up are negative and would be
    // dropped as control characters.
    if (static_cast<unsigned char>(c) < 32) continue;
    out.push_back(IsReservedInFileName(static_cast<unsigned char>(c)) ? '_' : c);
  }
  // Judged after the cleaning: ".\x01" is "." once its control character is gone.
  const std::string_view name_left = TrimAscii(out);
  if (name_left == "." || name_left == "..") return {};
  return std::string(name_left);
}

std::string DispositionFilename(std::string_view header) {
  const http::MediaType disposition = http::ParseMediaType(header);
  if (std::string extended = disposition.Param("filename*"); !extended.empty()) return extended;
  return disposition.Param("filename");
}

std::string PickName(std::string_view out, std::string_view content_disposition,
                     std::string_view final_url) {
  if (std::string name = Clean(out); !name.empty()) return name;
  if (!content_disposition.empty()) {
    if (std::string name = Clean(DispositionFilename(content_disposition)); !name.empty()) {
      return name;
    }
  }
  if (auto url = ParseUrl(final_url)) {
    std::string_view path = url->path;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.find_last_of('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Decoded after the split and cleaned after the decoding, so an encoded slash cannot add a
    // folder: "a%2Fb" becomes "a/b" and then "b".
    if (std::string name = Clean(PercentDecodeLoose(last)); !name.empty()) return name;
  }
  return "download";
}

// The caller owns the empty file from here on and must delete it if the work fails.
Result<std::string> ReserveFile(const std::string& folder, const std::string& name) {
  std::string clean = Clean(name);
  if (clean.empty()) clean = "download";
  // The extension is kept whole unless it alone is too long.
  std::string stem = clean;
  std::string ext;
  if (const size_t dot = clean.find_last_of('.'); dot != std::string::npos && dot > 0) {
    stem = clean.substr(0, dot);
    ext = clean.substr(dot);
  }
  if (ext.size() > kMaxNameBytes / 2) {
    stem = clean;
    ext.clear();
  }
  // For ".mp4" the stem keeps at most 255 - 30 - 4 = 221 bytes. The extension is at most 127 bytes
  // here, so the subtraction cannot wrap.
  stem = CutUtf8(stem, kMaxNameBytes - kReservedBytes - ext.size());
  const std::filesystem::path dir = std::filesystem::path(folder).lexically_normal();

  std::lock_guard lock(NameMutex());
  for (int n = 0; n < 100000; ++n) {
    const std::string candidate = n == 0 ? stem + ext : fmt::format("{}.{}{}", stem, n, ext);
    const std::filesystem::path joined = (dir / candidate).lexically_normal();
    if (joined.parent_path() != dir) return Fail(fmt::format(texts::kNomeInvalido, candidate));
    const std::string path = joined.string();
    // A control file without its data file still claims the name, so the next number is tried.
    if (::access((path + std::string(kControlSuffix)).c_str(), F_OK) == 0) continue;
    // O_EXCL makes the existence check and the creation one step, which also holds against other
    // processes that do not share the mutex.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    // Only a taken name is worth another number; an error such as a missing folder would repeat
    // for each candidate.
    if (errno == EEXIST) continue;
    return Fail(ErrnoError(fmt::format("open {}", path)));
  }
  return Fail(fmt::format(texts::kNenhumNomeLivre, clean));
}

}  // namespace moxel::nativedl
