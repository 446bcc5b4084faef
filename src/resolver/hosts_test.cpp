/*
 * Pins both lookups as tables of input and expected output: HostKind over links whose host
 * matches, nearly matches or is absent, and HostLabel over the six labelled kinds plus text it
 * does not know. A new domain or kind is covered by adding a row.
 */
#include "resolver/hosts.h"

#include <gtest/gtest.h>

#include <string>

#include "resolver/spec.h"

namespace moxel::resolver {
namespace {

struct HostCase {
  std::string link;
  std::string_view want;
};

// The near misses protect the equality test: "notmega.nz" would pass a suffix check,
// "mega.nz.example.com" a prefix check, and the example.com link a search through the whole text.
// A link without a scheme gives no kind either.
TEST(HostKindTest, MatchesWholeDomainsOfHttpLinks) {
  const HostCase cases[] = {
      {"https://mega.nz/file/abc#key", kKindMega},
      {"https://www.mega.nz/file/abc#key", kKindMega},
      {"https://m.mega.nz/file/abc#key", ""},
      {"https://mega.io/folder/x", kKindMega},
      {"https://mega.co.nz/#!abc", kKindMega},
      {"https://www.dropbox.com/s/x/f.zip?dl=0", kKindDropbox},
      {"https://dropbox.com/s/x/f.zip", kKindDropbox},
      {"https://m.dropbox.com/s/x/f.zip", ""},
      {"https://gofile.io/d/abc", kKindGofile},
      {"https://pixeldrain.com/u/abcd", kKindPixeldrain},
      {"https://pixeldrain.net/u/abcd", kKindPixeldrain},
      {"https://pixeldra.in/u/abcd", kKindPixeldrain},
      {"https://cdn.pixeldrain.com/abcd", kKindPixeldrain},
      {"https://www.mediafire.com/file/k/f.zip/file", kKindMediafire},
      {"https://onedrive.live.com/?id=x", kKindOnedrive},
      {"https://1drv.ms/u/s!abc", kKindOnedrive},
      // Case, port and userinfo do not change the host.
      {"HTTPS://WWW.MEGA.NZ/file/x", kKindMega},
      {"http://mega.nz:8080/file/x", kKindMega},
      {"https://user:pw@dropbox.com/s/x", kKindDropbox},
      // Only http(s), and only the listed domains themselves.
      {"ftp://mega.nz/file/x", ""},
      {"ftp://www.dropbox.com/s/x", ""},
      {"https://www.www.mega.nz/file/x", ""},
      {"https://mega.nz.example.com/file/x", ""},
      {"https://notmega.nz/file/x", ""},
      {"https://example.com/?u=https://mega.nz/file/x", ""},
      {"mega.nz/file/x", ""},
      {"", ""},
  };
  for (const HostCase& c : cases) {
    // The rows share one expectation, so the trace is what tells which link failed.
    SCOPED_TRACE(c.link);
    EXPECT_EQ(HostKind(c.link), c.want);
  }
}

// The "http" and "MEGA" rows show that the comparison is exact and that unknown text comes back
// instead of an empty label.
TEST(HostLabelTest, LabelsKnownKindsAndPassesOthers) {
  const struct {
    std::string_view kind;
    std::string want;
  } cases[] = {
      {kKindMega, "Mega"},
      {kKindGofile, "Gofile"},
      {kKindDropbox, "Dropbox"},
      {kKindPixeldrain, "Pixeldrain"},
      {kKindMediafire, "MediaFire"},
      {kKindOnedrive, "OneDrive"},
      {kKindHttp, "http"},
      {"MEGA", "MEGA"},
      {"something else", "something else"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(HostLabel(c.kind), c.want);
  }
}

}  // namespace
}  // namespace moxel::resolver
