// Internet Archive item pages: the one file of an item that best fits the download's category.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "resolver/endpoints.h"
#include "resolver/spec.h"

namespace moxel::resolver {

// One file of an item's metadata.
struct ArchiveFile {
  std::string Name;
  std::string Format;
  // Bytes; 0 when missing or unreadable.
  int64_t Size = 0;
};

// A file that survived the filters.
struct ArchiveCandidate {
  std::string Name;
  int64_t Size = 0;
  bool ROM = false;
};

// Safe from any number of threads at once. Sends no cookie and keeps none.
class ArchiveResolver {
 public:
  explicit ArchiveResolver(ServiceEndpoints ep = {});

  // The item's best file for the category ("" for none) as an "http" Spec whose DirectURL is on
  // `archive_base`, whatever host the link named.
  Result<Spec> ResolveArchiveDetailsForCategory(const Context& ctx, const std::string& link,
                                                const std::string& category) const;

 private:
  ServiceEndpoints ep_;
  // One for the process: the environment's proxy, 15 s, no address check (its host is fixed).
  http::Client client_;
};

// The identifier after "/details/" (found case-insensitively), cut at "/", "?" and "#", as
// written; "" when there is none.
std::string extractArchiveIdentifier(std::string_view link);
// Files worth downloading for the category, ROM images first, then larger first.
std::vector<ArchiveCandidate> chooseArchiveFiles(const std::vector<ArchiveFile>& files,
                                                 std::string_view category);
// Metadata, thumbnails, checksums, torrents and names starting with "_" or ".".
bool shouldSkipArchiveFile(std::string_view name);
bool isROMFile(std::string_view name);

// The process's one ArchiveResolver, with the default endpoints.
std::shared_ptr<ArchiveResolver> ShippedArchive();

}  // namespace moxel::resolver
