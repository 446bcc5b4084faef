// Public MEGA links: every link form the service has used, its command API, and the shared
// folders it lists. A file link (or a file inside a shared folder) becomes a Spec whose download
// the engine decrypts while writing; a folder link becomes a WebDir of every file in its tree.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "resolver/guard.h"
#include "resolver/link_resolver.h"
#include "resolver/spec.h"
#include "resolver/webdir.h"

namespace moxel::resolver {

inline constexpr std::string_view kMegaApiBase = "https://g.api.mega.co.nz";
inline constexpr std::string_view kMegaWebHost = "mega.nz";

// One pasted link taken apart. `key` stays in the service's encoded form.
struct MegaLink {
  bool folder = false;
  std::string handle;      // of the file, or of the shared folder
  std::string key;         // 32-byte file key or 16-byte folder key, encoded
  std::string file_sub;    // a file inside the shared folder
  std::string folder_sub;  // a folder inside the shared folder
};

// Every link form: "file/H#K", "embed/H#K", "#!H!K", "folder/H#K[/file/F][/folder/S]" and
// "#F!H!K[!S]". A link that does not parse returns the URL error unchanged; `web_host` goes
// into the "não reconhecido" text.
Result<MegaLink> parseMegaLink(std::string_view link, std::string_view web_host = kMegaWebHost);

struct MegaOptions {
  // The command API, without a trailing "/"; requests go to "<api_base>/cs".
  std::string api_base = std::string(kMegaApiBase);
  // The web host listed items' links name.
  std::string web_host = std::string(kMegaWebHost);
  AddressGuard guard;
  // Longer answers are cut here and then fail as unexpected.
  int64_t max_reply = int64_t{64} << 20;
  // When listed folders were stored, for their 10-minute life; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// One node of a shared folder as the API lists it, and once opened, its key and name.
struct MegaNode {
  std::string handle;  // "h"
  std::string parent;  // "p"
  int64_t type = -1;   // "t": 0 file, 1 folder
  std::string attrs;   // "a"
  std::string keys;    // "k": "owner:key" pairs joined by "/"
  int64_t size = 0;    // "s"
  std::vector<uint8_t> key;
  std::string name;
};

// The folder cache and the request sequence live here, so the program keeps one Mega for the
// whole process and each test builds its own. Every member is safe from any number of threads.
class Mega {
 public:
  explicit Mega(MegaOptions options = {});
  Mega(const Mega&) = delete;
  Mega& operator=(const Mega&) = delete;

  // A Spec of kind "mega" for a file link or a folder link naming one of its files.
  Result<Spec> resolveMega(const Context& ctx, const std::string& link);
  // Every file below the shared folder (or the sub-folder the link names).
  Result<WebDir> listMega(const Context& ctx, const std::string& link);

  const std::string& WebHost() const { return options_.web_host; }

 private:
  struct Cached {
    std::chrono::steady_clock::time_point at;
    std::vector<MegaNode> nodes;
  };
  using Reader = std::function<Status(const Json& first)>;

  Status megaCall(const Context& ctx, const std::string& folder_handle, const Json& command,
                  const Reader& read);
  Result<std::vector<MegaNode>> megaFolderNodes(const Context& ctx, const MegaLink& link);
  Result<Spec> resolveMegaFolderFile(const Context& ctx, const std::string& link,
                                     const MegaLink& parsed);
  std::chrono::steady_clock::time_point Now() const;

  MegaOptions options_;
  std::atomic<uint64_t> sequence_{0};
  std::mutex mu_;
  std::map<std::string, Cached> cache_;  // guarded by mu_
};

// The one Mega of the shipped program, shared by the link resolver and the folder lister.
std::shared_ptr<Mega> ShippedMega();

// The file-host slot of LinkResolverOptions with MEGA filled in: "mega" links go to
// `mega->resolveMega`, every other file-host kind fails with "site não suportado: <kind>".
KindResolver MegaHostSlot(std::shared_ptr<Mega> mega);

}  // namespace moxel::resolver
