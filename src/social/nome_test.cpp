#include "social/nome.h"

#include <gtest/gtest.h>

#include <string>

namespace moxel::social {
namespace {

std::string Repete(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NomeArquivoTest, BuildsNames) {
  struct Case {
    std::string titulo;
    std::string id;
    int posicao;
    std::string ext;
    std::string want;
  } const cases[] = {
      {"Meu vídeo", "abc", 0, "mp4", "Meu vídeo [abc].mp4"},
      {"clip abc", "abc", 0, "mp4", "clip abc.mp4"},  // the id is already there
      {"", "abc", 0, "mp4", "video [abc].mp4"},
      {"", "", 0, "mp4", "video.mp4"},
      {"T", "", 3, "jpg", "T (3).jpg"},
      {"T", "x", 3, "jpg", "T [x].jpg"},  // an id makes the position unnecessary
      {"T", "", 0, "jpg", "T.jpg"},       // a single post gets no number
      {"a/b: c", "", 0, "mp4", "a b c.mp4"},
      {" ..Título.. ", "", 0, "mp4", "Título.mp4"},
      {"T", "a/b", 0, "mp4", "T [a b].mp4"},
      {"T", " . ", 1, "mp4", "T (1).mp4"},  // an id that cleans to nothing counts as none
      // 100 code points of two bytes each: cut by code points, not bytes.
      {Repete("é", 100), "i", 0, "mp4", Repete("é", 80) + " [i].mp4"},
      {Repete("é", 80), "", 0, "mp4", Repete("é", 80) + ".mp4"},
      // The cut lands just after a space, which is then trimmed.
      {Repete("a", 79) + " " + Repete("b", 20), "", 0, "mp4", Repete("a", 79) + ".mp4"},
      // The extension is the extractor's: only 1 to 10 ASCII letters or digits are kept.
      {"T", "", 0, "../x", "T.mp4"},
      {"T", "", 0, "", "T.mp4"},
      {"T", "", 0, "/", "T.mp4"},
      {"T", "", 0, "a.b", "T.mp4"},
      {"T", "", 0, "mp4\n", "T.mp4"},
      {"T", "", 0, "é", "T.mp4"},
      {"T", "", 0, "abcdefghijk", "T.mp4"},
      {"T", "", 0, "abcdefghij", "T.abcdefghij"},
      {"T", "", 0, "MKV", "T.MKV"},
      {"T", "", 0, "m4a", "T.m4a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.titulo + " | " + c.id + " | " + c.ext);
    EXPECT_EQ(nomeArquivo(c.titulo, c.id, c.posicao, c.ext), c.want);
  }
}

TEST(LimparNomeTest, CleansText) {
  struct Case {
    std::string texto;
    std::string want;
  } const cases[] = {
      {"a\tb\nc\rd", "a b c d"},
      {"a\"b*c/d:e<f>g?h\\i|j", "a b c d e f g h i j"},
      {"a\x01"
       "b\x7f",
       "ab"},
      {"a\vb\fc", "abc"},  // other control characters vanish without leaving a gap
      {"a\u00A0\u00A0b", "a b"},
      {"a\u3000b\u0085c", "a b c"},
      {"  muitos    espaços  ", "muitos espaços"},
      {" . hidden . ", "hidden"},
      {"...", ""},
      {"", ""},
      {"a  ..  b", "a .. b"},  // only the ends lose their dots
      {"x\xffy", "x\xffy"},    // a byte that is not UTF-8 is kept as it is
      {"日本語 ok", "日本語 ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.texto);
    EXPECT_EQ(limparNome(c.texto), c.want);
  }
}

}  // namespace
}  // namespace moxel::social
