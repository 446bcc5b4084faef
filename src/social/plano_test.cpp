/*
 * Checks whole plans and then the helpers one by one. Tests of readable documents build a Json
 * value that PlanoDe dumps back to text, so it takes the same path through Plano as an extractor's
 * answer; unreadable documents are passed to Plano as raw text. Expected error messages are
 * spelled out here instead of being taken from the program's text constants, so rewording a
 * message there means changing it here as well.
 */
#include "social/plano.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace moxel::social {
namespace {

// A separate copy, since the planner's constant is in an unnamed namespace of its own source. The
// two must match character for character for the picture post check to pass.
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/146.0.0.0 Safari/537.36";

// Leaves out "protocol", which then reads as "" and passes as a direct download. Cases about
// streams add the member afterwards.
Json FormatoJson(std::string url, std::string ext, std::string vcodec, std::string acodec) {
  return {{"url", url}, {"ext", ext}, {"vcodec", vcodec}, {"acodec", acodec}};
}

// The sizes go in as integers, while the planner reads them as doubles; any JSON number will do.
Json MiniaturaJson(std::string url, int w, int h) {
  return {{"url", url}, {"width", w}, {"height", h}};
}

// A post named "T" with id "id1" and two covers, the larger one "https://img.example/big.jpg".
Json Post(Json membros) {
  Json doc = {{"id", "id1"},
              {"title", "T"},
              {"thumbnails",
               {MiniaturaJson("https://img.example/big.jpg", 1280, 720),
                MiniaturaJson("https://img.example/small.jpg", 320, 180)}}};
  // update replaces whole members, so a case that gives "thumbnails" loses both default covers.
  // Post({}) passes a null Json, which update would refuse; the test for an object skips it and
  // leaves the defaults.
  if (membros.is_object()) doc.update(membros);
  return doc;
}

// Dumping to text first makes each case cover parsing and reading as well as planning.
Result<std::vector<Arquivo>> PlanoDe(const Json& doc) { return Plano(DumpJson(doc)); }

// The marker for success turns an unexpected plan into an ordinary text mismatch instead of a read
// of an error that isn't there.
std::string ErroDe(const Result<std::vector<Arquivo>>& r) {
  return r ? "<no error>" : r.error().Text();
}

// Together these two make the simplest pair that can be joined: "none" as acodec or vcodec marks
// what each stream lacks. Tests that need a variant change a copy.
const Json kVideoMp4 = FormatoJson("https://cdn.example/v.mp4", "mp4", "avc1", "none");
const Json kAudioM4a = FormatoJson("https://cdn.example/a.m4a", "m4a", "none", "mp4a");

TEST(PlanoTest, PlansOneItem) {
  struct Case {
    std::string name;
    Json doc;
    std::string want_err;  // "" when the plan must succeed
    // The defaults let a failing case stop after its error text. A succeeding one gives type,
    // name, address, audio address and cover in this order, with "" where nothing is expected.
    std::string tipo = {}, nome = {}, url = {}, audio = {}, capa = {};
  };
  const std::string big = "https://img.example/big.jpg";
  const std::string v = "https://cdn.example/v.mp4";
  const std::string a = "https://cdn.example/a.m4a";
  Json m3u8_video = kVideoMp4;
  m3u8_video["protocol"] = "m3u8_native";
  Json dash_audio = kAudioM4a;
  dash_audio["protocol"] = "http_dash_segments";
  Json audio_sem_url = kAudioM4a;
  audio_sem_url.erase("url");
  // Some cases differ in a single detail. An "mkv" with acodec "opus" is audio when vcodec is
  // "none" but video when vcodec is missing. "one requested format" also has an address of its
  // own, which must lose to the requested one. In "a non-web cover is no cover" the 999x999
  // picture has a file address, so the 1x1 web picture wins despite its size.
  const Case cases[] = {
      {"video and audio apart", Post({{"requested_formats", {kVideoMp4, kAudioM4a}}}), "", "video",
       "T [id1].mp4", v, a, big},
      {"audio listed first", Post({{"requested_formats", {kAudioM4a, kVideoMp4}}}), "", "video",
       "T [id1].mp4", v, a, big},
      {"mp4 audio joins too",
       Post({{"requested_formats",
              {kVideoMp4, FormatoJson("https://cdn.example/a.mp4", "mp4", "none", "mp4a")}}}),
       "", "video", "T [id1].mp4", v, "https://cdn.example/a.mp4", big},
      {"webm and webm",
       Post({{"requested_formats",
              {FormatoJson(v, "webm", "vp9", "none"), FormatoJson(a, "webm", "none", "opus")}}}),
       "vídeo em webm e áudio em webm: o app só junta MP4"},
      {"mp4 and webm",
       Post({{"requested_formats", {kVideoMp4, FormatoJson(a, "webm", "none", "opus")}}}),
       "vídeo em mp4 e áudio em webm: o app só junta MP4"},
      {"two videos", Post({{"requested_formats", {kVideoMp4, kVideoMp4}}}),
       "o yt-dlp mandou formatos que o app não sabe juntar"},
      {"streamed video", Post({{"requested_formats", {m3u8_video, kAudioM4a}}}),
       "esse vídeo só existe em transmissão (m3u8_native), que o app ainda não baixa"},
      {"streamed audio", Post({{"requested_formats", {kVideoMp4, dash_audio}}}),
       "esse vídeo só existe em transmissão (http_dash_segments), que o app ainda não baixa"},
      {"audio without address", Post({{"requested_formats", {kVideoMp4, audio_sem_url}}}),
       "o yt-dlp não devolveu o endereço do arquivo"},
      {"one requested format streamed", Post({{"requested_formats", {m3u8_video}}}),
       "esse vídeo só existe em transmissão (m3u8_native), que o app ainda não baixa"},
      {"one requested format", Post({{"requested_formats", {kAudioM4a}}, {"url", v}}), "", "audio",
       "T [id1].m4a", a, "", big},
      {"own format streamed", Post({{"url", v}, {"protocol", "m3u8"}}),
       "esse vídeo só existe em transmissão (m3u8), que o app ainda não baixa"},
      {"own picture", Post({{"url", "https://cdn.example/p.jpg"}, {"ext", "jpg"}}), "", "imagem",
       "T [id1].jpg", "https://cdn.example/p.jpg", "", ""},
      {"own mp3", Post({{"url", v}, {"ext", "mp3"}}), "", "audio", "T [id1].mp3", v, "", big},
      {"no extension", Post({{"url", v}}), "", "video", "T [id1].mp4", v, "", big},
      {"unknown_video", Post({{"url", v}, {"ext", "unknown_video"}}), "", "video", "T [id1].mp4", v,
       "", big},
      {"audio by codecs",
       Post({{"url", v}, {"ext", "mkv"}, {"vcodec", "none"}, {"acodec", "opus"}}), "", "audio",
       "T [id1].mkv", v, "", big},
      {"vcodec not exactly none", Post({{"url", v}, {"ext", "mkv"}, {"acodec", "opus"}}), "",
       "video", "T [id1].mkv", v, "", big},
      {"extension with a path", Post({{"url", v}, {"ext", "../x"}}), "", "video", "T [id1].mp4", v,
       "", big},
      {"file address", Post({{"url", "file:///etc/passwd"}}),
       "o yt-dlp não devolveu o endereço do arquivo"},
      {"ftp address", Post({{"requested_formats", {FormatoJson("ftp://h/v.mp4", "mp4", "", "")}}}),
       "o yt-dlp não devolveu o endereço do arquivo"},
      {"requested format without address",
       Post({{"requested_formats", {FormatoJson("", "mp4", "avc1", "mp4a")}}}),
       "o yt-dlp não devolveu o endereço do arquivo"},
      {"picture post", Post({}), "", "imagem", "T [id1].jpg", big, "", ""},
      {"picture extension in capitals with a query",
       Post({{"thumbnails", {MiniaturaJson("https://img.example/x/Foto.PNG?w=1&h=2", 10, 10)}}}),
       "", "imagem", "T [id1].png", "https://img.example/x/Foto.PNG?w=1&h=2", "", ""},
      {"picture extension outside the list",
       Post({{"thumbnails", {MiniaturaJson("https://img.example/x.bmp", 10, 10)}}}), "", "imagem",
       "T [id1].jpg", "https://img.example/x.bmp", "", ""},
      {"equal areas: the later wins",
       Post({{"thumbnails",
              {MiniaturaJson("https://img.example/a.png", 20, 10),
               MiniaturaJson("https://img.example/b.gif", 10, 20)}}}),
       "", "imagem", "T [id1].gif", "https://img.example/b.gif", "", ""},
      {"covers without address fall back to thumbnail",
       Post({{"thumbnails", {{{"width", 99}}}}, {"thumbnail", "https://img.example/t.webp"}}), "",
       "imagem", "T [id1].webp", "https://img.example/t.webp", "", ""},
      {"a non-web cover is no cover",
       Post({{"thumbnails",
              {MiniaturaJson("https://img.example/ok.png", 1, 1),
               MiniaturaJson("file:///etc/shadow.png", 999, 999)}},
             {"thumbnail", "ftp://h/x.png"}}),
       "", "imagem", "T [id1].png", "https://img.example/ok.png", "", ""},
      {"video with a non-web cover",
       Post({{"url", v}, {"thumbnails", Json::array()}, {"thumbnail", "file:///x.jpg"}}), "",
       "video", "T [id1].mp4", v, "", ""},
      {"nothing to download", Post({{"thumbnails", Json::array()}}),
       "o post não tem vídeo nem foto para baixar"},
      {"null document", nullptr, "o post não tem vídeo nem foto para baixar"},
      {"keys in any case",
       Json{{"ID", "k9"}, {"Title", "Tk"}, {"URL", v}, {"Ext", "mp4"}, {"VCODEC", "avc1"}}, "",
       "video", "Tk [k9].mp4", v, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PlanoDe(c.doc);
    if (!c.want_err.empty()) {
      EXPECT_EQ(ErroDe(got), c.want_err);
      // A failed plan holds no items, so the checks below must not run for it.
      continue;
    }
    // ASSERT leaves the whole test at once, so later cases don't run. That is needed here, because
    // front() has nothing to return without a plan.
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), 1u);
    const Arquivo& item = got->front();
    EXPECT_EQ(item.Tipo, c.tipo);
    EXPECT_EQ(item.Nome, c.nome);
    EXPECT_EQ(item.URL, c.url);
    // Empty unless video and audio come as separate streams.
    EXPECT_EQ(item.AudioURL, c.audio);
    EXPECT_EQ(item.Capa, c.capa);
  }
}

TEST(PlanoTest, CopiesHeadersOfBothStreams) {
  Json video = kVideoMp4;
  // The lower-case "cookie" clashes with the header built from "cookies" on the next line. The
  // built one must replace it, not stand beside it.
  video["http_headers"] = {{"User-Agent", "UA-v"}, {"cookie", "velho=1"}};
  // Path, Domain and Secure are attributes and fall away, and the quotes around abc go, which
  // leaves "sid=abc; lang=pt".
  video["cookies"] = "sid=\"abc\"; Path=/; Domain=.example.com; Secure; lang=pt";
  Json audio = kAudioM4a;
  // X-Quebra has a line break in its value, so it alone is dropped and Referer stays.
  audio["http_headers"] = {{"Referer", "https://example.com/"}, {"X-Quebra", "a\r\nX-Mal: 1"}};
  auto got = PlanoDe(Post({{"requested_formats", {video, audio}}}));
  ASSERT_TRUE(got) << got.error().Text();
  const Arquivo& a = got->front();
  // Comparing the whole map also proves that the old "cookie" entry is gone.
  EXPECT_EQ(a.Headers, (HeaderMap{{"User-Agent", "UA-v"}, {"Cookie", "sid=abc; lang=pt"}}));
  // A value with a line break would add a header of the extractor's choosing.
  EXPECT_EQ(a.AudioHeaders, (HeaderMap{{"Referer", "https://example.com/"}}));

  // Picture posts send only a browser's User-Agent.
  got = PlanoDe(Post({}));
  // The cover address comes without a format record, so the map must hold this one header and
  // nothing else.
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->front().Headers, (HeaderMap{{"User-Agent", std::string(kUserAgent)}}));
}

TEST(PlanoTest, TitleFallsBackToPostThenUploader) {
  // The first entry has its own title with blanks around it, which are trimmed. The second has no
  // title but an uploader, and the post's title must win over that.
  const Json entradas = {
      {{"title", "  Própria  "}, {"url", "https://cdn.example/1.mp4"}},
      {{"url", "https://cdn.example/2.mp4"}, {"uploader", "fulano"}},
  };
  auto got = PlanoDe({{"title", "Post"}, {"entries", entradas}});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Titulo, "Própria");
  // The entries have no id, so nomeArquivo puts the position into the name.
  EXPECT_EQ((*got)[0].Nome, "Própria (1).mp4");
  EXPECT_EQ((*got)[1].Titulo, "Post");
  EXPECT_EQ((*got)[1].Nome, "Post (2).mp4");

  // A single post is planned with an empty post title and position 0, so the uploader becomes the
  // title and the name gets no number.
  got = PlanoDe({{"uploader", "fulano"}, {"url", "https://cdn.example/1.mp4"}});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->front().Titulo, "fulano");
  EXPECT_EQ(got->front().Nome, "fulano.mp4");
}

TEST(PlanoTest, CarouselKeepsFiftyItemsAndSkipsNulls) {
  Json entradas = Json::array();
  for (int i = 1; i <= 60; ++i) {
    // Puts a null before every third entry: 20 nulls among 60 usable entries, so the limit of 50
    // is reached with usable ones left over.
    if (i % 3 == 0) entradas.push_back(nullptr);
    entradas.push_back({{"url", "https://cdn.example/" + std::to_string(i) + ".mp4"}});
  }
  auto got = PlanoDe({{"title", "Post"}, {"entries", entradas}});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 50u);
  for (size_t i = 0; i < got->size(); ++i) {
    SCOPED_TRACE(i);
    // Name and address carry the same number only if nulls take no position. If they did, the
    // entry with address 3 would be named "Post (4)".
    const std::string n = std::to_string(i + 1);
    EXPECT_EQ((*got)[i].Nome, "Post (" + n + ").mp4");
    EXPECT_EQ((*got)[i].URL, "https://cdn.example/" + n + ".mp4");
  }
}

TEST(PlanoTest, FailedEntriesTakeAPositionAndTheLastErrorWins) {
  const Json bom = {{"url", "https://cdn.example/ok.mp4"}};
  const Json transmissao = {{"url", "https://cdn.example/x.m3u8"}, {"protocol", "m3u8"}};
  // Fails on the webm extension before its addresses are looked at, so those can be minimal.
  const Json webm = {{"requested_formats",
                      {FormatoJson("https://v", "webm", "vp9", "none"),
                       FormatoJson("https://a", "webm", "none", "opus")}}};
  // The middle entry fails but still takes position 2, so the names go from 1 to 3.
  auto got = PlanoDe({{"title", "P"}, {"entries", {bom, transmissao, bom}}});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Nome, "P (1).mp4");
  EXPECT_EQ((*got)[1].Nome, "P (3).mp4");

  // Both usable entries fail and the null adds no error, so the message is that of the last one,
  // webm.
  EXPECT_EQ(ErroDe(PlanoDe({{"entries", {transmissao, nullptr, webm}}})),
            "vídeo em webm e áudio em webm: o app só junta MP4");
  // The same two failures in reverse order show that the order decides, not the kind of error.
  EXPECT_EQ(ErroDe(PlanoDe({{"entries", {webm, transmissao}}})),
            "esse vídeo só existe em transmissão (m3u8), que o app ainda não baixa");
  // Entries that are all null still make a multi-item post, with nothing in it.
  EXPECT_EQ(ErroDe(PlanoDe({{"url", "https://cdn.example/ok.mp4"}, {"entries", {nullptr}}})),
            "o link não tem vídeo nem imagem para baixar");
}

TEST(PlanoTest, RepeatedNamesGetTheirPlace) {
  // The entries have no title and take the post's "T", so two names are equal exactly when their
  // ids are.
  auto entrada = [](std::string id) {
    return Json{{"id", id}, {"url", "https://cdn.example/" + id + ".mp4"}};
  };
  struct Case {
    std::vector<std::string> ids;
    // An id keeps the position out of the name, so each number seen here comes from the numbering
    // of repeated names. For a, b, a the first and third names repeat and get their places 1 and
    // 3, while the b between them stays as it is.
    std::vector<std::string> want;
  } const cases[] = {
      {{"a", "a", "b"}, {"T [a] (1).mp4", "T [a] (2).mp4", "T [b].mp4"}},
      {{"a", "b", "a"}, {"T [a] (1).mp4", "T [b].mp4", "T [a] (3).mp4"}},
      {{"a", "b"}, {"T [a].mp4", "T [b].mp4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.ids));
    Json entradas = Json::array();
    for (const auto& id : c.ids) entradas.push_back(entrada(id));
    auto got = PlanoDe({{"title", "T"}, {"entries", entradas}});
    ASSERT_TRUE(got) << got.error().Text();
    std::vector<std::string> nomes;
    for (const Arquivo& a : *got) nomes.push_back(a.Nome);
    EXPECT_EQ(nomes, c.want);
  }
}

TEST(PlanoTest, UnreadableDocuments) {
  // The documents break at different depths: text that isn't JSON, a top level that isn't an
  // object, a member of the wrong type, and the same inside a format, a picture, an entry or the
  // headers. Each must reject the whole document.
  struct Case {
    std::string doc;
    std::string want;  // "" when only the prefix is checked
  } const cases[] = {
      {"{", "resposta do yt-dlp ilegível: json: invalid document"},
      {"", "resposta do yt-dlp ilegível: json: invalid document"},
      {"[1]", ""},
      {R"({"title": 5})",
       "resposta do yt-dlp ilegível: json: key \"title\": want string, got number"},
      {R"({"entries": [1]})", ""},
      {R"({"entries": {"a": 1}})", ""},
      {R"({"requested_formats": [{"url": ["x"]}]})", ""},
      {R"({"thumbnails": [{"url": "https://x/a.jpg", "width": "big"}]})", ""},
      {R"({"entries": [{"http_headers": "x"}]})", ""},
      {R"({"http_headers": {"Cookie": ["SECRET"]}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    // Calls Plano directly, because a document such as "{" can't be built as a Json value.
    const std::string err = ErroDe(Plano(c.doc));
    // Checks both layers of the message: the general text that Plano puts in front and the "json:
    // " detail from the reader.
    EXPECT_TRUE(err.starts_with("resposta do yt-dlp ilegível: json: ")) << err;
    if (!c.want.empty()) {
      EXPECT_EQ(err, c.want);
    }
    // Only the last document contains SECRET, as a header value of the wrong type; the error may
    // name the type but must not repeat the value.
    EXPECT_EQ(err.find("SECRET"), std::string::npos) << err;
  }
}

TEST(CookieHeaderTest, KeepsOnlyPairs) {
  // Pieces end only at semicolons. "Expires=Wed, 21 Oct 2026" is therefore one piece despite its
  // comma and goes as a whole. In "j=1\r\nX-Mal: 1; k=2" the line break belongs to the value of j,
  // so that pair is dropped and k stays. "=v" has no name and "noeq" no equals sign, but "g=" is
  // kept with an empty value.
  struct Case {
    std::string texto;
    std::string want;
  } const cases[] = {
      {"a=1; Path=/; Domain=.x.com; Secure; b=\"2\"", "a=1; b=2"},
      {"", ""},
      {"Expires=Wed, 21 Oct 2026; HttpOnly; Max-Age=3; SameSite=Lax; Version=1; Comment=x", ""},
      {"PATH=/x; DOMAIN=x; f=1", "f=1"},
      {"noeq; =v; c=3", "c=3"},
      {"  d = \"q\"  ", "d=q"},
      {"e=a=b", "e=a=b"},
      {"g=", "g="},
      {"h=1;;;i=2;", "h=1; i=2"},
      {"j=1\r\nX-Mal: 1; k=2", "k=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.texto);
    EXPECT_EQ(cookieHeader(c.texto), c.want);
  }
}

TEST(HeadersTest, CookiesReplaceTheHeaderInAnyCase) {
  Formato f;
  // "Bad Name" contains a space, which a header name may not have, so it is absent from all three
  // results below.
  f.http_headers = {{"cookie", "velho=1"}, {"Accept", "*/*"}, {"Bad Name", "x"}};
  // Without "cookies" the extractor's own header passes through with its spelling unchanged.
  EXPECT_EQ(headers(f), (HeaderMap{{"cookie", "velho=1"}, {"Accept", "*/*"}}));
  f.cookies = "s=1; Path=/";
  // The new header is spelled "Cookie" and replaces the lower-case one.
  EXPECT_EQ(headers(f), (HeaderMap{{"Cookie", "s=1"}, {"Accept", "*/*"}}));
  f.cookies = "Path=/";  // nothing left: the extractor's own header stays
  EXPECT_EQ(headers(f), (HeaderMap{{"cookie", "velho=1"}, {"Accept", "*/*"}}));
}

TEST(ExtImagemTest, PicksKnownExtensions) {
  // Only the last path segment counts: "x.png" as a host and "a.png/b" both give "jpg". The query
  // and fragment are ignored, capitals are lowered, and "jpeg" stays "jpeg" instead of becoming
  // "jpg". A known extension in text that isn't an address also ends in the fallback.
  struct Case {
    std::string endereco;
    std::string want;
  } const cases[] = {
      {"https://x.example/p/Photo.JPG?x=1", "jpg"}, {"https://x.example/a.WEBP", "webp"},
      {"https://x.example/a.jpeg#f", "jpeg"},       {"https://x.example/a.heic", "heic"},
      {"https://x.example/a.avif", "avif"},         {"https://x.example/a%2EPNG", "png"},
      {"https://x.example/a.bmp", "jpg"},           {"https://x.example/a", "jpg"},
      {"https://x.example/a.png/b", "jpg"},         {"https://x.png/", "jpg"},
      {"https://x.example/a.%zz", "jpg"},           {"not an address.png", "jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endereco);
    EXPECT_EQ(extImagem(c.endereco), c.want);
  }
}

TEST(ConferirProtocoloTest, OnlyDirectDownloadsPass) {
  // The empty text stands for a format that names no protocol.
  for (const char* ok : {"", "http", "https"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(conferirProtocolo(ok));
  }
  // "HTTPS" is in the list because the comparison is exact; capitals are refused like a streaming
  // protocol.
  for (const char* stream : {"m3u8_native", "http_dash_segments", "f4m", "HTTPS", "ftp"}) {
    SCOPED_TRACE(stream);
    auto st = conferirProtocolo(stream);
    // Must hold before error() is called on the next line, since a success has no error to read.
    ASSERT_FALSE(st);
    // The message repeats the protocol as given, so the whole text is compared for each one.
    EXPECT_EQ(st.error().Text(), std::string("esse vídeo só existe em transmissão (") + stream +
                                     "), que o app ainda não baixa");
  }
}

}  // namespace
}  // namespace moxel::social
