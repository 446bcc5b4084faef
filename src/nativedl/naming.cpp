#include "nativedl/naming.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "base/filename.h"
#include "base/files.h"
#include "base/text.h"
#include "base/url.h"
#include "nativedl/control.h"

namespace moxel::nativedl {

namespace {

constexpr size_t kMaxNameBytes = 255;
// ".moxel", room for a ".N" suffix up to ".99999", and the atomic writer's temporary form of
// the control file (".<name>.<12 hex>.tmp").
constexpr size_t kReservedBytes = 6 + 6 + 18;

std::mutex& NameMutex() {
  static std::mutex mu;
  return mu;
}

std::string PercentDecodeLoose(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string Clean(std::string_view name) { return SafeBase(SafeName(name)); }

}  // namespace

std::string SafeName(std::string_view name) {
  std::string text(TrimAscii(name));
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = text;
  const size_t slash = rest.find_last_of('/');
  if (slash != std::string_view::npos) rest.remove_prefix(slash + 1);
  if (rest.empty() || rest == "." || rest == "..") return {};
  std::string out;
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 32) continue;
    out.push_back(IsReservedInFileName(static_cast<unsigned char>(c)) ? '_' : c);
  }
  return std::string(TrimAscii(out));
}

std::string DispositionFilename(std::string_view header) {
  std::string plain;
  std::string extended;
  size_t pos = header.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = header.substr(pos + 1);
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string key(TrimAscii(rest.substr(0, eq)));
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    rest = rest.substr(eq + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::string value;
    size_t consumed = 0;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value.push_back(rest[i]);
      }
      consumed = std::min(i + 1, rest.size());
    } else {
      const size_t semi = rest.find(';');
      value = std::string(TrimAscii(rest.substr(0, semi)));
      consumed = semi == std::string_view::npos ? rest.size() : semi;
    }
    if (key == "filename*") {
      // charset'language'percent-encoded
      const size_t q1 = value.find('\'');
      const size_t q2 = q1 == std::string::npos ? std::string::npos : value.find('\'', q1 + 1);
      if (q2 != std::string::npos) extended = PercentDecodeLoose(value.substr(q2 + 1));
    } else if (key == "filename") {
      plain = value;
    }
    const size_t next = rest.substr(consumed).find(';');
    if (next == std::string_view::npos) break;
    pos = static_cast<size_t>(rest.data() - header.data()) + consumed + next;
  }
  return extended.empty() ? plain : extended;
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
    if (std::string name = Clean(PercentDecodeLoose(last)); !name.empty()) return name;
  }
  return "download";
}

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
  stem = CutUtf8(stem, kMaxNameBytes - kReservedBytes - ext.size());
  const std::filesystem::path dir = std::filesystem::path(folder).lexically_normal();

  std::lock_guard lock(NameMutex());
  for (int n = 0; n < 100000; ++n) {
    const std::string candidate = n == 0 ? stem + ext : fmt::format("{}.{}{}", stem, n, ext);
    const std::filesystem::path joined = (dir / candidate).lexically_normal();
    if (joined.parent_path() != dir) return Fail(fmt::format("nome inválido: {}", candidate));
    const std::string path = joined.string();
    if (::access((path + std::string(kControlSuffix)).c_str(), F_OK) == 0) continue;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno == EEXIST) continue;
    return Fail(ErrnoError(fmt::format("open {}", path)));
  }
  return Fail(fmt::format("nenhum nome livre para {}", clean));
}

}  // namespace moxel::nativedl
