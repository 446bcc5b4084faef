// Web servers' generated index pages (nginx autoindex, Apache and the like), recognised and
// crawled breadth first into a flat WebDir of file addresses.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "resolver/endpoints.h"
#include "resolver/guard.h"
#include "resolver/webdir.h"

namespace moxel::resolver {

// One fetched index page.
struct IndexPage {
  std::string body;
  // The address after redirects.
  std::string final_url;
  // The body was cut at the page cap.
  bool truncated = false;
};

// Safe from any number of threads at once: every listing makes its own client.
class WebDirLister {
 public:
  explicit WebDirLister(AddressGuard guard, WalkLimits limits = {});

  // The files of an index tree, down to `limits.web_depth` levels below the link's folder.
  // Fails with kNotWebDir when the first page is not an HTML index, with "pasta respondeu %d"
  // when it answers 400 or more. Sub-pages that fail are recorded in Skipped; when `ctx` ends,
  // the context's error (kind kept) carries the listing so far as payload (As<WebDir>).
  Result<WebDir> ListWebDir(const Context& ctx, const std::string& link) const;

  // One page through `client`: "pasta respondeu %d" for a status of 400 or more, kNotWebDir
  // for a media type other than text/html (none is fine), the body cut at 8 MiB.
  Result<IndexPage> fetchIndex(const Context& ctx, const http::Client& client,
                               const std::string& address) const;

 private:
  // A guarded client whose redirects, once `root` is known, must stay inside it.
  http::Client newWebDirClient(std::shared_ptr<const std::string> root) const;

  AddressGuard guard_;
  WalkLimits limits_;
};

// Whether a page is a directory index: one of six markers, case ignored.
bool LooksLikeIndex(std::string_view body);
// The link targets of a page in order, duplicates kept; values holding "#", empty ones,
// column-sorting ("?…"), "javascript:" and "mailto:" links are left out.
std::vector<std::string> hrefs(std::string_view body);
// Whether a name has a file's extension: 1 to 8 characters with the dot, not a page or script.
bool looksLikeFile(std::string_view name);
// The distinct file names linked from one page, in order of first appearance.
std::vector<std::string> WebDirFiles(std::string_view body);
// The display name of the folder an address points at; the host (without port) for the root.
std::string dirName(std::string_view address);

}  // namespace moxel::resolver
