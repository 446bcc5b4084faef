/*
 * Runs the MEGA resolver against a fake command API built over an in-memory tree, so links,
 * requests, error texts, folder listings and caching are checked without a real server. A test
 * adds nodes to the tree, asks a Mega for a Spec or a WebDir, then compares the result and the
 * requests the fake recorded. The tree and the fake are shared through the fixtures, and a test
 * may queue a scripted answer just before the call that should receive it. The clock is a fixture
 * field moved by hand, so cache ages are exact. Error texts are compared in Portuguese as users
 * see them, so rewording one breaks a test here.
 */
#include "resolver/mega.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/url.h"
#include "megacrypt/megacrypt.h"
#include "resolver/folder_source.h"
#include "resolver/link_resolver.h"
#include "testing/free_port.h"
#include "testing/loopback_guard.h"
#include "testing/mega_fixture.h"

namespace moxel::resolver {
namespace {

using moxel::testing::FakeMegaApi;
using moxel::testing::MegaScripted;
using moxel::testing::MegaTree;
using namespace std::chrono_literals;

// Compared with the recorded header as a whole string, so changing the agent the resolver sends
// means changing this too.
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130 "
    "Safari/537.36";

// Every name is this machine ("mega.nz" among them), so nothing can leave it.
NameLookup MegaOnLoopback() {
  // The result of Parse is dereferenced unchecked, which holds because the literal is a valid IPv4
  // address.
  return [](const std::string&) -> Result<std::vector<http::IpAddress>> {
    return std::vector<http::IpAddress>{*http::IpAddress::Parse("127.0.0.1")};
  };
}

// The command a recorded call sent, and its query values.
Json CommandOf(const moxel::testing::RecordedRequest& call) {
  // A body that is not JSON becomes a default Json, so the caller's comparison fails with a
  // readable difference instead of dereferencing an error.
  auto body = ParseJson(call.body);
  return body ? *body : Json();
}

// Encodes with the system's basenc rather than megacrypt, so a mistake in the project's own
// encoder cannot hide by appearing on both sides of a comparison. The bytes go through stdin
// because a key may contain zero bytes, and -w0 turns off line wrapping. Needs /usr/bin/basenc on
// the machine.
std::string Base64UrlOracle(std::span<const uint8_t> bytes) {
  ProcessOptions options({"/usr/bin/basenc", "--base64url", "-w0"}, 1 << 16, 1 << 16);
  options.stdin_data = std::string(bytes.begin(), bytes.end());
  auto run = RunProcess(Context::Background(), options);
  EXPECT_TRUE(run && run->Succeeded());
  // The trailing "=" is stripped because keys are compared unpadded: 32 bytes encode to 44
  // characters with one "=", leaving 43. A failed run leaves the string empty, and the expectation
  // above has already marked the test as failed.
  std::string out = run ? run->out : "";
  while (!out.empty() && (out.back() == '=' || out.back() == '\n')) out.pop_back();
  return out;
}

// Member order matters: api_ is constructed from tree_, so tree_ must be declared first. The root
// folder is added in the constructor body, after the fake exists, and tests go on adding nodes
// later, so the fake has to see the tree as it is when a request arrives.
class MegaTest : public ::testing::Test {
 protected:
  MegaTest() : api_(tree_) { root_ = tree_.AddFolder("", "Raiz"); }

  std::shared_ptr<Mega> NewMega(int64_t max_reply = int64_t{64} << 20) {
    MegaOptions options;
    options.api_base = api_.ApiBase();
    options.guard = moxel::testing::LoopbackGuard(MegaOnLoopback());
    options.max_reply = max_reply;
    // Reads now_ at each call, so a test moves time by adding to the field. It captures the
    // fixture, so the returned Mega must not be used after the fixture is gone.
    options.now = [this] { return now_; };
    return std::make_shared<Mega>(std::move(options));
  }

  // A success yields a marker text, so an expected failure that did not happen shows up as a plain
  // mismatch rather than an access to an error that is not there.
  std::string ErrorOf(const Result<Spec>& r) { return r ? "(no error)" : r.error().Text(); }
  std::string ErrorOf(const Result<WebDir>& r) { return r ? "(no error)" : r.error().Text(); }

  MegaTree tree_;
  FakeMegaApi api_;
  std::string root_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

// Pins the tolerant parts of the parser as well as the plain forms. When "/file/" appears twice
// the last one wins (A then B gives B), a trailing "folder" with nothing after it is ignored,
// unknown segments are skipped, and text after the handle in "file/H/x" is dropped. Missing keys,
// password links and unknown shapes each have their own error.
TEST(ParseMegaLinkTest, EveryLinkForm) {
  struct Case {
    std::string link;
    bool folder;
    std::string handle, key, file_sub, folder_sub;
    std::string error;  // "" when it parses
  } cases[] = {
      {"https://mega.nz/file/H1#K1", false, "H1", "K1", "", "", ""},
      {"https://mega.nz/embed/H1#K1", false, "H1", "K1", "", "", ""},
      {"https://mega.nz/#!H1!K1", false, "H1", "K1", "", "", ""},
      {"https://mega.nz/folder/H2#K2/file/F", true, "H2", "K2", "F", "", ""},
      {"https://mega.nz/folder/H2#K2/folder/S/file/F", true, "H2", "K2", "F", "S", ""},
      {"https://mega.nz/folder/H2#K2/file/A/file/B", true, "H2", "K2", "B", "", ""},
      {"https://mega.nz/folder/H2#K2/file/A/folder", true, "H2", "K2", "A", "", ""},
      {"https://mega.nz/folder/H2#K2/other/x/file", true, "H2", "K2", "", "", ""},
      {"https://mega.nz/#F!H3!K3!S3", true, "H3", "K3", "", "S3", ""},
      {"https://mega.nz/#F!H3!K3", true, "H3", "K3", "", "", ""},
      {"https://mega.nz/file/H/x#K", false, "H", "K", "", "", ""},
      {"  \thttps://mega.nz/file/H1#K1 \n", false, "H1", "K1", "", "", ""},
      {"https://mega.nz/#F!H3", false, "", "", "", "", "não reconhecido"},
      {"https://mega.nz/#!H1", false, "", "", "", "", "não reconhecido"},
      {"https://mega.nz/#P!AAA", false, "", "", "", "", "link com senha ainda não é aceito"},
      {"https://mega.nz/file/H1", false, "", "", "", "", "sem a chave"},
      {"https://mega.nz/file/H1#", false, "", "", "", "", "sem a chave"},
      {"https://mega.nz/folder/H2#/file/F", false, "", "", "", "", "sem a chave"},
      {"https://mega.nz/file/", false, "", "", "", "", "não reconhecido"},
      {"https://mega.nz/something#x", false, "", "", "", "", "não reconhecido"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    auto got = parseMegaLink(c.link);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
      // Failures found after the URL itself parsed carry the "mega: " prefix; the URL error
      // checked at the end of this test is passed on as it is.
      EXPECT_TRUE(got.error().Text().starts_with("mega: ")) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->folder, c.folder);
    EXPECT_EQ(got->handle, c.handle);
    EXPECT_EQ(got->key, c.key);
    EXPECT_EQ(got->file_sub, c.file_sub);
    EXPECT_EQ(got->folder_sub, c.folder_sub);
  }

  // The host argument changes only the wording of the error: the link is still on mega.nz while
  // the text names mega.example.
  auto bare = parseMegaLink("https://mega.nz/file/", "mega.example");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Text(),
            "mega: link não reconhecido. Use o link de arquivo (mega.example/file/...) ou de "
            "pasta (mega.example/folder/...)");
  auto password = parseMegaLink("https://mega.nz/#P!abc");
  ASSERT_FALSE(password);
  EXPECT_EQ(password.error().Text(),
            "mega: link com senha ainda não é aceito. Abra no site, copie o link sem senha e "
            "cole aqui");
  // Without a scheme the link is no URL at all. The expected text is taken from ParseUrl itself,
  // so this checks that the error is passed through, whatever its wording.
  auto unparsable = parseMegaLink("mega.nz/file/H#K");
  auto url_error = ParseUrl("mega.nz/file/H#K");
  ASSERT_FALSE(unparsable);
  ASSERT_FALSE(url_error);
  EXPECT_EQ(unparsable.error().Text(), url_error.error().Text());
}

// Follows one lone file from link to Spec. The link is padded with spaces: parsing ignores them,
// yet OriginalURL must keep the text exactly as given.
TEST_F(MegaTest, FileLinkSendsTheDownloadCommandAndBuildsTheSpec) {
  const std::string handle = tree_.AddLoneFile("Zelda (Europe).sfc", "zelda bytes");
  const std::string link = "  " + tree_.FileLink(handle) + " ";
  auto mega = NewMega();
  auto spec = mega->resolveMega(Context::Background(), link);
  ASSERT_TRUE(spec) << spec.error().Text();

  const auto calls = api_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  // The first request of a fresh Mega has id 1. A lone file puts no "n" in the query, unlike a
  // file in a shared folder.
  EXPECT_EQ(calls[0].target, "/cs?id=1");
  EXPECT_EQ(calls[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(calls[0].headers.find("User-Agent")->second, kUserAgent);
  // Member order carries no meaning in JSON, so the command is compared as a value.
  EXPECT_EQ(CommandOf(calls[0]), Json::parse(R"([{"a":"g","g":1,"ssl":2,"p":")" + handle + "\"}]"));

  EXPECT_EQ(spec->Kind, "mega");
  EXPECT_EQ(spec->DirectURL, api_.Content().Url(FakeMegaApi::ContentPath(handle)));
  EXPECT_EQ(spec->OriginalURL, link);
  EXPECT_EQ(spec->FilenameHint, "Zelda (Europe).sfc");
  const megacrypt::FileKey key = tree_.Node(handle).file_key;
  // The 32-byte file key is 256 bits at 6 bits per character, which is 43 characters without
  // padding.
  EXPECT_EQ(spec->MegaKey.size(), 43u);
  EXPECT_EQ(spec->MegaKey, Base64UrlOracle(key));
  EXPECT_TRUE(spec->Headers.empty());
  EXPECT_TRUE(spec->Title.empty());
  EXPECT_TRUE(spec->AudioURL.empty());
  EXPECT_TRUE(spec->Extras.empty());
  EXPECT_TRUE(spec->Capa.empty());

  // The same Mega is used again, so the id must go on to 2 instead of restarting with each link.
  ASSERT_TRUE(mega->resolveMega(Context::Background(), tree_.FileLink(handle)));
  ASSERT_EQ(api_.Calls().size(), 2u);
  EXPECT_EQ(api_.Calls()[1].target, "/cs?id=2");
}

// File names come from the uploader's attributes, so both "/" and "\" count as separators and only
// the last element is kept. A name that is just ".." leaves an empty hint, and the link still
// resolves.
TEST_F(MegaTest, RemoteNamesAreCutToTheirLastElement) {
  struct Case {
    const char* name;
    const char* hint;
  } cases[] = {{"..\\..\\jogo.iso", "jogo.iso"}, {"..", ""}, {"a/b/c.bin", "c.bin"}};
  auto mega = NewMega();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string handle = tree_.AddLoneFile(c.name, "x");
    auto spec = mega->resolveMega(Context::Background(), tree_.FileLink(handle));
    ASSERT_TRUE(spec) << spec.error().Text();
    EXPECT_EQ(spec->FilenameHint, c.hint);
  }
}

// Each row is one scripted answer and the text it must produce. Error codes count both bare and
// wrapped in an array, so -9 and [-9] give the same message. An unlisted code is shown by its
// number, an empty "g" is reported as the transfer limit, and a present "g" with attributes that
// do not open is an attribute error.
TEST_F(MegaTest, AnswersAndFailures) {
  const std::string handle = tree_.AddLoneFile("a.bin", "x");
  const std::string link = tree_.FileLink(handle);
  const std::string busy = "mega: o servidor está ocupado. Tente de novo em alguns minutos";
  struct Case {
    int status;
    std::string body;
    std::string want;  // exact text, or a prefix ending in "…"
  } cases[] = {
      {200, "-9", "mega: arquivo não encontrado (o link pode ter sido apagado)"},
      {200, "[-9]", "mega: arquivo não encontrado (o link pode ter sido apagado)"},
      {200, "-3", busy},
      {200, "[-4]", busy},
      {200, "-6", busy},
      {200, "-18", busy},
      {200, "-17", "mega: o limite de transferência do Mega acabou. Tente de novo mais tarde"},
      {200, "-16", "mega: o arquivo foi retirado do ar pelo Mega"},
      {200, "-11", "mega: sem acesso a esse arquivo"},
      {200, "-2", "mega: link inválido"},
      {200, "0", "mega: erro 0"},
      {200, "[-999]", "mega: erro -999"},
      {200, "[]", "mega: resposta inesperada"},
      {200, "{}", "mega: resposta inesperada"},
      {200, "not json", "mega: resposta inesperada"},
      {200, "[\"x\"]", "mega: resposta inesperada: …"},
      {200, "[{\"g\":5}]", "mega: resposta inesperada: …"},
      {500, "[]", "mega: o servidor respondeu HTTP 500"},
      {200, R"([{"s":1,"at":"","g":""}])",
       "mega: o Mega não liberou o download agora (limite de transferência). Tente mais tarde"},
      {200, R"([{"s":1,"at":"AAAA","g":"http://127.0.0.1:9/x"}])",
       "mega: atributos do Mega inválidos"},
  };
  auto mega = NewMega();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    api_.Script(MegaScripted{c.status, c.body});
    auto got = mega->resolveMega(Context::Background(), link);
    ASSERT_FALSE(got);
    if (c.want.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its length is measured instead of assumed to
      // be 1. The size check below then demands some detail after the prefix.
      const std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(got.error().Text().starts_with(prefix)) << got.error().Text();
      EXPECT_GT(got.error().Text().size(), prefix.size());
    } else {
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
  // One "g" command per row shows that no answer is retried, including the codes reported as a
  // busy server.
  EXPECT_EQ(api_.CallCount("g"), static_cast<int>(std::size(cases)));

  // A long answer is cut at the cap and then is no answer at all.
  auto small = NewMega(16);
  // The body is 104 bytes. Cut at 16 it becomes "[-9" and 13 spaces with no closing bracket, which
  // is not valid JSON, so the not-found message for -9 must not appear.
  api_.Script(MegaScripted{200, "[-9" + std::string(100, ' ') + "]"});
  EXPECT_EQ(ErrorOf(small->resolveMega(Context::Background(), link)), "mega: resposta inesperada");

  // Nothing listens: the error says so without the handle or the key.
  MegaOptions closed;
  auto port = moxel::testing::FreePort();
  ASSERT_TRUE(port) << port.error().Text();
  closed.api_base = "http://127.0.0.1:" + std::to_string(*port);
  closed.guard = moxel::testing::LoopbackGuard(MegaOnLoopback());
  Mega refused(std::move(closed));
  const std::string text = ErrorOf(refused.resolveMega(Context::Background(), link));
  EXPECT_TRUE(text.starts_with("mega: ")) << text;
  EXPECT_EQ(text.find(handle), std::string::npos) << text;
  EXPECT_EQ(text.find(megacrypt::Encode(tree_.Node(handle).file_key)), std::string::npos) << text;
}

// A root, A below it and B below A, files at every level, and the ways a listing goes wrong.
class MegaFolderTest : public MegaTest {
 protected:
  // Builds Raiz with raiz.bin and A, A with a.bin and B, and B with b.bin. The files are added
  // from the top down, and the listing tests expect them in that same order.
  MegaFolderTest() {
    a_ = tree_.AddFolder(root_, "A");
    b_ = tree_.AddFolder(a_, "B");
    f_root_ = tree_.AddFile(root_, "raiz.bin", "0");
    f_a_ = tree_.AddFile(a_, "a.bin", "1");
    f_b_ = tree_.AddFile(b_, "b.bin", "2");
  }
  std::vector<std::string> Names(const WebDir& dir) {
    std::vector<std::string> out;
    for (const WebDirItem& item : dir.Items) out.push_back(item.Name);
    return out;
  }
  // The link form a listing gives its items. The host is written out because NewMega leaves
  // web_host at its default.
  std::string ItemURL(const std::string& file) {
    return "https://mega.nz/folder/" + root_ + "#" + tree_.FolderKeyText() + "/file/" + file;
  }
  std::string a_, b_, f_root_, f_a_, f_b_;
};

// Adds nodes that must be left out (a parent that is not in the tree, a type other than file or
// folder, a key that does not open) among ones that must stay. One bad node must not fail the
// whole listing.
TEST_F(MegaFolderTest, ListsEveryReadableFileOfTheTree) {
  const std::string orphan = tree_.AddFile("", "orphan.bin", "o");
  tree_.SetParent(orphan, "gone1234");
  const std::string odd = tree_.AddFile(root_, "odd.bin", "t");
  tree_.SetType(odd, 2);
  const std::string second = tree_.AddFile(b_, "second.bin", "s");
  // Puts a broken pair and a part without a colon ahead of the good one. The reader has to try
  // each part in turn; giving up at the first would lose this file.
  tree_.SetKeys(second, tree_.BrokenKeyPart() + "/" + "nocolon" + "/" + tree_.KeyPart(second));
  const std::string unreadable = tree_.AddFile(a_, "unreadable.bin", "u");
  tree_.SetKeys(unreadable, tree_.BrokenKeyPart());
  // Folder names are cut like file names, so "../x" appears as "x" in the path and cannot climb
  // out of the root.
  const std::string up = tree_.AddFolder(root_, "../x");
  const std::string in_up = tree_.AddFile(up, "up.bin", "x");

  auto mega = NewMega();
  auto dir = mega->listMega(Context::Background(), tree_.FolderLink());
  ASSERT_TRUE(dir) << dir.error().Text();

  const auto calls = api_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "/cs?id=1&n=" + root_);
  EXPECT_EQ(CommandOf(calls[0]), Json::parse(R"([{"a":"f","c":1,"ca":1,"r":1}])"));

  EXPECT_EQ(dir->Name, "Raiz");
  EXPECT_FALSE(dir->Truncated);
  struct Want {
    std::string file, name;
    std::vector<std::string> path;
  } want[] = {
      {f_root_, "raiz.bin", {"Raiz"}},     {f_a_, "a.bin", {"Raiz", "A"}},
      {f_b_, "b.bin", {"Raiz", "A", "B"}}, {second, "second.bin", {"Raiz", "A", "B"}},
      {in_up, "up.bin", {"Raiz", "x"}},
  };
  // Asserted rather than expected, since the loop below indexes Items up to this size.
  ASSERT_EQ(dir->Items.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(dir->Items[i].Name, want[i].name);
    EXPECT_EQ(dir->Items[i].Path, want[i].path);
    EXPECT_EQ(dir->Items[i].URL, ItemURL(want[i].file));
  }
}

// Both the new and the old link form can name a sub-folder. Paths then start at that folder:
// listing A gives "A" and "A/B", without "Raiz" in front.
TEST_F(MegaFolderTest, SubFoldersListOnlyTheirOwnFiles) {
  const std::string key = tree_.FolderKeyText();
  auto mega = NewMega();
  for (const std::string& link : {"https://mega.nz/folder/" + root_ + "#" + key + "/folder/" + a_,
                                  "https://mega.nz/#F!" + root_ + "!" + key + "!" + a_}) {
    SCOPED_TRACE(link);
    auto dir = mega->listMega(Context::Background(), link);
    ASSERT_TRUE(dir) << dir.error().Text();
    EXPECT_EQ(Names(*dir), (std::vector<std::string>{"a.bin", "b.bin"}));
    EXPECT_EQ(dir->Items[0].Path, (std::vector<std::string>{"A"}));
    EXPECT_EQ(dir->Items[1].Path, (std::vector<std::string>{"A", "B"}));
  }
  // A file's handle is refused just like an unknown one, so the sub-folder must be a node of type
  // folder.
  for (const std::string& sub : {f_a_, std::string("nothing1")}) {
    EXPECT_EQ(ErrorOf(mega->listMega(Context::Background(),
                                     "https://mega.nz/#F!" + root_ + "!" + key + "!" + sub)),
              "mega: pasta não encontrada");
  }

  // Uses a tree of its own because the fixture's already has files. A sub-folder alone does not
  // count as content, so this is an error and not an empty listing.
  MegaTree empty;
  const std::string top = empty.AddFolder("", "Vazia");
  empty.AddFolder(top, "Sub");
  FakeMegaApi empty_api(empty);
  MegaOptions options;
  options.api_base = empty_api.ApiBase();
  options.guard = moxel::testing::LoopbackGuard(MegaOnLoopback());
  Mega other(std::move(options));
  EXPECT_EQ(ErrorOf(other.listMega(Context::Background(), empty.FolderLink())),
            "mega: a pasta não tem arquivos");
}

// Moving X below its own child Y makes a loop that never reaches the root, and self.bin is its own
// parent. Walking up from such nodes has to end, and their files are dropped while the rest is
// listed.
TEST_F(MegaFolderTest, ParentCyclesAreSkipped) {
  const std::string x = tree_.AddFolder(root_, "X");
  const std::string y = tree_.AddFolder(x, "Y");
  tree_.SetParent(x, y);
  tree_.AddFile(x, "looped.bin", "l");
  const std::string self = tree_.AddFile(root_, "self.bin", "s");
  tree_.SetParent(self, self);
  auto dir = NewMega()->listMega(Context::Background(), tree_.FolderLink());
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(Names(*dir), (std::vector<std::string>{"raiz.bin", "a.bin", "b.bin"}));
}

TEST_F(MegaFolderTest, ListedFilesResolveFromTheCacheForTenMinutes) {
  auto mega = NewMega();
  ASSERT_TRUE(mega->listMega(Context::Background(), tree_.FolderLink()));
  ASSERT_EQ(api_.CallCount("f"), 1);

  auto spec = mega->resolveMega(Context::Background(), ItemURL(f_b_));
  ASSERT_TRUE(spec) << spec.error().Text();
  EXPECT_EQ(api_.CallCount("f"), 1);
  const auto calls = api_.Calls();
  // Listing and resolving share one id sequence, so this is request 2. The shared folder goes in
  // the query as "n" and the file's handle goes in the command as "n", where a lone file uses "p".
  EXPECT_EQ(calls.back().target, "/cs?id=2&n=" + root_);
  EXPECT_EQ(CommandOf(calls.back()),
            Json::parse(R"([{"a":"g","g":1,"ssl":2,"n":")" + f_b_ + "\"}]"));
  EXPECT_EQ(spec->FilenameHint, "b.bin");
  EXPECT_EQ(spec->MegaKey, megacrypt::Encode(tree_.Node(f_b_).file_key));
  EXPECT_EQ(spec->OriginalURL, ItemURL(f_b_));

  // Age counts from when the listing was stored. At 9:59 it is still used; two seconds later, at
  // 10:01, it is fetched again although it was read in between, so a read does not extend its
  // life.
  now_ += 9min + 59s;
  ASSERT_TRUE(mega->resolveMega(Context::Background(), ItemURL(f_a_)));
  EXPECT_EQ(api_.CallCount("f"), 1);
  now_ += 2s;
  ASSERT_TRUE(mega->resolveMega(Context::Background(), ItemURL(f_a_)));
  EXPECT_EQ(api_.CallCount("f"), 2);

  EXPECT_EQ(ErrorOf(mega->resolveMega(Context::Background(), ItemURL("gone5678"))),
            "mega: o arquivo não está mais na pasta");
  EXPECT_EQ(ErrorOf(mega->resolveMega(Context::Background(), tree_.FolderLink())),
            "mega: link de pasta chegou ao resolver sem ser aberto em arquivos");
}

// A key of 15 bytes is refused before any request is sent. A wrong key of the right length, 16
// bytes, is only noticed after the listing arrives, and asking twice costs two requests, so a
// listing that opened nothing is not cached.
TEST_F(MegaFolderTest, FolderKeysAndTheCacheBound) {
  auto mega = NewMega();
  const std::string short_key =
      "https://mega.nz/folder/" + root_ + "#" + megacrypt::Encode(std::vector<uint8_t>(15, 1));
  EXPECT_EQ(ErrorOf(mega->listMega(Context::Background(), short_key)),
            "mega: chave da pasta inválida. Copie o link inteiro, com o que vem depois do #");
  EXPECT_TRUE(api_.Calls().empty());

  const std::string wrong =
      "https://mega.nz/folder/" + root_ + "#" + megacrypt::Encode(std::vector<uint8_t>(16, 7));
  const std::string opens_nothing =
      "mega: a chave do link não abre a pasta. Copie o link inteiro, com o que vem depois do #";
  EXPECT_EQ(ErrorOf(mega->listMega(Context::Background(), wrong)), opens_nothing);
  EXPECT_EQ(ErrorOf(mega->listMega(Context::Background(), wrong)), opens_nothing);
  EXPECT_EQ(api_.CallCount("f"), 2);

  // The fake answers every handle with the same tree, so each handle is a folder of its own.
  auto link = [&](int i) {
    return "https://mega.nz/folder/H" + std::to_string(i) + "#" + tree_.FolderKeyText();
  };
  // 33 listings fit at once: asking for H1 again costs nothing. Storing H34 pushes H1 out even
  // though it was just read, so the last request fetches it anew. With the 2 failed calls, the
  // count goes 35, 35, 36, 37. The clock stands still, so none of this comes from age.
  for (int i = 1; i <= 33; ++i) ASSERT_TRUE(mega->listMega(Context::Background(), link(i)));
  ASSERT_EQ(api_.CallCount("f"), 2 + 33);
  ASSERT_TRUE(mega->listMega(Context::Background(), link(1)));
  EXPECT_EQ(api_.CallCount("f"), 2 + 33);
  ASSERT_TRUE(mega->listMega(Context::Background(), link(34)));
  EXPECT_EQ(api_.CallCount("f"), 2 + 34);
  ASSERT_TRUE(mega->listMega(Context::Background(), link(1)));
  EXPECT_EQ(api_.CallCount("f"), 2 + 35);
}

// Enters through the general resolver and the folder source instead of calling Mega directly, both
// backed by the same instance. MEGA's own error texts must come through unchanged, and another
// file host gets the unsupported-site error.
TEST_F(MegaFolderTest, TheDispatchSendsMegaLinksHere) {
  auto mega = NewMega();
  LinkResolverOptions options;
  options.guard = moxel::testing::LoopbackGuard(MegaOnLoopback());
  options.host = MegaHostSlot(mega);
  LinkResolver resolver(std::move(options));

  const std::string lone = tree_.AddLoneFile("Metroid.sfc", "m");
  auto spec = resolver.ResolveForCategory(Context::Background(), tree_.FileLink(lone), "snes");
  ASSERT_TRUE(spec) << spec.error().Text();
  EXPECT_EQ(spec->Kind, "mega");
  EXPECT_EQ(spec->FilenameHint, "Metroid.sfc");

  api_.Script(MegaScripted{200, "-9"});
  EXPECT_EQ(ErrorOf(resolver.Resolve(Context::Background(), tree_.FileLink(lone))),
            "mega: arquivo não encontrado (o link pode ter sido apagado)");
  EXPECT_EQ(ErrorOf(resolver.Resolve(Context::Background(), "https://gofile.io/d/abc")),
            "site não suportado: gofile");

  auto source = ShippedFolderSource(mega);
  EXPECT_TRUE(source->IsHostFolder(tree_.FolderLink()));
  // A folder link that names one of its files is a single download, so it must not be opened as a
  // folder.
  EXPECT_FALSE(source->IsHostFolder(ItemURL(f_a_)));
  auto dir = source->ListFolder(Context::Background(), tree_.FolderLink());
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(Names(*dir), (std::vector<std::string>{"raiz.bin", "a.bin", "b.bin"}));

  api_.Script(MegaScripted{200, "-11"});
  // A different handle is needed here: the fixture's folder was just listed and would be answered
  // from the cache, leaving the scripted -11 unread.
  const std::string other = "https://mega.nz/folder/Other1#" + tree_.FolderKeyText();
  auto failed = source->ListFolder(Context::Background(), other);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "mega: sem acesso a esse arquivo");
}

}  // namespace
}  // namespace moxel::resolver
