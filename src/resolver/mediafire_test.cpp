/*
 * Runs the MediaFire resolver and folder walk against a fake service, with no request to the real
 * site. Each test first fills the fake with files, folders and page answers, then calls the public
 * entry points of FileHosts. Links carry the real host name because they are only parsed for their
 * keys; the requests go to the fake's endpoints. Results are checked by exact error text, item
 * counts and paths, and in places by the requests the fake recorded.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "resolver/filehosts.h"
#include "testing/fake_file_hosts.h"
#include "testing/loopback_guard.h"

namespace moxel::resolver {
namespace {

using ::testing::ElementsAre;
using testing::FakeMediafire;

// The fake is declared before the hosts that use its endpoints, so it is destroyed after them.
class MediafireTest : public ::testing::Test {
 protected:
  // Builds a new FileHosts on each call and destroys the previous one, so a reference from an
  // earlier call must not be used afterwards. Tests that use hosts_ directly have to call this
  // first.
  FileHosts& Hosts(WalkLimits limits = {}) {
    hosts_ = std::make_unique<FileHosts>(FileHostOptions{.guard = testing::LoopbackGuard(),
                                                         .ep = fake_.Endpoints(),
                                                         .limits = limits,
                                                         .now = {},
                                                         .mega = {},
                                                         .webdir = {}});
    return *hosts_;
  }
  // Rebuilds the hosts with the given limits each time, so one test can list under several limits
  // while the fake keeps its folders.
  Result<WebDir> List(const std::string& key, WalkLimits limits = {}) {
    return Hosts(limits).ListHostFolder(Context::Background(),
                                        "https://www.mediafire.com/folder/" + key + "/x");
  }
  // The number is padded to six digits so that a two-letter tag gives an eight-character key, the
  // shortest the walk accepts: tag "rf" and index 0 give "rf000000", named "0.bin". A shorter key
  // would be skipped without an error.
  static std::vector<std::pair<std::string, std::string>> Files(int n, const std::string& tag) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < n; ++i)
      out.emplace_back(fmt::format("{}{:06d}", tag, i), fmt::format("{}.bin", i));
    return out;
  }

  FakeMediafire fake_;
  std::unique_ptr<FileHosts> hosts_;
};

// Covers the link forms and their refusals: upper case, a three-letter key, and a malformed folder
// fragment that falls back to the key in the path.
TEST(MediafireKeyTest, Keys) {
  EXPECT_EQ(mediafireFileKey("https://www.mediafire.com/file/abcd1234/x.iso/file"), "abcd1234");
  EXPECT_EQ(mediafireFileKey("https://www.mediafire.com/file/ABCD1234/x.iso"), std::nullopt);
  EXPECT_EQ(mediafireFileKey("https://www.mediafire.com/?abcd1234"), "abcd1234");
  EXPECT_EQ(mediafireFileKey("https://www.mediafire.com/file_premium/abcd1234"), "abcd1234");
  EXPECT_EQ(mediafireFileKey("https://www.mediafire.com/view/abc"), std::nullopt);
  EXPECT_EQ(mediafireFolderKey("https://www.mediafire.com/folder/abcd1234/x#efgh5678"), "efgh5678");
  EXPECT_EQ(mediafireFolderKey("https://www.mediafire.com/folder/abcd1234/x#Bad"), "abcd1234");
  EXPECT_EQ(mediafireFolderKey("https://www.mediafire.com/file/abcd1234"), std::nullopt);
}

// Each key stands for one way the page can answer. The API knows all of them except "nothere01",
// so the remaining failures come from the file's flags or from its page.
TEST_F(MediafireTest, ResolvesFiles) {
  const std::string scrambled = EncodeBase64("https://download77.mediafire.com/abc/scrambled.iso");
  fake_.SetFile("redirect1", Json{{"filename", "r.iso"}});
  // The empty name forces the hint to be taken from the direct address.
  fake_.SetFile("inbody01", Json{{"filename", ""}});
  fake_.SetFile("scramble1", Json{{"filename", "s.iso"}});
  fake_.SetFile("captcha01", Json{{"filename", "c.iso"}});
  fake_.SetFile("missing01", Json{{"filename", "m.iso"}});
  fake_.SetFile("looping01", Json{{"filename", "l.iso"}});
  // Has both flags, which fixes the order of the checks: the password message must win.
  fake_.SetFile("secret01", Json{{"password_protected", "yes"}, {"privacy", "private"}});
  fake_.SetFile("private01", Json{{"privacy", "private"}});
  fake_.Http().ServeRedirect("/file/redirect1/file", 302,
                             "https://download123.mediafire.com/k/r.iso");
  fake_.Http().ServeText("/file/inbody01/file",
                         "<a href=\"https://download9.mediafire.com/q/In%20Body.iso\">x</a>");
  fake_.Http().ServeText("/file/scramble1/file",
                         "<a data-scrambled-url=\"" + scrambled + "\">x</a>");
  fake_.Http().ServeText("/file/captcha01/file", "<html>captcha</html>");
  fake_.Http().ServeText("/file/missing01/file", "gone", 404);
  // The page redirects to step 0 of the chain, and that redirect uses up one of the allowed
  // requests.
  fake_.Http().ServeRedirect("/file/looping01/file", 302,
                             fake_.Http().Url("/file/looping01/file/0"));
  fake_.Http().ServeRedirectChain("/file/looping01/file", 6);

  Hosts();
  auto redirect =
      hosts_->Resolve(Context::Background(), "https://www.mediafire.com/file/redirect1/r.iso/file");
  ASSERT_TRUE(redirect.has_value()) << redirect.error().Text();
  EXPECT_EQ(redirect->Kind, "mediafire");
  EXPECT_EQ(redirect->DirectURL, "https://download123.mediafire.com/k/r.iso");
  EXPECT_EQ(redirect->FilenameHint, "r.iso");
  // One request for the page is enough, since the redirect to the download host is read and not
  // followed.
  EXPECT_EQ(fake_.Http().RequestsFor("/file/redirect1/file").size(), 1u);
  auto body = hosts_->Resolve(Context::Background(), "https://www.mediafire.com/?inbody01");
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  EXPECT_EQ(body->DirectURL, "https://download9.mediafire.com/q/In%20Body.iso");
  EXPECT_EQ(body->FilenameHint, "In Body.iso");
  // The page holds the address only in base64, so this passes only if the attribute is found,
  // decoded and matched.
  auto decoded = hosts_->Resolve(Context::Background(), "https://www.mediafire.com/?scramble1");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_EQ(decoded->DirectURL, "https://download77.mediafire.com/abc/scrambled.iso");

  // Every case goes through the short "/?key" link, and the whole message is compared because it
  // is what the user reads.
  const std::pair<std::string, std::string> cases[] = {
      {"nothere01", "mediafire: arquivo não encontrado (foi apagado ou o link está errado)"},
      {"secret01", "mediafire: o arquivo tem senha. Peça um link sem senha"},
      {"private01", "mediafire: o arquivo é privado"},
      {"captcha01",
       "mediafire: o site não liberou o link do arquivo agora (pode ter pedido captcha). Tente "
       "de novo em alguns minutos"},
      {"missing01", "mediafire: HTTP 404"},
  };
  for (const auto& [key, want] : cases) {
    SCOPED_TRACE(key);
    auto spec = hosts_->Resolve(Context::Background(), "https://www.mediafire.com/?" + key);
    ASSERT_FALSE(spec.has_value());
    EXPECT_EQ(spec.error().Text(), want);
  }
  auto looping = hosts_->Resolve(Context::Background(), "https://www.mediafire.com/?looping01");
  ASSERT_FALSE(looping.has_value());
  // Only the two ends are compared: the resolver's prefix and the redirect policy's text. What the
  // HTTP client puts between them is left open.
  EXPECT_TRUE(looping.error().Text().starts_with("mediafire: ")) << looping.error().Text();
  EXPECT_TRUE(looping.error().Text().ends_with("redirecionamentos demais"))
      << looping.error().Text();
  // The fifth request was made; its redirect was the one refused.
  EXPECT_EQ(fake_.Http().RequestsFor("/file/looping01/file/3").size(), 1u);
  EXPECT_TRUE(fake_.Http().RequestsFor("/file/looping01/file/4").empty());
  // Every API call asks for JSON, its keys sorted.
  for (const std::string& query : fake_.ApiQueries()) {
    EXPECT_NE(query.find("response_format=json"), std::string::npos) << query;
    std::vector<std::string> keys;
    // Cuts the query into its names: each runs from the current position to the next "=", and the
    // position then jumps past the next "&", or to the end when there is none. "a=1&b=2" gives a
    // and b.
    for (size_t at = 0; at < query.size();) {
      const size_t amp = query.find('&', at);
      keys.push_back(query.substr(at, query.find('=', at) - at));
      at = amp == std::string::npos ? query.size() : amp + 1;
    }
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << query;
  }
}

// One root with a good, a failing and an oddly named sub-folder shows that a failure in one does
// not stop its siblings.
TEST_F(MediafireTest, WalksChunksAndSubfolders) {
  // Two files a chunk split the root's three files over two requests, so the walk must follow
  // more_chunks.
  fake_.SetChunkSize(2);
  fake_.SetFolder("root0001",
                  {.name = "Raiz",
                   .files = Files(3, "rf"),
                   .folders = {{"good0001", "Bom"}, {"bad00001", "Bad"}, {"climb001", "../.."}},
                   .failing_chunks = {}});
  fake_.SetFolder("good0001",
                  {.name = "Bom", .files = Files(1, "gf"), .folders = {}, .failing_chunks = {}});
  // Its first chunk fails, so none of its files are listed and the folder appears once among the
  // skipped ones.
  fake_.SetFolder("bad00001",
                  {.name = "Bad", .files = Files(1, "bf"), .folders = {}, .failing_chunks = {1}});
  fake_.SetFolder("climb001",
                  {.name = "../..", .files = Files(1, "cf"), .folders = {}, .failing_chunks = {}});
  auto listed = List("root0001");
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  EXPECT_EQ(listed->Name, "Raiz");
  // A folder that failed is reported as skipped and does not make the listing truncated.
  EXPECT_FALSE(listed->Truncated);
  ASSERT_EQ(listed->Items.size(), 5u);  // 3 from two chunks, Bom's and the climbing folder's
  EXPECT_EQ(listed->Items[0].URL, fake_.Http().Url("/file/rf000000/file"));
  // A folder's own files come before those of its sub-folders, so index 3 is the first one from
  // Bom. Paths start with the root's name.
  EXPECT_THAT(listed->Items[3].Path, ElementsAre("Raiz", "Bom"));
  // The folder called "../.." still contributes its file, but no part of any item's path may
  // contain "..".
  for (const WebDirItem& item : listed->Items) {
    for (const std::string& p : item.Path) EXPECT_EQ(p.find(".."), std::string::npos);
  }
  ASSERT_EQ(listed->Skipped.size(), 1u);
  EXPECT_EQ(listed->Skipped[0].Path, "Raiz/Bad");
  EXPECT_EQ(listed->Skipped[0].Error, "mediafire: falha simulada");
}

// The two folders sit on either side of the limit of 50: 51 files must set the truncated mark and
// exactly 50 must not.
TEST_F(MediafireTest, ItemAndChunkLimits) {
  fake_.SetFolder("many0051",
                  {.name = "m", .files = Files(51, "mf"), .folders = {}, .failing_chunks = {}});
  fake_.SetFolder("just0050",
                  {.name = "j", .files = Files(50, "jf"), .folders = {}, .failing_chunks = {}});
  WalkLimits limits;
  limits.items = 50;
  auto many = List("many0051", limits);
  ASSERT_TRUE(many.has_value()) << many.error().Text();
  EXPECT_EQ(many->Items.size(), 50u);
  EXPECT_TRUE(many->Truncated);
  auto just = List("just0050", limits);
  ASSERT_TRUE(just.has_value()) << just.error().Text();
  EXPECT_EQ(just->Items.size(), 50u);
  EXPECT_FALSE(just->Truncated);

  // Three chunks of ten give 30 of the 51 files. The third still announces more, which is what
  // sets the mark.
  fake_.SetChunkSize(10);
  WalkLimits chunks;
  chunks.host_pages = 3;
  auto cut = List("many0051", chunks);
  ASSERT_TRUE(cut.has_value()) << cut.error().Text();
  EXPECT_EQ(cut->Items.size(), 30u);
  EXPECT_TRUE(cut->Truncated);
}

// A chunk size of one places the failure exactly: before any file in the first folder, after one
// file in the second.
TEST_F(MediafireTest, RootFailuresAndDepth) {
  fake_.SetChunkSize(1);
  fake_.SetFolder("first001",
                  {.name = "f", .files = Files(2, "ff"), .folders = {}, .failing_chunks = {1}});
  fake_.SetFolder("second01",
                  {.name = "s", .files = Files(2, "sf"), .folders = {}, .failing_chunks = {2}});
  // Nothing was collected, so the error becomes the result of the whole listing.
  auto first = List("first001");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Text(), "mediafire: falha simulada");
  // One file was already listed, so the listing succeeds and the root itself, "s", is named as
  // skipped with the error.
  auto second = List("second01");
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->Items.size(), 1u);
  ASSERT_EQ(second->Skipped.size(), 1u);
  EXPECT_EQ(second->Skipped[0].Path, "s");
  // This folder was never set up, so it is the request for its information that is refused, before
  // any walk.
  auto missing = List("nothere1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "mediafire: pasta não encontrada (foi apagada, é privada ou o link está errado)");

  // Ten levels below the root: files down to the eighth, the ninth named as left out.
  for (int level = 0; level <= 10; ++level) {
    FakeMediafire::Folder folder{.name = fmt::format("n{}", level),
                                 .files = Files(1, fmt::format("l{:02d}", level)),
                                 .folders = {},
                                 .failing_chunks = {}};
    if (level < 10)
      folder.folders = {{fmt::format("deep{:04d}", level + 1), fmt::format("n{}", level + 1)}};
    fake_.SetFolder(fmt::format("deep{:04d}", level), folder);
  }
  auto deep = List("deep0000");
  ASSERT_TRUE(deep.has_value()) << deep.error().Text();
  // One file from each of the levels 0 to 8. The depth limit shows up as a skipped folder, not as
  // truncation.
  EXPECT_EQ(deep->Items.size(), 9u);
  EXPECT_FALSE(deep->Truncated);
  ASSERT_EQ(deep->Skipped.size(), 1u);
  // The path names the folder at level 9, the first one not entered; level 10 is never reached, so
  // there is a single entry.
  EXPECT_EQ(deep->Skipped[0].Path, "n0/n1/n2/n3/n4/n5/n6/n7/n8/n9");
  EXPECT_EQ(deep->Skipped[0].Error, "mais de 8 níveis abaixo da pasta");
}

}  // namespace
}  // namespace moxel::resolver
