/*
 * Runs FileHosts against a fake OneDrive server and checks link parsing, token reuse, error texts
 * and folder walks. The fixture owns the server, a clock moved by hand and the FileHosts under
 * test; tests register items and shares on the fake, then resolve or list links. The fake's
 * request counts show whether a token was reused, renewed or refused. Link parsing needs no server
 * and is tested without the fixture.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "resolver/filehosts.h"
#include "testing/fake_file_hosts.h"
#include "testing/loopback_guard.h"

namespace moxel::resolver {
namespace {

using ::testing::ElementsAre;
using testing::FakeOneDrive;
using Clock = std::chrono::steady_clock;

// Member order matters: hosts_ is declared last and so destroyed first, while the clock its
// callback reads through this still exists.
class OneDriveTest : public ::testing::Test {
 protected:
  void SetUp() override { Make({}); }
  // Replaces FileHosts, and with it the cached token, while the fake keeps its items and running
  // request counts.
  void Make(WalkLimits limits) {
    hosts_ = std::make_unique<FileHosts>(FileHostOptions{
        .guard = testing::LoopbackGuard(),
        .ep = fake_.Endpoints(),
        .limits = limits,
        .now = [this] { return Clock::time_point(std::chrono::minutes(minutes_.load())); },
        .mega = {},
        .webdir = {}});
  }
  // A file shared on its own.
  std::string ShareFile(const std::string& id, const std::string& name,
                        std::string url = "https://dl.example/f") {
    fake_.AddItem({.drive = "d1", .id = id, .name = name, .download_url = std::move(url)});
    const std::string link = "https://1drv.ms/u/s!" + id;
    fake_.Share(link, "d1", id);
    return link;
  }

  FakeOneDrive fake_;
  std::atomic<int> minutes_{100};
  std::unique_ptr<FileHosts> hosts_;
};

TEST(OneDriveLinkTest, SplitAndFolderLinks) {
  // "%21" decodes to '!', which the id form allows, so the drive comes back as "d!1".
  const OnedriveParts parts = onedriveSplit("https://1drv.ms/f/s!Ab#moxel-od=d%211/i.2");
  EXPECT_EQ(parts.share, "https://1drv.ms/f/s!Ab");
  EXPECT_EQ(parts.drive, "d!1");
  EXPECT_EQ(parts.item, "i.2");
  // The extra slash makes the item "i/x". Refusing it must clear the drive as well, as the next
  // check shows.
  EXPECT_EQ(onedriveSplit("https://1drv.ms/f/s!Ab#moxel-od=d1/i/x").item, "");
  EXPECT_EQ(onedriveSplit("https://1drv.ms/f/s!Ab#moxel-od=d1/i/x").drive, "");
  EXPECT_TRUE(onedriveFolderLink("https://1drv.ms/f/s!Ab"));
  EXPECT_TRUE(onedriveFolderLink("https://WWW.1DRV.MS/f/s!Ab#moxel-od=d1/i/x"));
  // Here the fragment is valid, so the link means one file of the folder.
  EXPECT_FALSE(onedriveFolderLink("https://1drv.ms/f/s!Ab#moxel-od=d1/i1"));
  EXPECT_FALSE(onedriveFolderLink("https://onedrive.live.com/f/s!Ab"));
  EXPECT_FALSE(onedriveFolderLink("https://1drv.ms/u/s!Ab"));
}

// Follows the token count through reuse, expiry and concurrent callers.
TEST_F(OneDriveTest, TokensAreSharedAndRenewed) {
  const std::string link = ShareFile("i1", "a.iso");
  for (int i = 0; i < 2; ++i) {
    auto spec = hosts_->Resolve(Context::Background(), link);
    ASSERT_TRUE(spec.has_value()) << spec.error().Text();
  }
  EXPECT_EQ(fake_.TokenRequests(), 1);
  // Moves the clock from minute 100 to 131, which has to exceed the default token lifetime for the
  // second request to happen.
  minutes_ += 31;
  ASSERT_TRUE(hosts_->Resolve(Context::Background(), link).has_value());
  EXPECT_EQ(fake_.TokenRequests(), 2);

  // Eight at once with no token cached make one token request.
  Make({});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (hosts_->Resolve(Context::Background(), link)) ++ok;
    });
  }
  // All threads must finish before ok and the token count are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  // Two requests came before the new FileHosts, so 3 means the eight threads shared a single one.
  EXPECT_EQ(fake_.TokenRequests(), 3);

  const auto tokens = fake_.Http().RequestsFor("/v1.0/token");
  ASSERT_FALSE(tokens.empty());
  EXPECT_EQ(tokens[0].method, "POST");
  EXPECT_EQ(tokens[0].body, "{\"appId\":\"8f3d2b71-6c4e-4a95-b0d7-2e19c5a4f860\"}");
  const std::string share_path = "/_api/v2.0/shares/u!" + EncodeBase64Url(link) + "/driveitem";
  const auto asked = fake_.Http().RequestsFor(share_path);
  ASSERT_FALSE(asked.empty());
  // The first request for the share used the first token issued, sent under the "Badger" scheme
  // and not "Bearer".
  EXPECT_EQ(asked[0].headers.find("Authorization")->second, "Badger t1");
  EXPECT_EQ(asked[0].headers.find("Prefer")->second, "autoredeem");
}

// Covers three refusals: a revoked token, a private share and an empty token answer.
TEST_F(OneDriveTest, ARevokedTokenIsReplacedOnce) {
  const std::string link = ShareFile("i1", "a.iso");
  ASSERT_TRUE(hosts_->Resolve(Context::Background(), link).has_value());
  // The fake now refuses a token that FileHosts still holds. The next resolve is turned down,
  // clears it and succeeds with a second one, so the count goes from 1 to 2.
  fake_.RevokeTokens();
  auto again = hosts_->Resolve(Context::Background(), link);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(fake_.TokenRequests(), 2);

  const std::string closed = ShareFile("i2", "b.iso");
  fake_.MakePrivate(closed);
  auto refused = hosts_->Resolve(Context::Background(), closed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "onedrive: o link não está público. Compartilhe como \"qualquer pessoa com o link\"");
  // Still 2, so the private share was not answered with a 401: that would have dropped the cached
  // token and made a third request.
  EXPECT_EQ(fake_.TokenRequests(), 2);

  // Revoking first forces a renewal, which then meets the empty token. The status in the expected
  // text is 200 because the missing token is the failure, not the HTTP code.
  fake_.RevokeTokens();
  fake_.SetTokenAnswer(Json{{"token", ""}});
  auto no_token = hosts_->Resolve(Context::Background(), link);
  ASSERT_FALSE(no_token.has_value());
  EXPECT_EQ(no_token.error().Text(), "onedrive: token anônimo recusado (HTTP 200)");
}

TEST_F(OneDriveTest, ResolveErrors) {
  const std::string nolink = ShareFile("i3", "c.iso", "");
  fake_.AddItem({.drive = "d1", .id = "dir", .name = "pasta", .folder = true});
  const std::string folder = "https://onedrive.live.com/redir?resid=dir";
  fake_.Share(folder, "d1", "dir");
  // Status 400 with an empty message matches neither the not-found nor the 403 case, so the text
  // falls back to the error code, "invalidRequest".
  fake_.Http().Handle(
      "/_api/v2.0/shares/u!" + EncodeBase64Url("https://1drv.ms/u/s!odd") + "/driveitem",
      [](const httplib::Request&, httplib::Response& res) {
        res.status = 400;
        res.set_content(R"({"error":{"code":"invalidRequest","message":""}})", "application/json");
      });
  // The last case has a share that exists and an item that does not: the first call succeeds and
  // the second fails, hence "arquivo da pasta" instead of "arquivo".
  const std::pair<std::string, std::string> cases[] = {
      {"https://1drv.ms/u/s!none",
       "onedrive: arquivo não encontrado (o link foi apagado ou desativado)"},
      {"https://1drv.ms/u/s!odd", "onedrive: invalidRequest"},
      {folder,
       "onedrive: esse link é de uma pasta. Use o link do botão Compartilhar (1drv.ms/f/...) "
       "para baixar a pasta inteira"},
      {nolink, "onedrive: o site não liberou o download do arquivo"},
      {nolink + "#moxel-od=d1/missing",
       "onedrive: arquivo da pasta não encontrado (o link foi "
       "apagado ou desativado)"},
  };
  for (const auto& [link, want] : cases) {
    SCOPED_TRACE(link);
    auto spec = hosts_->Resolve(Context::Background(), link);
    ASSERT_FALSE(spec.has_value());
    EXPECT_EQ(spec.error().Text(), want);
  }
}

TEST_F(OneDriveTest, WalksSharedFolders) {
  // With two entries a page, the root's four children need a second page: a and b, then c and sub.
  fake_.SetPageSize(2);
  const std::string link = "https://1drv.ms/f/s!Root";
  fake_.AddItem({.drive = "d1",
                 .id = "root",
                 .name = "Jogos",
                 .folder = true,
                 .children = {"a", "b", "c", "sub"}});
  fake_.AddItem({.drive = "d1", .id = "a", .name = "a.iso", .download_url = "https://dl/a"});
  fake_.AddItem({.drive = "d1", .id = "b", .name = "b.iso", .download_url = "https://dl/b"});
  fake_.AddItem({.drive = "d1", .id = "c", .name = "c.iso", .download_url = "https://dl/c"});
  fake_.AddItem({.drive = "d1", .id = "sub", .name = "SNES", .folder = true, .children = {"d"}});
  fake_.AddItem({.drive = "d1", .id = "d", .name = "d.sfc", .download_url = "https://dl/d"});
  fake_.Share(link, "d1", "root");
  auto listed = hosts_->ListHostFolder(Context::Background(), link);
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  EXPECT_EQ(listed->Name, "Jogos");
  // a, b and c come first and d last, because subfolders are visited after the pages of their
  // parent. The checks on Items[3] rely on this order.
  ASSERT_EQ(listed->Items.size(), 4u);
  EXPECT_EQ(listed->Items[0].URL, link + "#moxel-od=d1/a");
  // The path starts with the listing's own name, followed by the subfolders.
  EXPECT_THAT(listed->Items[3].Path, ElementsAre("Jogos", "SNES"));
  EXPECT_TRUE(listed->Skipped.empty());
  EXPECT_FALSE(listed->Truncated);
  // A listed file resolves to its own item.
  auto file = hosts_->Resolve(Context::Background(), listed->Items[3].URL);
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  EXPECT_EQ(file->DirectURL, "https://dl/d");
  // One request, made by resolving the file: the listing read the folders' children and did not
  // ask for d itself.
  EXPECT_EQ(fake_.Http().RequestsFor("/_api/v2.0/drives/d1/items/d").size(), 1u);

  // A next page on another host is not asked for.
  fake_.SetForeignNextLink("root", "http://127.0.0.2:1/steal?token=x");
  auto foreign = hosts_->ListHostFolder(Context::Background(), link);
  ASSERT_TRUE(foreign.has_value()) << foreign.error().Text();
  EXPECT_EQ(foreign->Items.size(), 2u);  // a, b and nothing of the second page
  ASSERT_EQ(foreign->Skipped.size(), 1u);
  EXPECT_EQ(foreign->Skipped[0].Path, "Jogos");

  // A file shared alone lists as itself.
  const std::string single = ShareFile("one", "one.iso");
  // onedriveFolderLink refuses a "/u/" link, but listOneDrive accepts a share of either sort when
  // called directly.
  auto alone = hosts_->listOneDrive(Context::Background(), single);
  ASSERT_TRUE(alone.has_value()) << alone.error().Text();
  ASSERT_EQ(alone->Items.size(), 1u);
  EXPECT_EQ(alone->Items[0].URL, single);
  EXPECT_EQ(alone->Items[0].Name, "one.iso");
}

// Builds a chain of ten folders, L0 to L9, with one file in each.
TEST_F(OneDriveTest, DeepTreesAreTruncated) {
  const std::string link = "https://1drv.ms/f/s!Deep";
  for (int level = 0; level <= 9; ++level) {
    FakeOneDrive::Item folder{.drive = "d1",
                              .id = fmt::format("L{}", level),
                              .name = fmt::format("n{}", level),
                              .folder = true,
                              .children = {fmt::format("F{}", level)}};
    // L9 has no subfolder, so the chain ends one level past the limit and produces exactly one
    // skipped entry.
    if (level < 9) folder.children.push_back(fmt::format("L{}", level + 1));
    fake_.AddItem(folder);
    fake_.AddItem({.drive = "d1",
                   .id = fmt::format("F{}", level),
                   .name = fmt::format("f{}.bin", level),
                   .download_url = "https://dl/x"});
  }
  fake_.Share(link, "d1", "L0");
  auto listed = hosts_->ListHostFolder(Context::Background(), link);
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  // F0 to F8, at depths 0 to 8. L9 would be depth 9, so it is skipped with its file and the
  // listing is marked truncated.
  EXPECT_EQ(listed->Items.size(), 9u);
  EXPECT_TRUE(listed->Truncated);
  ASSERT_EQ(listed->Skipped.size(), 1u);
  EXPECT_EQ(listed->Skipped[0].Error, "mais de 8 níveis abaixo da pasta");
}

}  // namespace
}  // namespace moxel::resolver
