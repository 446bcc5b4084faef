/*
 * Recognises file-sharing links by comparing the normalised host of a link with a fixed table of
 * domains, and turns the kind found there into a display label through a second table. Both
 * lookups scan constant data and keep no state; the kind constants are what joins them.
 */
#include "resolver/hosts.h"

#include <array>

#include "base/unicode.h"
#include "base/url.h"
#include "resolver/spec.h"

namespace moxel::resolver {

namespace {

struct HostDomain {
  std::string_view domain;
  std::string_view kind;
};

constexpr std::array<HostDomain, 12> kHostDomains = {{
    {"mega.nz", kKindMega},
    {"mega.io", kKindMega},
    {"mega.co.nz", kKindMega},
    {"gofile.io", kKindGofile},
    {kDropboxDomain, kKindDropbox},
    {kPixeldrainDomain, kKindPixeldrain},
    {"pixeldrain.net", kKindPixeldrain},
    {"pixeldra.in", kKindPixeldrain},
    {"cdn.pixeldrain.com", kKindPixeldrain},
    {kMediafireDomain, kKindMediafire},
    {kOnedriveWebHost, kKindOnedrive},
    {kOnedriveShortDomain, kKindOnedrive},
}};

struct HostLabelRow {
  std::string_view kind;
  std::string_view label;
};

constexpr std::array<HostLabelRow, 6> kHostLabels = {{
    {kKindMega, "Mega"},
    {kKindGofile, "Gofile"},
    {kKindDropbox, "Dropbox"},
    {kKindPixeldrain, "Pixeldrain"},
    {kKindMediafire, "MediaFire"},
    {kKindOnedrive, "OneDrive"},
}};

}  // namespace

std::string_view HostKind(std::string_view link) {
  auto url = ParseUrl(TrimSpace(link));
  if (!url || (url->scheme != "http" && url->scheme != "https")) return {};
  const std::string lowered = ToLower(url->host);
  // This view points into `lowered`, so that string must outlive the loop; the kind returned comes
  // from the table instead.
  std::string_view host = lowered;
  if (host.starts_with("www.")) host.remove_prefix(4);
  for (const HostDomain& row : kHostDomains) {
    // Equality on the whole host keeps "notmega.nz" out, and it is why "cdn.pixeldrain.com" needs
    // a row of its own.
    if (host == row.domain) return row.kind;
  }
  return {};
}

std::string HostLabel(std::string_view kind) {
  for (const HostLabelRow& row : kHostLabels) {
    if (kind == row.kind) return std::string(row.label);
  }
  return std::string(kind);
}

}  // namespace moxel::resolver
