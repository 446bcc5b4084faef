/*
 * Runs FileHosts against fake services on the loopback address and compares results and
 * user-facing messages with fixed texts. The early tests cover header names, link rules and
 * address building, then come the Pixeldrain and Dropbox resolvers with their failure answers. The
 * last two go through the dispatch: one from a LinkResolver down to each service, the other
 * through ListFolder to see which lister answers. Links keep the services' real names while
 * ServiceEndpoints redirects the requests to the fakes, so a test must pass the fakes' endpoints
 * to Hosts before it resolves anything.
 */
#include "resolver/filehosts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "resolver/folder_source.h"
#include "resolver/link_resolver.h"
#include "testing/fake_file_hosts.h"
#include "testing/loopback_guard.h"

namespace moxel::resolver {
namespace {

using ::testing::ElementsAre;

// The loopback guard lets requests reach the fakes. The MEGA slot stays empty, so MEGA links take
// the paths for a missing resolver or lister, and an empty `webdir` gets the constructor's default
// lister.
std::unique_ptr<FileHosts> Hosts(ServiceEndpoints ep, ListFn webdir = {}) {
  return std::make_unique<FileHosts>(FileHostOptions{.guard = testing::LoopbackGuard(),
                                                     .ep = std::move(ep),
                                                     .limits = {},
                                                     .now = {},
                                                     .mega = {},
                                                     .webdir = std::move(webdir)});
}

// Links carry the services' real names; a lookup of them answers a documentation address, so
// the link check passes and no query leaves the machine.
AddressGuard OfflineGuard() {
  return testing::LoopbackGuard([](const std::string&) -> Result<std::vector<http::IpAddress>> {
    return std::vector{*http::IpAddress::Parse("203.0.113.10")};
  });
}

TEST(FileHostTextTest, DispositionAndFirstNonEmpty) {
  // The escapes decode to "../../x.iso", of which only the last part may survive as a file name.
  EXPECT_EQ(dispositionName("attachment; filename*=UTF-8''..%2F..%2Fx.iso"), "x.iso");
  // After C++ unescaping the header holds doubled backslashes, which a quoted string reads as
  // single ones: "..\..\y.bin". Backslashes must therefore separate directories as slashes do.
  EXPECT_EQ(dispositionName("attachment; filename=\"..\\\\..\\\\y.bin\""), "y.bin");
  // The extended form wins although it stands second in the header.
  EXPECT_EQ(dispositionName("attachment; filename=\"a.iso\"; filename*=UTF-8''b%20c.iso"),
            "b c.iso");
  // A quote that never closes makes the value malformed, and the result is empty rather than a
  // partial name.
  EXPECT_EQ(dispositionName("attachment; filename=\"unclosed"), "");
  EXPECT_EQ(dispositionName(""), "");
  // Blank values are passed over, but the chosen one keeps its outer spaces.
  EXPECT_EQ(firstNonEmpty({"", "  ", " x ", "y"}), " x ");
  EXPECT_EQ(firstNonEmpty({"", " "}), "");
}

TEST(PixeldrainTest, Ids) {
  // An identifier of three characters is refused here, while the eight letters and digits below
  // pass, with or without further path elements.
  EXPECT_EQ(pixeldrainFileID("https://pixeldrain.com/u/abc"), std::nullopt);
  EXPECT_EQ(pixeldrainFileID("https://pixeldrain.com/u/AbCd1234/extra"), "AbCd1234");
  EXPECT_EQ(pixeldrainFileID("https://pixeldrain.com/api/file/AbCd1234/info"), "AbCd1234");
  // File and list links exclude each other, which lets the dispatch tell a download from a
  // listing.
  EXPECT_EQ(pixeldrainFileID("https://pixeldrain.com/l/AbCd1234"), std::nullopt);
  EXPECT_EQ(pixeldrainListID("https://pixeldrain.com/l/AbCd1234"), "AbCd1234");
  EXPECT_EQ(pixeldrainListID("https://pixeldrain.com/api/list/AbCd1234"), "AbCd1234");
  // Differs from the accepted identifier above only by the dash, so the dash alone causes the
  // refusal.
  EXPECT_EQ(pixeldrainListID("https://pixeldrain.com/l/Ab-d1234"), std::nullopt);
  EXPECT_EQ(pixeldrainFileID("not a link"), std::nullopt);
}

TEST(PixeldrainTest, ResolvesAndRefuses) {
  testing::FakePixeldrain fake;
  auto hosts = Hosts(fake.Endpoints());
  // The name carries Windows-style parent directories; the hint checked below must be the bare
  // "Jogo.iso".
  fake.SetFile("Good1234", {{"success", true}, {"name", "..\\..\\Jogo.iso"}, {"size", 10}});
  // The captcha state comes with a message of its own, "limite", yet the expected text is the
  // fixed captcha explanation, so that state must win over the message.
  fake.SetFile("Capt1234", {{"success", true},
                            {"availability", "file_rate_limited_captcha_required"},
                            {"availability_message", "limite"}});
  fake.SetFile("Lock1234", {{"success", true}, {"can_download", false}});
  // An availability without a special meaning shows the service's message, here "pausado".
  fake.SetFile("Msg01234",
               {{"success", true}, {"availability", "x"}, {"availability_message", "pausado"}});
  fake.SetFile("Gone1234", {{"success", false}, {"value", "not_found"}});
  fake.SetFile("Nope1234", {{"success", false}, {"value", "forbidden"}});
  // Both of these fail inside hostGetJSON although the status is 200: the first body is not JSON,
  // and the second, at 9 MiB, is cut by the 8 MiB cap.
  fake.Http().ServeText("/api/file/Html1234/info", "<html>");
  fake.Http().ServeBytes("/api/file/Huge1234/info", 9u << 20);

  auto good = hosts->resolvePixeldrain(Context::Background(), "https://pixeldrain.com/u/Good1234");
  ASSERT_TRUE(good.has_value()) << good.error().Text();
  EXPECT_EQ(good->Kind, "pixeldrain");
  // The address starts with the fake's base, which shows that it is built from the endpoints and
  // not from the link's host.
  EXPECT_EQ(good->DirectURL, fake.Http().Url("/api/file/Good1234?download"));
  EXPECT_EQ(good->FilenameHint, "Jogo.iso");

  // Each entry pairs a link with its whole message. The last two fail on the link's form: a list
  // has to be opened into files before it reaches the resolver, and "abc" is no identifier.
  const std::pair<std::string, std::string> cases[] = {
      {"https://pixeldrain.com/u/Capt1234",
       "pixeldrain: o arquivo foi baixado demais e o Pixeldrain pediu captcha. Abra o link no "
       "navegador ou tente mais tarde"},
      {"https://pixeldrain.com/u/Lock1234", "pixeldrain: o arquivo está bloqueado agora"},
      {"https://pixeldrain.com/u/Msg01234", "pixeldrain: pausado"},
      {"https://pixeldrain.com/u/Gone1234",
       "pixeldrain: arquivo não encontrado (o link pode ter expirado)"},
      {"https://pixeldrain.com/u/Nope1234", "pixeldrain: forbidden"},
      {"https://pixeldrain.com/u/Html1234", "pixeldrain: resposta inesperada (HTTP 200)"},
      {"https://pixeldrain.com/u/Huge1234", "pixeldrain: resposta inesperada (HTTP 200)"},
      {"https://pixeldrain.com/l/List1234",
       "pixeldrain: link de lista chegou ao resolver sem ser aberto em arquivos"},
      {"https://pixeldrain.com/u/abc",
       "pixeldrain: link não reconhecido. Use o link do arquivo (pixeldrain.com/u/...) ou da "
       "lista (pixeldrain.com/l/...)"},
  };
  for (const auto& [link, want] : cases) {
    // Adds the link to any failure message, since the assertions below are the same lines for
    // every case.
    SCOPED_TRACE(link);
    auto spec = hosts->resolvePixeldrain(Context::Background(), link);
    ASSERT_FALSE(spec.has_value());
    EXPECT_EQ(spec.error().Text(), want);
  }
}

TEST(PixeldrainTest, Lists) {
  testing::FakePixeldrain fake;
  auto hosts = Hosts(fake.Endpoints());
  // The inner braces become a JSON array because each element is itself an object, not a pair of
  // name and value. The three entries are a plain file, one with a dash in its identifier and one
  // whose name climbs a directory.
  fake.SetList("List1234", {{"success", true},
                            {"title", ""},
                            {"files",
                             {{{"id", "File0001"}, {"name", "a.sfc"}},
                              {{"id", "bad-id01"}, {"name", "skip.sfc"}},
                              {{"id", "File0002"}, {"name", "../b.sfc"}}}}});
  fake.SetList("Gone1234", {{"success", false}});
  auto listed = hosts->ListHostFolder(Context::Background(), "https://pixeldrain.com/l/List1234");
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  // The title is empty, so the list is named after its identifier.
  EXPECT_EQ(listed->Name, "Pixeldrain List1234");
  // Three entries went in; the one with the invalid identifier is left out and the listing still
  // succeeds.
  ASSERT_EQ(listed->Items.size(), 2u);
  EXPECT_EQ(listed->Items[0].URL, fake.Http().Url("/api/file/File0001?download"));
  EXPECT_EQ(listed->Items[1].Name, "b.sfc");
  // A list has no sub-folders, so the path of each item holds just the list's name.
  for (const WebDirItem& item : listed->Items) EXPECT_THAT(item.Path, ElementsAre(listed->Name));
  auto gone = hosts->ListHostFolder(Context::Background(), "https://pixeldrain.com/l/Gone1234");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "pixeldrain: lista não encontrada (o link pode ter expirado)");
}

TEST(DropboxTest, DownloadAddresses) {
  auto hosts = Hosts(ServiceEndpoints{});
  // Expected addresses keep the path with its escapes, use the www host and have their parameters
  // in name order. In the first case raw, st and dl=0 go and dl=1 is added; in the second the
  // fragment goes, while e and rlkey stay because they belong to the share.
  const std::pair<std::string, std::string> cases[] = {
      {"https://www.dropbox.com/s/abc/Game.iso?raw=1&st=xyz&dl=0",
       "https://www.dropbox.com/s/abc/Game.iso?dl=1"},
      {"https://dropbox.com/scl/fi/k1/a%20b.zip?rlkey=K&e=2#frag",
       "https://www.dropbox.com/scl/fi/k1/a%20b.zip?dl=1&e=2&rlkey=K"},
      {"https://www.dropbox.com/scl/fo/folder/x?rlkey=1",
       "https://www.dropbox.com/scl/fo/folder/x?dl=1&rlkey=1"},
  };
  for (const auto& [link, want] : cases) {
    SCOPED_TRACE(link);
    auto got = hosts->dropboxDownloadURL(link);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, want);
  }
  // The first path element "x" is none of the share forms, so no address is built.
  auto refused = hosts->dropboxDownloadURL("https://www.dropbox.com/x/abc");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "dropbox: use o link de compartilhamento do arquivo (dropbox.com/scl/fi/... ou "
            "dropbox.com/s/...)");
}

TEST(DropboxTest, JudgesTheHeadAnswer) {
  testing::FakeDropbox fake;
  auto hosts = Hosts(fake.Endpoints());
  // Registers one canned answer for a path. The handler copies its values because it runs later,
  // on a request, when these parameters are gone.
  auto answer = [&fake](const std::string& path, int status, std::string type,
                        std::string disposition = "") {
    fake.Http().Handle(path, [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      // Left out when empty, so that the "plain" case has no header and its name must come from
      // the link.
      if (!disposition.empty()) res.set_header("Content-Disposition", disposition);
      res.set_header("Content-Type", type);
    });
  };
  answer("/s/named/x.bin", 200, "application/octet-stream",
         "attachment; filename*=UTF-8''..%2F..%2Fx.iso");
  // The path is registered decoded, as the server matches it, while the link below writes the
  // space as %20.
  answer("/s/plain/Game One.iso", 200, "application/octet-stream");
  answer("/s/gone/a", 404, "text/plain");
  answer("/s/old/a", 410, "text/plain");
  answer("/s/busy/a", 429, "text/plain");
  answer("/s/broken/a", 500, "text/plain");
  // A web page in place of a file counts as a link that is not public, even with status 200.
  answer("/s/page/a", 200, "text/html; charset=utf-8");
  // The redirect ends at an answer with status 200 and a binary type, so only the final address,
  // under /sh/password/, can reveal that a password is wanted.
  fake.Http().ServeRedirect("/s/locked/a", 302, fake.Http().Url("/sh/password/x"));
  answer("/sh/password/x", 200, "application/octet-stream");

  auto named =
      hosts->resolveDropbox(Context::Background(), "https://www.dropbox.com/s/named/x.bin");
  ASSERT_TRUE(named.has_value()) << named.error().Text();
  EXPECT_EQ(named->Kind, "dropbox");
  EXPECT_EQ(named->FilenameHint, "x.iso");
  EXPECT_EQ(named->DirectURL, fake.Http().Url("/s/named/x.bin?dl=1"));
  const auto requests = fake.Http().RequestsFor("/s/named/x.bin");
  // Exactly one request, and a HEAD, so resolving a link does not fetch the file's body.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].headers.find("User-Agent")->second, "MoxelDownloader/1.0");
  auto plain = hosts->resolveDropbox(Context::Background(),
                                     "https://www.dropbox.com/s/plain/Game%20One.iso");
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  // Without a Content-Disposition the hint is the last path element, decoded.
  EXPECT_EQ(plain->FilenameHint, "Game One.iso");

  const std::string not_public =
      "dropbox: o link pede senha ou não está público. Peça um link aberto";
  // 404 and 410 share one message and 429 has its own, while 500 stands for a status without a
  // special text and is shown as a number.
  const std::pair<std::string, std::string> cases[] = {
      {"/s/gone/a", "dropbox: arquivo não encontrado (o link foi apagado ou desativado)"},
      {"/s/old/a", "dropbox: arquivo não encontrado (o link foi apagado ou desativado)"},
      {"/s/busy/a", "dropbox: o link passou do limite de downloads do dia. Tente amanhã"},
      {"/s/broken/a", "dropbox: HTTP 500"},
      {"/s/page/a", not_public},
      {"/s/locked/a", not_public},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    auto spec = hosts->resolveDropbox(Context::Background(), "https://www.dropbox.com" + path);
    ASSERT_FALSE(spec.has_value());
    EXPECT_EQ(spec.error().Text(), want);
  }
}

TEST(FileHostDispatchTest, ThroughTheLinkResolver) {
  testing::FakePixeldrain pixeldrain;
  testing::FakeDropbox dropbox;
  testing::FakeMediafire mediafire;
  testing::FakeOneDrive onedrive;
  // One FileHosts has to reach four servers, so each fake contributes only the addresses of its
  // own service.
  ServiceEndpoints ep;
  ep.pixeldrain_api = pixeldrain.Endpoints().pixeldrain_api;
  ep.dropbox_download = dropbox.Endpoints().dropbox_download;
  ep.mediafire_site = mediafire.Endpoints().mediafire_site;
  ep.onedrive_token = onedrive.Endpoints().onedrive_token;
  ep.onedrive_api = onedrive.Endpoints().onedrive_api;
  auto hosts = std::shared_ptr<FileHosts>(Hosts(ep));

  pixeldrain.SetFile("Good1234", {{"success", true}, {"name", "p.iso"}});
  dropbox.Http().ServeText("/s/k/d.iso", "");
  mediafire.SetFile("abcd1234", Json{{"filename", "m.iso"}});
  // The target has the form of a MediaFire download host, the word "download" followed by digits,
  // as the mediafire_download_ pattern requires.
  mediafire.Http().ServeRedirect("/file/abcd1234/file", 302,
                                 "https://download1234.mediafire.com/x/m.iso");
  const std::string share = "https://1drv.ms/u/s!Share";
  onedrive.AddItem({.drive = "d1", .id = "i1", .name = "o.iso", .download_url = "https://dl/o"});
  // Ties the share link to the item added above; both must name the same drive and identifier.
  onedrive.Share(share, "d1", "i1");

  LinkResolverOptions options;
  // This guard is for the LinkResolver, which sees the real host names. `hosts` keeps its loopback
  // guard for the calls to the fakes.
  options.guard = OfflineGuard();
  // The copy of the shared pointer keeps `hosts` alive for as long as the resolver may call it.
  options.host = [hosts](const Context& ctx, const std::string& link, const std::string&) {
    return hosts->Resolve(ctx, link);
  };
  const LinkResolver resolver(std::move(options));
  const std::pair<std::string, std::string> kinds[] = {
      {"https://pixeldrain.com/u/Good1234", "pixeldrain"},
      {"https://www.dropbox.com/s/k/d.iso", "dropbox"},
      {"https://www.mediafire.com/file/abcd1234/m.iso/file", "mediafire"},
      {share, "onedrive"},
  };
  for (const auto& [link, kind] : kinds) {
    SCOPED_TRACE(link);
    auto spec = resolver.Resolve(Context::Background(), link);
    ASSERT_TRUE(spec.has_value()) << spec.error().Text();
    EXPECT_EQ(spec->Kind, kind);
  }
  // Only the beginning of each message is compared. gofile is refused by its kind, MEGA has an
  // empty slot, and "Gone1234" was not registered with the fake. The MediaFire key differs from
  // the working one above only in its capitals.
  const std::pair<std::string, std::string> errors[] = {
      {"https://gofile.io/d/abc",
       "gofile: o site não deixa baixar fora dele. Baixe pelo navegador ou peça o arquivo em "
       "outro lugar (Google Drive, Pixeldrain, MediaFire)"},
      {"https://mega.nz/file/AbCd#key", "site não suportado: mega"},
      {"https://www.dropbox.com/x/y",
       "dropbox: use o link de compartilhamento do arquivo "
       "(dropbox.com/scl/fi/... ou dropbox.com/s/...)"},
      {"https://pixeldrain.com/u/Gone1234", "pixeldrain: "},
      {"https://www.mediafire.com/file/ABCD1234/x", "mediafire: link não reconhecido"},
  };
  for (const auto& [link, want] : errors) {
    SCOPED_TRACE(link);
    auto spec = resolver.Resolve(Context::Background(), link);
    ASSERT_FALSE(spec.has_value());
    EXPECT_TRUE(spec.error().Text().starts_with(want)) << spec.error().Text();
  }
}

TEST(FileHostFolderTest, ListFolderPicksTheLister) {
  testing::FakePixeldrain pixeldrain;
  testing::FakeMediafire mediafire;
  testing::FakeOneDrive onedrive;
  ServiceEndpoints ep;
  ep.pixeldrain_api = pixeldrain.Endpoints().pixeldrain_api;
  ep.mediafire_site = mediafire.Endpoints().mediafire_site;
  ep.onedrive_token = onedrive.Endpoints().onedrive_token;
  ep.onedrive_api = onedrive.Endpoints().onedrive_api;
  std::vector<std::string> web_calls;
  auto hosts = Hosts(ep, [&web_calls](const Context&, const std::string& link) -> Result<WebDir> {
    web_calls.push_back(link);
    return WebDir("web");
  });
  // The folders are empty on purpose: the test is about the choice of lister, which the names
  // alone show.
  pixeldrain.SetList("List1234", {{"success", true}, {"title", "lista"}, {"files", Json::array()}});
  mediafire.SetFolder("fold1234",
                      {.name = "pasta mf", .files = {}, .folders = {}, .failing_chunks = {}});
  const std::string folder = "https://1drv.ms/f/s!Folder";
  onedrive.AddItem({.drive = "d1", .id = "root", .name = "pasta od", .folder = true});
  onedrive.Share(folder, "d1", "root");

  // The last link is on a known host but names a file, so IsHostFolder refuses it and it goes to
  // the web lister.
  const std::pair<std::string, std::string> names[] = {
      {"https://pixeldrain.com/l/List1234", "lista"},
      {"https://www.mediafire.com/folder/fold1234/x", "pasta mf"},
      {folder, "pasta od"},
      {"https://www.mediafire.com/file/abcd1234/x.iso/file", "web"},
  };
  for (const auto& [link, name] : names) {
    SCOPED_TRACE(link);
    auto listed = hosts->ListFolder(Context::Background(), link);
    ASSERT_TRUE(listed.has_value()) << listed.error().Text();
    EXPECT_EQ(listed->Name, name);
  }
  // One call in all; the three host folders above did not touch the web lister.
  EXPECT_THAT(web_calls, ElementsAre("https://www.mediafire.com/file/abcd1234/x.iso/file"));

  // ListHostFolder has no web lister to turn to, so the same kind of link fails with kNotWebDir.
  auto not_folder =
      hosts->ListHostFolder(Context::Background(), "https://www.mediafire.com/file/abcd1234/x");
  ASSERT_FALSE(not_folder.has_value());
  EXPECT_TRUE(IsKind(not_folder.error(), kNotWebDir));
  EXPECT_EQ(not_folder.error().Text(), kNotWebDirText);
  // This link does pass IsHostFolder, so the error is the one for an empty MEGA list slot and not
  // kNotWebDir.
  auto mega = hosts->ListFolder(Context::Background(), "https://mega.nz/folder/AbCdEf12#keykeykey");
  ASSERT_FALSE(mega.has_value());
  EXPECT_EQ(mega.error().Text(), "mega: listagem de pastas ainda não disponível nesta versão");
}

}  // namespace
}  // namespace moxel::resolver
