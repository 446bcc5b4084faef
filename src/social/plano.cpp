/*
 * Turns the extractor's JSON text into a list of files to download. Plano parses the text, LerInfo
 * copies the members that planning needs into Info records, and arquivoDe turns each record into
 * one Arquivo, so the planning half works on plain structs and never on JSON. The two halves fail
 * differently: a member of the wrong type rejects the whole document, while an item that can't be
 * planned is dropped and its error comes out only if no item is left. Repeated names are numbered
 * last, because that needs the finished list.
 */
#include "social/plano.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/url.h"
#include "base/user_texts.h"
#include "social/nome.h"

namespace moxel::social {

namespace {

// Counts planned items, not entries: an entry that is null or fails to plan doesn't use up one of
// the 50.
constexpr size_t kMaxItens = 50;
// Sent only when an item is planned from a cover picture, since then there is no format record to
// bring headers of its own.
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/146.0.0.0 Safari/537.36";
constexpr std::string_view kSemEndereco = texts::kYtdlpSemEndereco;

// Compared exactly with a format's "ext", so the entries must stay in lower case; an "ext" of
// "JPG" would not count as a picture.
constexpr std::array<std::string_view, 7> kExtImagem = {"jpg",  "jpeg", "png", "gif",
                                                        "webp", "avif", "heic"};
constexpr std::array<std::string_view, 7> kExtAudio = {"mp3", "m4a",  "aac", "ogg",
                                                       "wav", "opus", "flac"};
constexpr std::array<std::string_view, 7> kExtImagemEndereco = {"gif",  "jpg",  "png", "jpeg",
                                                                "webp", "avif", "heic"};
// Lower case, because cookieHeader lowers each name before it looks it up here.
constexpr std::array<std::string_view, 9> kAtributosCookie = {
    "domain", "path", "expires", "secure", "httponly", "max-age", "samesite", "version", "comment"};

template <size_t N>
bool Contem(const std::array<std::string_view, N>& lista, std::string_view valor) {
  return std::find(lista.begin(), lista.end(), valor) != lista.end();
}

// ---- Reading the document -------------------------------------------------------------------

std::unexpected<Error> TipoErrado(std::string_view chave, std::string_view quer, const Json& v) {
  // Gives the key and the JSON type but not the value, which for cookies or headers may be a
  // credential.
  return Fail(fmt::format("json: key \"{}\": want {}, got {}", chave, quer, v.type_name()));
}

Status LerTexto(const Json& obj, std::string_view chave, std::string& out) {
  auto v = GetStringOr(obj, chave, "");
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

// Leaves `out` as it was when the member is missing or null, so the caller's starting value stands
// (0 for the sizes of a Miniatura).
Status LerNumero(const Json& obj, std::string_view chave, double& out) {
  const Json* v = Field(obj, chave);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return TipoErrado(chave, "number", *v);
  out = v->get<double>();
  return {};
}

// Calls ler(element) for each element of the list member; a missing or null list is empty.
template <class Fn>
Status LerLista(const Json& obj, std::string_view chave, Fn&& ler) {
  const Json* v = Field(obj, chave);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return TipoErrado(chave, "array", *v);
  for (const Json& elemento : *v) {
    // Null elements are let through, and each `ler` decides what they mean: formats and pictures
    // become empty records that still count in their list, entries become nullptr.
    if (!elemento.is_null() && !elemento.is_object()) return TipoErrado(chave, "objects", elemento);
    // The first failing element ends the reading. Elements handed over before it stay in the
    // caller's list, which the callers here then discard by returning the error.
    if (auto st = ler(elemento); !st) return st;
  }
  return {};
}

Status LerHeaders(const Json& obj, HeaderMap& out) {
  const Json* v = Field(obj, "http_headers");
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return TipoErrado("http_headers", "object", *v);
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) {
      // Indexing alone creates the entry, so a null value is kept as a header with an empty value.
      out[it.key()];
    } else if (it->is_string()) {
      out[it.key()] = it->get<std::string>();
    } else {
      // The value itself stays out of the text: it may be a credential.
      return TipoErrado("http_headers", "string values", *it);
    }
  }
  return {};
}

// Reads a format record; a null element of a list is an empty record.
Result<Formato> LerFormato(const Json& obj) {
  Formato f;
  if (obj.is_null()) return f;
  // Each pair carries a pointer into `f`, so the loop fills the record in place and the first
  // member of the wrong type ends it. Another text member needs only one more pair.
  for (auto [chave, campo] : {std::pair{"url", &f.url}, std::pair{"ext", &f.ext},
                              std::pair{"protocol", &f.protocol}, std::pair{"vcodec", &f.vcodec},
                              std::pair{"acodec", &f.acodec}, std::pair{"cookies", &f.cookies}}) {
    if (auto st = LerTexto(obj, chave, *campo); !st) return std::unexpected(st.error());
  }
  if (auto st = LerHeaders(obj, f.http_headers); !st) return std::unexpected(st.error());
  return f;
}

Result<Miniatura> LerMiniatura(const Json& obj) {
  Miniatura m;
  if (obj.is_null()) return m;
  if (auto st = LerTexto(obj, "url", m.url); !st) return std::unexpected(st.error());
  if (auto st = LerNumero(obj, "width", m.width); !st) return std::unexpected(st.error());
  if (auto st = LerNumero(obj, "height", m.height); !st) return std::unexpected(st.error());
  return m;
}

// Entries are read only at the top level: planning never looks deeper, and a document nested
// without end must not recurse without end.
Result<Info> LerInfo(const Json& obj, bool com_entradas) {
  Info info;
  // An item may carry "url", "ext" and the like at its own level, so the same object is read a
  // second time as a format.
  auto formato = LerFormato(obj);
  if (!formato) return std::unexpected(formato.error());
  info.formato = std::move(*formato);
  for (auto [chave, campo] :
       {std::pair{"id", &info.id}, std::pair{"title", &info.title},
        std::pair{"uploader", &info.uploader}, std::pair{"thumbnail", &info.thumbnail}}) {
    if (auto st = LerTexto(obj, chave, *campo); !st) return std::unexpected(st.error());
  }
  Status st = LerLista(obj, "requested_formats", [&](const Json& e) -> Status {
    auto f = LerFormato(e);
    if (!f) return std::unexpected(f.error());
    info.requested_formats.push_back(std::move(*f));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  st = LerLista(obj, "thumbnails", [&](const Json& e) -> Status {
    auto m = LerMiniatura(e);
    if (!m) return std::unexpected(m.error());
    info.thumbnails.push_back(std::move(*m));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  // Returning here leaves the "entries" of an entry unexamined, so even one of the wrong type
  // raises no error.
  if (!com_entradas) return info;
  st = LerLista(obj, "entries", [&](const Json& e) -> Status {
    if (e.is_null()) {
      // The null must stay in the list: Plano recognises a multi-item post by a non-empty list,
      // and dropping the null from [null] would make it plan the top level instead.
      info.entries.push_back(nullptr);
      return {};
    }
    auto entrada = LerInfo(e, false);
    if (!entrada) return std::unexpected(entrada.error());
    info.entries.push_back(std::make_unique<Info>(std::move(*entrada)));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return info;
}

// ---- Planning -------------------------------------------------------------------------------

bool TemCodec(std::string_view codec) { return !codec.empty() && codec != "none"; }

// Only http(s) addresses leave this component: the extractor may hand back anything, and a
// file: or ftp: address would let a post read or reach what it should not.
bool EnderecoWeb(std::string_view endereco) {
  auto url = ParseUrl(endereco);
  return url && (url->scheme == "http" || url->scheme == "https") && !url->host.empty();
}

// The largest picture by area, the later one on a tie; then the item's own "thumbnail".
std::string MelhorMiniatura(const Info& info) {
  const Miniatura* melhor = nullptr;
  for (const Miniatura& m : info.thumbnails) {
    if (!EnderecoWeb(m.url)) continue;
    // Using >= lets the later picture win a tie: 20x10 and 10x20 are both 200, so the second is
    // taken. A picture without sizes has area 0 and loses to one with a positive area.
    if (melhor == nullptr || m.width * m.height >= melhor->width * melhor->height) melhor = &m;
  }
  if (melhor != nullptr) return melhor->url;
  return EnderecoWeb(info.thumbnail) ? info.thumbnail : std::string();
}

// Header names and values go into the request as written: a line break would start a header of
// the extractor's choosing.
bool NomeHeaderValido(std::string_view nome) {
  if (nome.empty()) return false;
  return std::all_of(nome.begin(), nome.end(),
                     [](char c) { return c > 0x20 && c < 0x7f && c != ':'; });
}

// The length 3 is needed to get the NUL into the searched set, since a view made from the bare
// literal would end before it. An empty value passes.
bool ValorHeaderValido(std::string_view valor) {
  return valor.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The sizes must be compared first, because std::equal with three iterators reads as many
// characters from `b` as `a` has.
bool IgualSemCaixaAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto baixa = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return baixa(x) == baixa(y);
         });
}

// " (n)" before the extension of every repeated name, n being the item's place from 1.
void NumerarRepetidos(std::vector<Arquivo>& itens) {
  // Counting in a pass of its own lets the first of several equal names get a number too. The
  // counts are keyed by the names as they were before any number was inserted.
  std::unordered_map<std::string, int> vezes;
  for (const Arquivo& a : itens) ++vezes[a.Nome];
  for (size_t i = 0; i < itens.size(); ++i) {
    std::string& nome = itens[i].Nome;
    if (vezes[nome] < 2) continue;
    const size_t barra = nome.rfind('/');
    size_t ponto = nome.rfind('.');
    // A dot before the last slash belongs to a directory, so the number then goes at the end of
    // the name.
    if (ponto == std::string::npos || (barra != std::string::npos && ponto < barra)) {
      ponto = nome.size();
    }
    // The number is the place in `itens`, which differs from the entry's position once an earlier
    // entry has failed.
    nome.insert(ponto, fmt::format(" ({})", i + 1));
  }
}

}  // namespace

// The comparison is exact, so "HTTPS" is refused. An empty protocol is what a format without that
// member reads as.
Status conferirProtocolo(std::string_view protocolo) {
  if (protocolo.empty() || protocolo == "http" || protocolo == "https") return {};
  return Fail(fmt::format(texts::kVideoSoTransmissao, protocolo));
}

std::string extImagem(std::string_view endereco) {
  auto url = ParseUrl(endereco);
  if (!url) return "jpg";
  // Decoding comes before the extension is taken, so "a%2EPNG" gives "png". A broken escape such
  // as "%zz" gives "jpg".
  auto caminho = PercentDecodePathSegment(url->path);
  if (!caminho) return "jpg";
  const std::string ext = LowerExtension(*caminho);  // with its dot
  // The size test rules out an empty extension, on which substr(1) would throw, and a lone dot.
  if (ext.size() > 1 && Contem(kExtImagemEndereco, std::string_view(ext).substr(1))) {
    return ext.substr(1);
  }
  return "jpg";
}

// Walks the text piece by piece between semicolons, cutting each one off the front. For `a=1;
// Path=/; b="2"` it keeps a=1, drops the attribute, strips the quotes from the last value and
// returns "a=1; b=2".
std::string cookieHeader(std::string_view texto) {
  std::string out;
  while (true) {
    const size_t fim = texto.find(';');
    const std::string_view pedaco = TrimSpace(texto.substr(0, fim));
    // Only the first equals sign separates: "e=a=b" has the name "e" and the value "a=b". A piece
    // without one, such as "Secure", is skipped.
    const size_t igual = pedaco.find('=');
    if (igual != std::string_view::npos) {
      const std::string_view nome = TrimSpace(pedaco.substr(0, igual));
      std::string_view valor = TrimSpace(pedaco.substr(igual + 1));
      while (valor.starts_with('"')) valor.remove_prefix(1);
      while (valor.ends_with('"')) valor.remove_suffix(1);
      if (!nome.empty() && !Contem(kAtributosCookie, ToLower(nome)) && NomeHeaderValido(nome) &&
          ValorHeaderValido(valor)) {
        if (!out.empty()) out += "; ";
        out += nome;
        out += '=';
        out += valor;
      }
    }
    // Must come before the cut: npos + 1 wraps to 0, so nothing would be removed and the loop
    // would not end.
    if (fim == std::string_view::npos) break;
    texto.remove_prefix(fim + 1);
  }
  return out;
}

HeaderMap headers(const Formato& formato) {
  HeaderMap h;
  for (const auto& [nome, valor] : formato.http_headers) {
    // A header that fails either test is left out on its own; the others still go.
    if (NomeHeaderValido(nome) && ValorHeaderValido(valor)) h[nome] = valor;
  }
  const std::string cookie = cookieHeader(formato.cookies);
  if (!cookie.empty()) {
    // The map tells "cookie" from "Cookie", so without this the request could carry both. It runs
    // only when a pair survived, which keeps the extractor's own header if "cookies" held nothing
    // but attributes.
    std::erase_if(h, [](const auto& par) { return IgualSemCaixaAscii(par.first, "Cookie"); });
    h["Cookie"] = cookie;
  }
  return h;
}

// Tries three sources in order: two or more requested formats, to be joined from a video and an
// audio stream; a single format, requested or the item's own; and last the best cover picture. A
// format that fails returns its error and doesn't fall back to the picture.
Result<Arquivo> arquivoDe(const Info& info, std::string_view titulo_post, int posicao) {
  Arquivo a;
  a.Titulo = std::string(TrimSpace(info.title));
  if (a.Titulo.empty()) a.Titulo = std::string(titulo_post);
  if (a.Titulo.empty()) a.Titulo = info.uploader;

  const std::vector<Formato>& pedidos = info.requested_formats;
  if (pedidos.size() >= 2) {
    const Formato* video = nullptr;
    const Formato* audio = nullptr;
    for (const Formato& f : pedidos) {
      if (video == nullptr && TemCodec(f.vcodec)) video = &f;
      // Audio must have no video codec, so a stream carrying both counts as video. The first match
      // of each kind is used, whatever their order in the list.
      if (audio == nullptr && !TemCodec(f.vcodec) && TemCodec(f.acodec)) audio = &f;
    }
    if (video == nullptr || audio == nullptr) {
      return Fail(std::string(texts::kYtdlpFormatos));
    }
    if (video->ext != "mp4" || (audio->ext != "m4a" && audio->ext != "mp4")) {
      return Fail(fmt::format(texts::kSoJuntaMp4, video->ext, audio->ext));
    }
    if (auto st = conferirProtocolo(video->protocol); !st) return std::unexpected(st.error());
    if (auto st = conferirProtocolo(audio->protocol); !st) return std::unexpected(st.error());
    // Without its audio the join would quietly give a silent video.
    if (!EnderecoWeb(audio->url)) return Fail(std::string(kSemEndereco));
    a.Tipo = "video";
    a.URL = video->url;
    a.Headers = headers(*video);
    a.AudioURL = audio->url;
    a.AudioHeaders = headers(*audio);
    a.Nome = nomeArquivo(a.Titulo, info.id, posicao, "mp4");
    a.Capa = MelhorMiniatura(info);
  } else if (pedidos.size() == 1 || !info.formato.url.empty()) {
    const Formato& f = pedidos.size() == 1 ? pedidos.front() : info.formato;
    if (auto st = conferirProtocolo(f.protocol); !st) return std::unexpected(st.error());
    const std::string ext = f.ext.empty() || f.ext == "unknown_video" ? "mp4" : f.ext;
    if (Contem(kExtImagem, ext)) {
      a.Tipo = "imagem";
    } else if (Contem(kExtAudio, ext) || (f.vcodec == "none" && TemCodec(f.acodec))) {
      a.Tipo = "audio";
    } else {
      a.Tipo = "video";
    }
    a.URL = f.url;
    a.Headers = headers(f);
    // `ext` is passed on as received; nomeArquivo replaces one that isn't 1 to 10 ASCII letters or
    // digits with "mp4".
    a.Nome = nomeArquivo(a.Titulo, info.id, posicao, ext);
    if (a.Tipo != "imagem") a.Capa = MelhorMiniatura(info);
  } else {
    const std::string foto = MelhorMiniatura(info);
    if (foto.empty()) return Fail(std::string(texts::kPostSemMidia));
    a.Tipo = "imagem";
    a.URL = foto;
    a.Headers = {{"User-Agent", std::string(kUserAgent)}};
    a.Nome = nomeArquivo(a.Titulo, info.id, posicao, extImagem(foto));
  }
  // Checks the main address for all three branches; the separate audio address was checked in its
  // own branch.
  if (!EnderecoWeb(a.URL)) return Fail(std::string(kSemEndereco));
  return a;
}

Result<std::vector<Arquivo>> Plano(std::string_view documento) {
  auto json = ParseJson(documento);
  if (!json) return FailWrap(json, std::string(texts::kRespostaYtdlpIlegivel));
  // A null document is accepted and read as an empty item, so it ends in the error for a post
  // without media, not in the one for an unreadable answer.
  if (!json->is_object() && !json->is_null()) {
    return FailWrap(TipoErrado("document", "object", *json).error(),
                    std::string(texts::kRespostaYtdlpIlegivel));
  }
  auto info = LerInfo(*json, true);
  if (!info) return FailWrap(info, std::string(texts::kRespostaYtdlpIlegivel));

  std::vector<Arquivo> itens;
  std::optional<Error> ultimo_erro;
  auto planejar = [&](const Info& item, std::string_view titulo_post, int posicao) {
    auto a = arquivoDe(item, titulo_post, posicao);
    if (a) {
      itens.push_back(std::move(*a));
    } else {
      ultimo_erro = a.error();
    }
  };
  // Once there are entries, even if all are null, the format and pictures of the top level are
  // ignored.
  if (!info->entries.empty()) {
    int posicao = 0;
    for (const auto& entrada : info->entries) {
      if (itens.size() >= kMaxItens) break;
      if (entrada == nullptr) continue;
      // The position advances before planning, so a failed entry uses up its number and a null one
      // doesn't: good, failed, good gives 1 and 3.
      planejar(*entrada, info->title, ++posicao);
    }
  } else {
    planejar(*info, "", 0);
  }
  if (itens.empty()) {
    // Without a stored error here, every entry was null.
    if (ultimo_erro) return std::unexpected(*ultimo_erro);
    return Fail(std::string(texts::kLinkSemMidia));
  }
  NumerarRepetidos(itens);
  return itens;
}

}  // namespace moxel::social
