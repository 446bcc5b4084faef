/*
 * Checks the fake Drive on its own, so that tests built on it can rely on its answers. The tree
 * test works on DriveTree alone. The paging and hold tests serve a tree through FakeDrive and send
 * real HTTP requests to its API address, the first reading pages with the resolver's own query
 * builder and decoder. The last test starts no fake server and looks at the component from
 * RefusingGDrive.
 */
#include "testing/fake_drive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/http/client.h"
#include "resolver/gdrive_fast.h"
#include "testing/eventually.h"

namespace moxel::testing {
namespace {

using namespace std::chrono_literals;

TEST(FakeDriveTest, TreeLookupsAndGenerators) {
  DriveTree tree;
  Id root = tree.AddFolder("", "Jogos");
  Id snes = tree.AddFolder(root, "SNES");
  Id file = tree.AddFile(snes, {.name = "a.sfc", .content = "abc"});
  EXPECT_EQ(root.size(), 33u);
  EXPECT_EQ(tree.IdOf("Jogos/SNES/a.sfc"), file);
  EXPECT_EQ(tree.IdOf("Jogos/PS1"), "");
  // The size was left at -1, so it comes from the content: "abc" gives 3.
  EXPECT_EQ(tree.Find(file)->file.size, 3);

  DriveTree gen = DriveTree::Generate(5, 40, 2, 7);
  Id g = gen.IdOf("Gerada");
  ASSERT_FALSE(g.empty());
  int files = 0, folders = 0;
  // The root enters at depth 0 and isn't counted itself, so a folder directly under it is walked
  // at depth 1 and the deepest allowed one at 2. The lambda calls itself, hence std::function
  // rather than auto.
  std::function<void(const Id&, int)> walk = [&](const Id& at, int depth) {
    EXPECT_LE(depth, 2);
    for (const auto* n : gen.Children(at)) {
      if (n->folder) {
        ++folders;
        walk(n->id, depth + 1);
      } else {
        ++files;
      }
    }
  };
  walk(g, 0);
  EXPECT_EQ(folders, 5);
  EXPECT_EQ(files, 40);

  auto parsed = DriveTree::FromJson(*ParseJson(
      R"({"name":"R","children":[{"name":"S","children":[{"name":"x.bin","size":5}]}]})"));
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->Find(parsed->IdOf("R/S/x.bin"))->file.size, 5);
  // A document without a name is refused with an error, not turned into a nameless root.
  EXPECT_FALSE(DriveTree::FromJson(*ParseJson(R"({"children":[]})")));
}

TEST(FakeDriveTest, ApiTokensAreBoundToTheirQuery) {
  DriveTree tree;
  Id root = tree.AddFolder("", "R");
  // Five files against a page size of 2 leave three unread after the first page, which guarantees
  // a next-page token.
  for (int i = 0; i < 5; ++i) tree.AddFile(root, {.name = "f", .created_ms = 1000 + i});
  FakeDrive fake(tree, "k");
  http::Client client;
  auto get = [&](std::string url) {
    http::Request req;
    req.url = std::move(url);
    return client.Do(Context::Background(), std::move(req));
  };
  const std::string api = fake.Endpoints().api;
  const std::string q = resolver::gdriveBaseQuery(root);
  auto first = get(resolver::gdriveFastQueryURL(api, "k", q, "createdTime", 2, ""));
  ASSERT_TRUE(first);
  auto page = resolver::decodeGDriveFastPage(*ParseJson(first->body));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Files.size(), 2u);
  ASSERT_FALSE(page->NextPageToken.empty());
  // Key, folder and page size stay the same; only the order changes, so the 400 comes from using
  // the token with another ordering.
  auto other =
      get(resolver::gdriveFastQueryURL(api, "k", q, "createdTime desc", 2, page->NextPageToken));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 400);
  auto bad_key = get(resolver::gdriveFastQueryURL(api, "x", q, "", 2, ""));
  ASSERT_TRUE(bad_key);
  EXPECT_EQ(bad_key->status, 400);
  EXPECT_NE(bad_key->body.find("API key not valid"), std::string::npos);
  // The refused requests count too: one good page, one mismatched token and one bad key make 3.
  EXPECT_EQ(fake.Count("list", root), 3);
}

TEST(FakeDriveTest, AHeldFolderLetsPassesThroughOneRequestEach) {
  DriveTree tree;
  const Id root = tree.AddFolder("", "R");
  FakeDrive fake(tree, "k");
  const std::string meta = fake.Endpoints().api + "/files/" + root + "?key=k";
  // Atomic because get runs on several threads while the test thread polls the count.
  std::atomic<int> answered{0};
  auto get = [&] {
    http::Client client;
    http::Request req;
    req.url = meta;
    auto reply = client.Do(Context::Background(), std::move(req));
    EXPECT_TRUE(reply && reply->status == 200);
    ++answered;
  };

  fake.Hold(root);
  // The next get runs on the test's own thread, so without this pass it would block with nobody
  // left to release it.
  fake.Pass(root, 1);
  get();  // a pass given ahead is taken by the next request
  EXPECT_EQ(answered, 1);

  std::thread first(get), second(get);
  ASSERT_TRUE(fake.WaitForHeld(2, 30s));
  fake.Pass(root, 1);
  // One goes, the other stays held.
  ASSERT_TRUE(Eventually([&] { return answered == 2; }));
  EXPECT_TRUE(fake.WaitForHeld(1, 30s));
  // Either thread may have taken the pass, so both are joined only after the release.
  fake.Release(root);
  first.join();
  second.join();
  EXPECT_EQ(answered, 3);

  // Release dropped what was left of the passes: a new hold holds again.
  fake.Pass(root, 1);
  // Had the unused pass survived, the third request would slip through the new hold and the wait
  // below would run out.
  fake.Release(root);
  fake.Hold(root);
  std::thread third(get);
  EXPECT_TRUE(fake.WaitForHeld(1, 30s));
  fake.Release(root);
  third.join();
  EXPECT_EQ(answered, 4);
}

TEST(FakeDriveTest, RefusingDriveFailsWithoutLeavingTheMachine) {
  auto drive = RefusingGDrive();
  EXPECT_TRUE(drive->Options().connect_check(*http::IpAddress::Parse("127.0.0.1"), 1));
  EXPECT_FALSE(drive->Options().connect_check(*http::IpAddress::Parse("142.250.1.1"), 443));
  for (const auto& base : {drive->Options().endpoints.web, drive->Options().endpoints.download,
                           drive->Options().endpoints.api}) {
    EXPECT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  }
  auto listed = drive->ListGDriveFolder(Context::Background(), "1AbC_-xyz9");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().Text().starts_with("google drive: ")) << listed.error().Text();
}

}  // namespace
}  // namespace moxel::testing
