// Dropbox share links, turned into their direct-download form and checked with one HEAD.
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/http/media_type.h"
#include "base/unicode.h"
#include "base/url.h"
#include "base/user_texts.h"
#include "resolver/filehosts.h"
#include "resolver/host_common.h"
#include "resolver/link_resolver.h"

namespace moxel::resolver {

// Rebuilds the link on the configured download base from its path and a filtered query. For
// rlkey=abc&st=x&dl=0 the loop keeps rlkey=abc and drops the rest, then dl=1 is added.
Result<std::string> FileHosts::dropboxDownloadURL(std::string_view link) const {
  auto url = ParseUrl(TrimSpace(link));
  if (!url) return std::unexpected(url.error());
  const std::string& path = url->path;
  if (!path.starts_with("/s/") && !path.starts_with("/scl/fi/") && !path.starts_with("/scl/fo/") &&
      !path.starts_with("/sh/")) {
    return Fail(fmt::format(
        "dropbox: use o link de compartilhamento do arquivo ({0}/scl/fi/... ou {0}/s/...)",
        o_.ep.dropbox_domain));
  }
  std::vector<std::pair<std::string, std::string>> query;
  std::string_view rest = url->query;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // The last pair has no & after it; emptying rest there ends the loop.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = PercentDecodeFormValue(pair.substr(0, eq));
    // A key without = gets an empty value.
    auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                              : PercentDecodeFormValue(pair.substr(eq + 1));
    // A pair that fails to decode is left out instead of failing the link. An old dl has to go, or
    // it would stand beside the dl=1 added below.
    if (!key || !value || *key == "raw" || *key == "st" || *key == "dl") continue;
    query.emplace_back(std::move(*key), std::move(*value));
  }
  query.emplace_back("dl", "1");
  return o_.ep.dropbox_download + path + "?" + FormEncode(std::move(query));
}

Result<Spec> FileHosts::resolveDropbox(const Context& ctx, const std::string& link) const {
  auto direct = dropboxDownloadURL(link);
  if (!direct) return std::unexpected(direct.error());
  http::Request request;
  request.method = "HEAD";
  request.url = *direct;
  request.headers.Set("User-Agent", "MoxelDownloader/1.0");
  auto response = newHostClient().Do(ctx, std::move(request));
  if (!response) return FailWrap(response, "dropbox");
  const int status = response->status;
  if (status == 404 || status == 410) {
    return Fail(std::string(texts::kDropboxNaoEncontrado));
  }
  // Has to stand before the check for 400 and above, which would report just the status number.
  if (status == 429) return Fail(std::string(texts::kDropboxLimiteDia));
  if (status >= 400) return Fail(fmt::format("dropbox: HTTP {}", status));
  const std::string type =
      http::ParseMediaType(response->headers.Get("Content-Type").value_or("")).type;
  // The address after redirects; if it does not parse, the content type alone decides.
  auto landed = ParseUrl(response->final_url);
  // An HTML answer or a landing path with /password is reported as a link that asks for a
  // password, even when the status is a success.
  if (type == "text/html" || (landed && landed->path.find("/password") != std::string::npos)) {
    return Fail(std::string(texts::kDropboxPedeSenha));
  }
  Spec spec;
  spec.Kind = std::string(kKindDropbox);
  spec.DirectURL = *direct;
  spec.OriginalURL = link;
  spec.FilenameHint = dispositionName(response->headers.Get("Content-Disposition").value_or(""));
  // The response header's name wins; the address serves when the header is missing or yields no
  // name.
  if (spec.FilenameHint.empty()) spec.FilenameHint = filenameFromURL(*direct);
  return spec;
}

}  // namespace moxel::resolver
