/*
 * Pins the kind DetectSourceKind gives a link, by running one table of links and expected kinds
 * through a loop. Several links fit two kinds at once, and their rows fix which kind wins: magnet
 * and smb beat torrent, torrent beats gdrive, archive_details beats mega, and gdrive beats social.
 * Other rows cover letter case, host matching and the fall back to http.
 */
#include "resolver/source_kind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "resolver/spec.h"

namespace moxel::resolver {
namespace {

struct KindCase {
  std::string link;
  std::string_view want;
};

TEST(DetectSourceKindTest, FirstMatchingTestDecides) {
  // Some host rows are near pairs: m.youtube.com counts as social while m.mega.nz falls back to
  // http, and mega.nz itself does so under ftp. A drive.google.com or archive.org/details text
  // decides even inside another host's query.
  const KindCase cases[] = {
      {"magnet:?xt=urn:btih:ABCDEF", kKindMagnet},
      {"MAGNET:?xt=urn:btih:ABCDEF", kKindMagnet},
      {"magnet:?xt=urn:btih:ABC&dn=x.torrent", kKindMagnet},
      {"smb://host/share/f.iso", kKindSmb},
      {"SMB://Host/Share", kKindSmb},
      {"smb://host/share/x.torrent", kKindSmb},
      {"https://example.com/f.torrent", kKindTorrent},
      {"https://example.com/F.TORRENT", kKindTorrent},
      {"https://drive.google.com/x.torrent", kKindTorrent},
      // The suffix test covers the whole link, query included.
      {"https://example.com/f.torrent?x=1", kKindHttp},
      {"https://archive.org/details/some-item", kKindArchiveDetails},
      {"https://ARCHIVE.org/Details/some-item", kKindArchiveDetails},
      {"https://example.com/?from=archive.org/details/x", kKindArchiveDetails},
      {"https://mega.nz/?r=archive.org/details/x", kKindArchiveDetails},
      {"https://archive.org/download/item/f.iso", kKindHttp},
      {"https://drive.google.com/file/d/ID/view", kKindGDrive},
      {"https://DRIVE.GOOGLE.COM/drive/folders/ID", kKindGDrive},
      {"https://www.youtube.com/redirect?q=drive.google.com", kKindGDrive},
      // Drive's download host and the Docs host fall through.
      {"https://drive.usercontent.google.com/download?id=ID", kKindHttp},
      {"https://docs.google.com/uc?export=download&id=ID", kKindHttp},
      {"https://www.instagram.com/p/abc/", kKindSocial},
      {"https://m.youtube.com/watch?v=abc", kKindSocial},
      {"https://vm.tiktok.com/abc", kKindSocial},
      {"HTTPS://WWW.REDDIT.COM/r/x", kKindSocial},
      {"https://mega.nz/file/abc#key", kKindMega},
      {"https://www.dropbox.com/s/x/f.zip?dl=0", kKindDropbox},
      {"https://gofile.io/d/abc", kKindGofile},
      {"https://pixeldrain.com/u/abcd", kKindPixeldrain},
      {"https://www.mediafire.com/file/k/f.zip/file", kKindMediafire},
      {"https://1drv.ms/u/s!abc", kKindOnedrive},
      {"https://m.mega.nz/file/abc", kKindHttp},
      {"ftp://mega.nz/file/abc", kKindHttp},
      {"https://example.com/f.zip", kKindHttp},
      {"not a link", kKindHttp},
      {"", kKindHttp},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string_view got = DetectSourceKind(c.link);
    EXPECT_EQ(got, c.want);
    // Download rows store the kind's text, so a result must also be listed in kSourceKinds, not
    // merely equal the expected constant.
    EXPECT_NE(std::find(kSourceKinds.begin(), kSourceKinds.end(), got), kSourceKinds.end());
  }
}

}  // namespace
}  // namespace moxel::resolver
