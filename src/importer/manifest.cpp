/*
 * Computes SHA-256 digests of files and folder trees. BuildManifest looks at the path's type: a
 * regular file is hashed directly, while a folder is walked, each file hashed into an entry, the
 * entries sorted and their JSON text hashed in turn. HashPath and HashFd do the reading, and the
 * Sha256 class wraps an OpenSSL context for both kinds of digest.
 */
#include "importer/manifest.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/files.h"
#include "importer/manifest_json.h"
#include "importer/walk.h"

namespace moxel::importer {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBuffer = 1 << 20;

// Reads the whole file behind `fd` through SHA-256; `size` gets the bytes read.
Result<std::string> HashFd(int fd, const fs::path& path, int64_t* size) {
  Sha256 hasher;
  std::vector<char> buf(kBuffer);
  int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(fmt::format("read {}", path.string())));
    }
    if (n == 0) break;
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    total += n;
  }
  // Set on success only; hashFile passes null because it has no use for the count.
  if (size != nullptr) *size = total;
  return hasher.HexDigest();
}

Result<std::string> HashPath(const fs::path& path, int flags, int64_t* size) {
  // BuildManifest passes O_NOFOLLOW, so a file swapped for a link after the type check fails to
  // open. hashFile passes 0 and follows links.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return Fail(ErrnoError(fmt::format("open {}", path.string())));
  auto digest = HashFd(fd, path, size);
  ::close(fd);
  return digest;
}

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Two digits a byte, high half first: 0x4B gives 4 and 11, written "4b".
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 0xF];
  }
  return out;
}

}  // namespace

// Keeps the OpenSSL type out of the header.
struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}
// Defined here because unique_ptr needs the complete Impl to delete it.
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view bytes) {
  EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  // A finished context takes no more data until it is initialised again.
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return Hex(md, len);
}

bool SameContent(const Manifest& a, const Manifest& b) {
  // For a folder the digest already covers each path and size, through the entries' text.
  return a.SHA256 == b.SHA256 && a.Files == b.Files && a.TotalBytes == b.TotalBytes;
}

Result<std::string> hashFile(const fs::path& path) { return HashPath(path, 0, nullptr); }

Result<Manifest> BuildManifest(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return Fail(ErrnoError(fmt::format("lstat {}", path.string())));
  if (S_ISLNK(st.st_mode)) return Fail(fmt::format("symlinks are not allowed: {}", path.string()));
  if (S_ISREG(st.st_mode)) {
    Manifest m{.Kind = kRegularFile, .Files = 1};
    // TotalBytes is the number of bytes hashed, not st_size, so size and digest describe the same
    // read.
    auto digest = HashPath(path, O_NOFOLLOW, &m.TotalBytes);
    if (!digest) return Fail(digest.error());
    m.SHA256 = std::move(*digest);
    return m;
  }
  if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("unsupported entry type: {}", path.string()));

  Manifest m{.Kind = kGameDirectory};
  TreeVisitor v;
  // No folder callbacks are set, so empty folders leave no trace in the manifest.
  v.file = [&](const std::string& rel, const struct stat&) -> Status {
    ManifestFile f{.Path = rel};
    auto digest = HashPath(path / rel, O_NOFOLLOW, &f.Size);
    if (!digest) return Fail(digest.error());
    f.SHA256 = std::move(*digest);
    ++m.Files;
    m.TotalBytes += f.Size;
    m.Entries.push_back(std::move(f));
    return {};
  };
  if (auto s = WalkTree(path, v); !s) return Fail(s.error());
  // The walk's order is per folder; the digest wants the whole path's byte order ("a/b" and "a.x").
  std::sort(m.Entries.begin(), m.Entries.end(),
            [](const ManifestFile& a, const ManifestFile& b) { return a.Path < b.Path; });
  // Has to follow the sort: the text lists entries in vector order, and another order would give
  // the same tree another digest.
  Sha256 hasher;
  hasher.Update(EntriesJSON(m.Entries));
  m.SHA256 = hasher.HexDigest();
  return m;
}

}  // namespace moxel::importer
