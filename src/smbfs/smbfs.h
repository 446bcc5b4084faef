// Windows-style file shares on the local network: how their addresses are read and written,
// what a listed share folder looks like, and the layer that talks to the servers. The queue and
// the HTTP layer hold a Layer, so tests and builds without a share client can supply their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace moxel::smbfs {

// The failures callers tell apart. Each comes back unwrapped with exactly this text, except
// kAddressRefused, whose text is "endereço não permitido: " and the cause.
inline constexpr ErrorKind kAuthRequired{"smb auth required"};
inline constexpr ErrorKind kNotFound{"smb not found"};
inline constexpr ErrorKind kChooseShare{"smb choose share"};
inline constexpr ErrorKind kAddressRefused{"smb address refused"};
inline constexpr ErrorKind kBadAddress{"smb bad address"};
inline constexpr std::string_view kAuthRequiredText = "o compartilhamento pede usuário e senha";
inline constexpr std::string_view kNotFoundText = "pasta ou arquivo não encontrado";
inline constexpr std::string_view kChooseShareText = "escolha um compartilhamento";
inline constexpr std::string_view kBadAddressText =
    "endereço SMB inválido. Exemplo: smb://192.168.0.10/Jogos";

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

// Any number of calls may run at once.
class Layer {
 public:
  virtual ~Layer() = default;
  // The canonical, password-free address of an smb:// address or UNC path.
  virtual Result<std::string> Normalize(std::string_view address) = 0;
  // The folder (or file) the address names.
  virtual Result<Dir> List(const Context& ctx, const std::string& address) = 0;
};

// Normalize parses and rewrites the address; a password in it is dropped, not saved. List fails
// with "SMB ainda não disponível nesta versão": this build has no share client.
std::shared_ptr<Layer> ShippedLayer();

}  // namespace moxel::smbfs
