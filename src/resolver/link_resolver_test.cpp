/*
 * Drives LinkResolver from a pasted link to the finished Spec, with fakes in place of the outside
 * world. The guard gets a canned name lookup, the service slots are recorders that note each call,
 * and yt-dlp and the social extractor are shell scripts in the test's temporary folder. Tests
 * check both the Spec or error returned and which slot, if any, was reached. The last test takes
 * the shipped resolver instead and keeps to links that are answered without a request.
 */
#include "resolver/link_resolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "social/extrator.h"
#include "social/plano.h"
#include "testing/file_helpers.h"
#include "testing/scoped_env.h"
#include "testing/script_extractor.h"
#include "testing/temp_dir.h"

namespace moxel::resolver {
namespace {

using moxel::testing::ProcessGone;
using moxel::testing::ScriptExtractor;
using moxel::testing::WaitForPid;
using moxel::testing::WriteShellScript;
using namespace std::chrono_literals;

// Error kinds are compared by address, so this object's identity lets a test tell an error passed
// through from one rebuilt out of the same text.
inline constexpr ErrorKind kFakeServiceError{"fake service"};

// Every name resolves to one public address, so links pass the guard without a network.
NameLookup PublicLookup() {
  return [](const std::string&) -> Result<std::vector<http::IpAddress>> {
    return std::vector<http::IpAddress>{*http::IpAddress::Parse("93.184.216.34")};
  };
}

// One recorded slot call. The defaulted comparison lets tests compare whole call lists, so a
// missing or additional call fails as well as a wrong argument.
struct SlotCall {
  std::string slot;
  std::string link;
  std::string extra;  // the category, or the Drive file id

  friend bool operator==(const SlotCall&, const SlotCall&) = default;
};

// Shared fixture. options_ has a guard and a yt-dlp search but empty service slots; FakeSlots()
// returns a copy with the slots filled, so a test picks the variant it needs.
class LinkResolverTest : public moxel::testing::TempDirTest {
 protected:
  LinkResolverTest() {
    // The members are initialised before this body runs, so PATH already names the bin folder by
    // the time it is created.
    std::filesystem::create_directories(bin_);
    options_.guard = AddressGuard(PublicLookup());
    // Only this test's fake programs: a Drive link without id must not reach a real yt-dlp.
    options_.ytdlp.fixed_paths = {(tmp_ / "nowhere/yt-dlp").string()};
  }

  // Slots that record their calls and answer with a Spec whose names come from the remote side.
  LinkResolverOptions FakeSlots() {
    // Working on a copy leaves the slots in options_ empty, which the tests of unfilled slots
    // depend on.
    LinkResolverOptions options = options_;
    options.host = Recorder("host", "mega");
    options.archive = Recorder("archive", "http");
    options.gdrive.file_id = [](std::string_view link) -> std::optional<std::string> {
      const size_t at = link.find("/file/d/");
      if (at == std::string_view::npos) return std::nullopt;
      // "/file/d/" is 8 characters long, so the id starts at at + 8 and ends before the next
      // slash: "/file/d/ID123/view" gives "ID123". Without a closing slash the count is huge and
      // substr clamps it to the end.
      return std::string(link.substr(at + 8, link.find('/', at + 8) - at - 8));
    };
    options.gdrive.folder_id = [](std::string_view link) -> std::optional<std::string> {
      if (link.find("/folders/") == std::string_view::npos) return std::nullopt;
      // The value is arbitrary: the dispatch only asks whether a folder id was found.
      return "folder";
    };
    // The third argument of this slot is the file id, not a category. The signatures are otherwise
    // alike, so the same recorder fits and stores the id in SlotCall::extra.
    options.gdrive.resolve_file = Recorder("drive file", "gdrive");
    return options;
  }

  // Builds a slot that logs its call and then succeeds or fails depending on the link. It captures
  // the fixture's `this`, so a resolver holding it must not be used after the fixture is gone.
  KindResolver Recorder(std::string slot, std::string kind) {
    return [this, slot, kind](const Context&, const std::string& link,
                              const std::string& extra) -> Result<Spec> {
      // Slots may be called from many resolution tasks at once, so the recorder follows that
      // contract and locks.
      std::lock_guard lock(mu_);
      // Recording comes before the failure branch, so a refused link still shows up in Calls().
      calls_.push_back({slot, link, extra});
      if (link.find("fail") != std::string::npos) {
        return Fail(kFakeServiceError, slot + ": arquivo não encontrado");
      }
      Spec spec;
      spec.Kind = kind;
      spec.DirectURL = "https://cdn.example/" + slot;
      spec.OriginalURL = link;
      // Names that climb out of a folder, with both kinds of slash and one of them in an extra,
      // make the resolver's final clean-up visible: "../../host.bin" must arrive as "host.bin" and
      // "..\..\x.iso" as "x.iso".
      spec.FilenameHint = "../../" + slot + ".bin";
      Spec extra_spec;
      extra_spec.FilenameHint = "..\\..\\x.iso";
      spec.Extras.push_back(extra_spec);
      return spec;
    };
  }

  // Returns a copy taken under the lock, so the caller can compare it without holding the mutex.
  std::vector<SlotCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Must stay declared before path_, whose initialiser reads it.
  const std::filesystem::path bin_ = tmp_ / "bin";
  // PATH holds just this folder, so a yt-dlp is found there only when a test writes one.
  moxel::testing::ScopedEnv path_{"PATH", bin_.string()};
  LinkResolverOptions options_;
  std::mutex mu_;
  std::vector<SlotCall> calls_;
};

// Links the resolver answers itself. Of two "file" values the first wins: "d/e.zip/" loses its
// trailing slash and is cut to "e.zip". An empty value keeps the page's own name, "download.php",
// and "Download.PHP" is not treated as such a page because the search is case-sensitive. A decoded
// ".." survives filenameFromURL and becomes an empty hint in the final clean-up. A query after
// ".torrent" makes the link a plain web download.
TEST_F(LinkResolverTest, PassThroughKinds) {
  const LinkResolver resolver(FakeSlots());
  struct Case {
    std::string link;
    std::string want_kind;
    std::string want_hint;
  } const cases[] = {
      {"smb://nas/share/Jogos/", "smb", "Jogos"},
      {"smb://nas", "smb", ""},
      {"smb://nas/", "smb", ""},
      {"smb://nas/share/Meus%20Jogos/Zelda.iso", "smb", "Zelda.iso"},
      {"smb://nas/share/%2E%2E", "smb", ""},
      {"MAGNET:?xt=urn:btih:ABCDEF0123&dn=Big+File", "torrent", ""},
      {"https://example.com/x/Some.Torrent", "torrent", ""},
      {"https://example.com/pub/Jogo%20Bom.iso", "http", "Jogo Bom.iso"},
      {"https://example.com/pub/a.torrent?x=1", "http", "a.torrent"},
      {"https://example.com/download.php?file=a/b/c.zip", "http", "c.zip"},
      {"https://example.com/download.php?id=1&file=d/e.zip/&file=f.zip", "http", "e.zip"},
      {"https://example.com/download.php?file=..%2F..%2F.bashrc", "http", "bashrc"},
      {"https://example.com/download.php?file=..%5C..%5Cx.iso", "http", "x.iso"},
      {"https://example.com/download.php?file=", "http", "download.php"},
      {"https://example.com/Download.PHP?file=x.zip", "http", "Download.PHP"},
      {"https://example.com/dir/", "http", ""},
      {"https://example.com", "http", ""},
      {"http://example.com/a/..", "http", ""},
      {"http://example.com/a/%2E%2E", "http", ""},
      {"http://example.com/.profile", "http", "profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    // The category is set on purpose: it must make no difference for these kinds.
    auto got = resolver.ResolveForCategory(Context::Background(), c.link, "Jogos");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Kind, c.want_kind);
    // The link exactly as given, capital letters included.
    EXPECT_EQ(got->DirectURL, c.link);
    EXPECT_EQ(got->OriginalURL, c.link);
    EXPECT_EQ(got->FilenameHint, c.want_hint);
    EXPECT_TRUE(got->Extras.empty());
  }
  // No row may have reached a service slot.
  EXPECT_TRUE(Calls().empty());
}

// In the third link "mega.nz:80" is user info and the host is the loopback address, so the link
// must be refused even though its text starts like a MEGA link.
TEST_F(LinkResolverTest, GuardRefusalComesBackUnchanged) {
  const LinkResolver resolver(FakeSlots());
  for (const std::string link :
       {"http://127.0.0.1/x", "https://169.254.169.254/latest", "https://mega.nz:80@[::1]/x"}) {
    SCOPED_TRACE(link);
    // The expected text comes from the resolver's own guard, so this test checks that the error is
    // passed on, not how it is worded.
    const Status want = resolver.Guard().ValidateURL(link);
    ASSERT_FALSE(want);
    auto got = resolver.Resolve(Context::Background(), link);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), want.error().Text());
  }
  // The guard runs before the dispatch, so a refused link must leave the record empty.
  EXPECT_TRUE(Calls().empty());
}

// Checks what each slot is handed. The Dropbox row expects kind "mega" because one recorder serves
// all file hosts and the Spec's kind is the slot's answer, not the detected kind. The Drive row
// loses its category "Filmes": that slot receives the file id in its place.
TEST_F(LinkResolverTest, ServiceSlotsGetLinkAndCategory) {
  const LinkResolver resolver(FakeSlots());
  struct Case {
    std::string link;
    std::string category;
    SlotCall want_call;
    std::string want_kind;
  } const cases[] = {
      {"https://mega.nz/file/abc#key",
       "Jogos",
       {"host", "https://mega.nz/file/abc#key", "Jogos"},
       "mega"},
      {"https://www.dropbox.com/s/x/a.zip?dl=0",
       "",
       {"host", "https://www.dropbox.com/s/x/a.zip?dl=0", ""},
       "mega"},
      {"https://archive.org/details/some-item",
       "Jogos/PC",
       {"archive", "https://archive.org/details/some-item", "Jogos/PC"},
       "http"},
      {"https://drive.google.com/file/d/ID123/view",
       "Filmes",
       {"drive file", "https://drive.google.com/file/d/ID123/view", "ID123"},
       "gdrive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    // Each row starts with an empty record, so the comparison below also catches a second call.
    calls_.clear();
    auto got = resolver.ResolveForCategory(Context::Background(), c.link, c.category);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(Calls(), std::vector<SlotCall>{c.want_call});
    EXPECT_EQ(got->Kind, c.want_kind);
    EXPECT_EQ(got->DirectURL, "https://cdn.example/" + c.want_call.slot);
    // The shared exit makes the service's names safe, the extras' included.
    EXPECT_EQ(got->FilenameHint, c.want_call.slot + ".bin");
    ASSERT_EQ(got->Extras.size(), 1u);
    EXPECT_EQ(got->Extras[0].FilenameHint, "x.iso");
  }
}

// "fail" in the link makes the recorder return its error; in the Drive row it is the file id. Text
// and kind are both compared, since a wrapper could keep one and lose the other.
TEST_F(LinkResolverTest, ServiceErrorsPassThroughUnchanged) {
  const LinkResolver resolver(FakeSlots());
  struct Case {
    std::string link;
    std::string want;
  } const cases[] = {
      {"https://mega.nz/file/fail", "host: arquivo não encontrado"},
      {"https://archive.org/details/fail", "archive: arquivo não encontrado"},
      {"https://drive.google.com/file/d/fail/view", "drive file: arquivo não encontrado"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    auto got = resolver.Resolve(Context::Background(), c.link);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(got.error().Kind(), &kFakeServiceError);
  }
}

// The Drive link needs the finder set here to get as far as the missing resolve_file. With no
// finder it would go on to yt-dlp and fail with a different message.
TEST_F(LinkResolverTest, EmptySlotsRefuseTheirLinks) {
  LinkResolverOptions options = options_;
  // A file-id finder without a resolver behind it.
  options.gdrive.file_id = [](std::string_view) -> std::optional<std::string> { return "ID"; };
  const LinkResolver resolver(options);
  for (const std::string link :
       {"https://mega.nz/file/abc#key", "https://gofile.io/d/abc", "https://pixeldrain.com/u/abc",
        "https://archive.org/details/item", "https://drive.google.com/file/d/ID/view"}) {
    SCOPED_TRACE(link);
    auto got = resolver.ResolveForCategory(Context::Background(), link, "Jogos");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "site não suportado: " + link);
  }
}

// The link has no "/file/d/", so the file finder passes and the folder finder stops it. That must
// happen before the yt-dlp fallback, which would otherwise receive a folder.
TEST_F(LinkResolverTest, DriveFolderIsRefused) {
  const LinkResolver resolver(FakeSlots());
  auto got = resolver.Resolve(Context::Background(),
                              "https://drive.google.com/drive/folders/FOLDER?usp=sharing");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "google drive: link de pasta chegou ao resolver sem ser aberto em arquivos");
  EXPECT_TRUE(Calls().empty());
}

TEST_F(LinkResolverTest, DriveLinkWithoutIdGoesToYtDlp) {
  // The fake program writes its arguments to a file, one per line, then prints the address and the
  // file name on two lines. It is found through PATH, because the fixed path in options_ does not
  // exist.
  WriteShellScript(bin_ / "yt-dlp",
                   "printf '%s\\n' \"$@\" > '" + (tmp_ / "argv").string() +
                       "'\nprintf 'https://cdn.example/video\\n../../Video.mp4\\n'\n");
  const std::string link = "https://drive.google.com/drive/u/0/my-drive";
  // Through the fake finders, and through empty ones: they find nothing.
  for (const LinkResolverOptions& options : {FakeSlots(), options_}) {
    const LinkResolver resolver(options);
    auto got = resolver.Resolve(Context::Background(), link);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Kind, "gdrive");
    EXPECT_EQ(got->DirectURL, "https://cdn.example/video");
    EXPECT_EQ(got->OriginalURL, link);
    // The name printed by the script was "../../Video.mp4", so the fallback goes through the same
    // clean-up as the slots.
    EXPECT_EQ(got->FilenameHint, "Video.mp4");
    // The script overwrites the file on each run, so each pass sees its own arguments. The "--"
    // before the link ends the options, which keeps a link that starts with a dash from being read
    // as one.
    EXPECT_EQ(moxel::testing::ReadBytes(tmp_ / "argv"),
              "-g\n--no-playlist\n--no-warnings\n--get-filename\n--\n" + link + "\n");
  }
  // Empty finders send even a link with a file id to yt-dlp until the Drive resolver lands.
  auto got = LinkResolver(options_).Resolve(Context::Background(),
                                            "https://drive.google.com/file/d/ID/view");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->DirectURL, "https://cdn.example/video");
  EXPECT_TRUE(Calls().empty());
}

// No script is written here, so both PATH and the fixed path come up empty.
TEST_F(LinkResolverTest, DriveLinkWithoutIdAndNoYtDlp) {
  auto got = LinkResolver(FakeSlots())
                 .Resolve(Context::Background(), "https://drive.google.com/drive/my-drive");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "yt-dlp not found: install with: pip install yt-dlp, or place it in the bin folder "
            "next to quorlin");
}

// The test on the link is a prefix or a suffix, whatever the case: "a.torrent?x=1" does not end in
// ".torrent", and "magnet:" later in a link does not count.
TEST(ResolveMagnetTest, OnlyMagnetsAndTorrentLinks) {
  struct Case {
    std::string link;
    bool ok;
  } const cases[] = {
      {"magnet:?xt=urn:btih:abc", true},       {"Magnet:?xt=urn:btih:ABC", true},
      {"https://example.com/a.TORRENT", true}, {"https://example.com/a.torrent?x=1", false},
      {"https://example.com/magnet:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    auto got = ResolveMagnet(c.link);
    if (!c.ok) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), "not a magnet or torrent URL: " + c.link);
      // A failed result holds no Spec, so the checks below must not dereference it.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Kind, "torrent");
    EXPECT_EQ(got->DirectURL, c.link);
    EXPECT_EQ(got->OriginalURL, c.link);
  }
}

// The path is decoded before it is cut, so "a%2Fb" becomes "a/b" and yields "b". An escape that
// cannot be decoded, as in "%zz", yields no name at all instead of the raw text.
TEST(FilenameFromURLTest, LastDecodedPathElement) {
  struct Case {
    std::string link;
    std::string want;
  } const cases[] = {
      {"https://h/a/b%20c.zip?x=1#f", "b c.zip"},
      {"https://h/a/b/", "b"},
      {"https://h/a/b///", "b"},
      {"https://h", ""},
      {"https://h/", ""},
      {"https://h/a%2Fb", "b"},
      // Raw on purpose: the resolver's exit sanitizes it.
      {"https://h/a/%2E%2E", ".."},
      {"https://h/a/%zz", ""},
      {"not a link", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(filenameFromURL(c.link), c.want);
  }
}

// A three-item post: a video with separate audio, a plain video and a picture.
std::string ThreeItemPost() {
  // The two requested formats each lack one codec, which is what makes this item a video with its
  // audio apart. Headers and cookies differ between them so that a mix-up of the two would show.
  const Json video_audio = {
      {"id", "a0"},
      {"title", "Primeiro"},
      {"requested_formats",
       {{{"url", "https://cdn.example/v0.mp4"},
         {"ext", "mp4"},
         {"vcodec", "avc1"},
         {"acodec", "none"},
         {"http_headers", {{"User-Agent", "UA"}, {"Referer", "https://www.instagram.com/"}}},
         {"cookies", "sid=abc; Path=/; Domain=.instagram.com"}},
        {{"url", "https://cdn.example/a0.m4a"},
         {"ext", "m4a"},
         {"vcodec", "none"},
         {"acodec", "mp4a"},
         {"http_headers", {{"User-Agent", "UA-audio"}}}}}},
      {"thumbnails", {{{"url", "https://cdn.example/t0.jpg"}, {"width", 640}, {"height", 640}}}}};
  // Both codecs sit behind a single address.
  const Json video = {{"id", "a1"},
                      {"title", "Segundo"},
                      {"url", "https://cdn.example/v1.mp4"},
                      {"ext", "mp4"},
                      {"vcodec", "avc1"},
                      {"acodec", "mp4a"},
                      {"thumbnail", "https://cdn.example/t1.jpg"}};
  const Json picture = {{"id", "a2"}, {"url", "https://cdn.example/p2.jpg"}, {"ext", "jpg"}};
  // The order of the entries sets the item numbers used in the "#moxel-item=" links.
  return DumpJson({{"title", "Post"}, {"entries", {video_audio, video, picture}}});
}

// Adds a scripted social extractor to the fixture. The service slots stay empty, since social
// links do not use them.
class SocialLinkTest : public LinkResolverTest {
 protected:
  // A registered extractor that prints `document` and records the link it was given.
  void RegisterPost(const std::string& document) {
    // The document goes into a file that the script prints, so its contents need no shell quoting.
    moxel::testing::WriteBytes(tmp_ / "post.json", document);
    // The link is written without a newline, so the recorded file can be compared byte for byte
    // with post_.
    WriteShellScript(tmp_ / "extract", "printf '%s' \"$2\" > '" + (tmp_ / "link").string() +
                                           "'\ncat '" + (tmp_ / "post.json").string() + "'\n");
    registration_.emplace(std::make_shared<ScriptExtractor>(tmp_ / "extract"));
  }

  // Compares a Spec with the planned item field by field. The tests get `want` by running
  // social::Plano on the same document, so this checks how an item is carried over, not how it is
  // planned. The original link is passed separately because it differs per item.
  static void ExpectItem(const Spec& got, const social::Arquivo& want,
                         const std::string& original_url) {
    EXPECT_EQ(got.Kind, "social");
    EXPECT_EQ(got.DirectURL, want.URL);
    EXPECT_EQ(got.OriginalURL, original_url);
    EXPECT_EQ(got.Headers, want.Headers);
    EXPECT_EQ(got.FilenameHint, want.Nome);
    EXPECT_EQ(got.Title, want.Titulo);
    EXPECT_EQ(got.AudioURL, want.AudioURL);
    EXPECT_EQ(got.AudioHeaders, want.AudioHeaders);
    EXPECT_EQ(got.Capa, want.Capa);
  }

  const std::string post_ = "https://www.instagram.com/p/ABC/";
  // Empty until RegisterPost; the registration then lasts until the fixture is destroyed.
  std::optional<social::ScopedRegistrar> registration_;
};

// The first item becomes the Spec itself and items 1 and 2 its extras. Each extra's OriginalURL
// carries its own number, so that link can later be resolved to the same item alone.
TEST_F(SocialLinkTest, PostWithoutFragmentGivesFirstItemAndExtras) {
  const std::string document = ThreeItemPost();
  RegisterPost(document);
  auto items = social::Plano(document);
  ASSERT_TRUE(items) << items.error().Text();
  ASSERT_EQ(items->size(), 3u);

  auto got = LinkResolver(options_).Resolve(Context::Background(), post_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(moxel::testing::ReadBytes(tmp_ / "link"), post_);
  ExpectItem(*got, (*items)[0], post_);
  // What the first item carries, spelled out: audio apart, cookies as a header, the cover.
  EXPECT_EQ(got->AudioURL, "https://cdn.example/a0.m4a");
  // Only the name and value of the cookie go into the header; its Path and Domain attributes are
  // dropped.
  EXPECT_EQ(got->Headers.at("Cookie"), "sid=abc");
  EXPECT_EQ(got->AudioHeaders.at("User-Agent"), "UA-audio");
  EXPECT_EQ(got->Capa, "https://cdn.example/t0.jpg");
  EXPECT_EQ(got->Title, "Primeiro");
  ASSERT_EQ(got->Extras.size(), 2u);
  ExpectItem(got->Extras[0], (*items)[1], post_ + "#moxel-item=1");
  ExpectItem(got->Extras[1], (*items)[2], post_ + "#moxel-item=2");
  // Extras go one level deep.
  EXPECT_TRUE(got->Extras[0].Extras.empty());
  EXPECT_TRUE(got->Extras[1].Extras.empty());
}

TEST_F(SocialLinkTest, FragmentNamesOneItemAlone) {
  const std::string document = ThreeItemPost();
  RegisterPost(document);
  auto items = social::Plano(document);
  ASSERT_TRUE(items) << items.error().Text();
  // Item 0 is the delicate one: its number equals that of a link without a fragment. The resolver
  // tells them apart because removing the fragment changes the link, and so it adds no extras.
  for (int n : {2, 0}) {
    const std::string link = post_ + "#moxel-item=" + std::to_string(n);
    SCOPED_TRACE(link);
    auto got = LinkResolver(options_).Resolve(Context::Background(), link);
    ASSERT_TRUE(got) << got.error().Text();
    // The extractor gets the link without the fragment, while OriginalURL below keeps it.
    EXPECT_EQ(moxel::testing::ReadBytes(tmp_ / "link"), post_);
    ExpectItem(*got, (*items)[static_cast<size_t>(n)], link);
    EXPECT_TRUE(got->Extras.empty());
  }
}

TEST_F(SocialLinkTest, NoExtractorRegistered) {
  social::ScopedRegistrar none(nullptr);
  auto got = LinkResolver(options_).Resolve(Context::Background(), post_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "esta versão do app não baixa de redes sociais");
}

// The script fails with a raw HTTP message; the resolver must return the social layer's readable
// text for it as it stands.
TEST_F(SocialLinkTest, ExtractorErrorsPassThrough) {
  WriteShellScript(tmp_ / "extract", "echo 'ERROR: HTTP Error 404: Not Found' >&2\nexit 1\n");
  social::ScopedRegistrar registration(std::make_shared<ScriptExtractor>(tmp_ / "extract"));
  auto got = LinkResolver(options_).Resolve(Context::Background(), post_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "o post não existe mais ou foi removido");
}

TEST_F(SocialLinkTest, CallerDeadlineKillsTheExtractor) {
  // With exec the sleep takes over the shell's process, so the recorded pid is the one that has to
  // die. The 30 seconds are far beyond the 200 ms deadline.
  WriteShellScript(tmp_ / "extract",
                   moxel::testing::RecordPidLine(tmp_ / "pid") + "exec sleep 30\n");
  social::ScopedRegistrar registration(std::make_shared<ScriptExtractor>(tmp_ / "extract"));
  const Context ctx = Context::WithTimeout(Context::Background(), 200ms);
  auto got = LinkResolver(options_).Resolve(ctx, post_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "o site demorou demais para responder. Tente de novo");
  // No waiting: Resolve has returned, so the pid must already be on disk.
  const pid_t pid = WaitForPid(tmp_ / "pid", 0ms);
  // Proves that the script did start; without a real pid the check below would say nothing.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(ProcessGone(pid));
}

// All hosts are literal addresses, so the system's name lookup is not needed.
TEST(ShippedLinkResolverTest, RefusesLoopbackAndFillsTheServiceSlots) {
  const LinkResolver resolver = ShippedLinkResolver();
  auto loopback = resolver.Resolve(Context::Background(), "http://127.0.0.1/x");
  ASSERT_FALSE(loopback);
  EXPECT_EQ(loopback.error().Text(),
            resolver.Guard().ValidateURL("http://127.0.0.1/x").error().Text());
  // Private LAN addresses pass by design; a literal needs no lookup.
  auto lan = resolver.Resolve(Context::Background(), "http://10.1.2.3/pub/a.zip");
  ASSERT_TRUE(lan) << lan.error().Text();
  EXPECT_EQ(lan->FilenameHint, "a.zip");
  // The Archive test is a substring test, so this LAN link reaches the Archive slot, which
  // refuses a link without identifier before any request.
  const std::string archive = "http://10.1.2.3/mirror/archive.org/details/";
  auto refused = resolver.Resolve(Context::Background(), archive);
  ASSERT_FALSE(refused);
  // This is the Archive service's own message. An empty slot would have answered "site não
  // suportado", so the text proves that the slot is filled.
  EXPECT_EQ(refused.error().Text(), "cannot extract archive.org identifier from: " + archive);
}

}  // namespace
}  // namespace moxel::resolver
