// Windows-style file shares on the local network: how their addresses are read and written,
// what a listed share folder looks like, and the layer that talks to the servers. The queue and
// the HTTP layer hold a Layer, so tests and builds without a share client can supply their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/user_texts.h"

namespace moxel::smbfs {

// The failures callers tell apart. Each comes back unwrapped with exactly this text, except
// kAddressRefused, whose text is "endereço não permitido: " and the cause.
inline constexpr ErrorKind kAuthRequired{"smb auth required"};
inline constexpr ErrorKind kNotFound{"smb not found"};
inline constexpr ErrorKind kChooseShare{"smb choose share"};
inline constexpr ErrorKind kAddressRefused{"smb address refused"};
inline constexpr ErrorKind kBadAddress{"smb bad address"};
inline constexpr ErrorKind kWriteRefused{"smb write refused"};
inline constexpr std::string_view kAuthRequiredText = texts::kCompartilhamentoPedeLogin;
inline constexpr std::string_view kNotFoundText = texts::kPastaOuArquivoNaoEncontrado;
inline constexpr std::string_view kChooseShareText = texts::kEscolhaCompartilhamento;
inline constexpr std::string_view kBadAddressText = texts::kSmbEnderecoInvalido;
inline constexpr std::string_view kWriteRefusedText = texts::kCompartilhadaNaoGrava;

// A parsed share address.
struct Target {
  std::string Host;  // an IPv6 address without brackets
  std::string Port = "445";
  std::string Share;  // first path segment
  std::string Path;   // the rest, without outer slashes
  std::string User;   // without the domain
  std::string Pass;
  std::string Domain;  // the part of the user before ";" or "\", when present

  // The canonical "smb://" address: no password, no domain, the port only when not 445.
  std::string URL() const;
};

// True when the trimmed text starts with "smb://" in any case.
bool IsSMB(std::string_view text);
// IsSMB, or the trimmed text starts with two backslashes (a UNC path).
bool LooksSMB(std::string_view text);
// An smb:// address or UNC path (trimmed first); anything else fails with kBadAddress.
Result<Target> Parse(std::string_view address);
// The canonical address with any password dropped and saved nowhere: for addresses found in
// documents from elsewhere, which must not change the saved logins.
Result<std::string> StripPassword(std::string_view address);

// One listed file.
struct Item {
  std::string URL;  // its own SMB address, usable as a download link
  std::string Name;
  // The folders holding the file, outermost first, beginning with the listed folder's or
  // share's own name.
  std::vector<std::string> Path;
  int64_t Size = 0;
};

// A listed share folder, or the single file the address names.
struct Dir {
  std::string Name;
  std::vector<Item> Items;
  bool Truncated = false;
  std::optional<Item> File;
};

// One remote file open for reading. It owns its connection, which Close (or destruction) ends.
// Used by one thread at a time.
class File {
 public:
  virtual ~File() = default;
  // Reads from the current position; 0 at the end of the file. Fails with the context's error
  // once it has ended.
  virtual Result<size_t> Read(const Context& ctx, std::span<uint8_t> buffer) = 0;
  // As lseek: SEEK_SET, SEEK_CUR or SEEK_END; the new position.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  // The file's name on the share.
  virtual const std::string& Name() const = 0;
  virtual int64_t Size() const = 0;
  virtual Status Close() = 0;
};

// Whether the remote and the local file (an open descriptor) hold the same bytes in
// [offset, offset + length): both read in blocks of 1 MiB, stopping at the first difference, the
// context checked before each block. A remote file shorter than the range differs; read failures
// are returned.
Result<bool> SameBytes(const Context& ctx, File& remote, int local_fd, int64_t offset,
                       int64_t length);

// Bytes done and total bytes of an upload.
using UploadProgress = std::function<void(int64_t done, int64_t total)>;

// Any number of calls may run at once.
class Layer {
 public:
  virtual ~Layer() = default;
  // The canonical, password-free address of an smb:// address or UNC path. A password in it is
  // saved as the host's credential first.
  virtual Result<std::string> Normalize(std::string_view address) = 0;
  // The folder (or file) the address names.
  virtual Result<Dir> List(const Context& ctx, const std::string& address) = 0;
  // The server's visible share names (hidden ones, ending in "$", left out), sorted.
  virtual Result<std::vector<std::string>> Shares(const Context& ctx,
                                                  const std::string& address) = 0;
  // The file the address names, open for reading.
  virtual Result<std::unique_ptr<File>> Open(const Context& ctx, const std::string& address) = 0;
  // Proves that the folder can be written, creating it when missing; kWriteRefused when not.
  virtual Status TestWrite(const Context& ctx, const std::string& address) = 0;
  // Copies `local` into the folder `address` as `place` (a relative name), resuming a partial
  // copy and never replacing a different file; the address of the file as it stands on the share.
  virtual Result<std::string> Upload(const Context& ctx, const std::string& address,
                                     const std::string& place, const std::filesystem::path& local,
                                     UploadProgress progress) = 0;
  // Stores the host's credential; an empty user forgets it.
  virtual Status SaveCredential(const std::string& host, const std::string& user,
                                const std::string& password, const std::string& domain) = 0;
};

// The stand-in for builds and tests without a share client. Normalize parses and rewrites the
// address, dropping a password instead of saving it; every other call fails with
// "SMB ainda não disponível nesta versão".
std::shared_ptr<Layer> AbsentLayer();

}  // namespace moxel::smbfs
