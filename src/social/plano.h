// Plans the downloads of a social-media post from the extractor's JSON document.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace moxel::social {

// Request headers, name → value. They may hold the extractor's cookies: never log them and
// never put them in an error text.
using HeaderMap = std::map<std::string, std::string>;

// One downloadable item of a post.
struct Arquivo {
  std::string Nome;    // file name with extension
  std::string Titulo;  // display title
  std::string Tipo;    // "video", "audio" or "imagem"
  std::string URL;     // the file (the video stream when the audio comes apart); http(s) only
  HeaderMap Headers;
  std::string AudioURL;  // the separate audio stream, or ""; http(s) only
  HeaderMap AudioHeaders;
  std::string Capa;  // the cover picture, or "" (always "" for pictures); http(s) only
};

// The members of the extractor's document that planning reads. Missing or null members read as
// empty; every other member is ignored.
struct Formato {
  std::string url;
  std::string ext;
  std::string protocol;
  std::string vcodec;
  std::string acodec;
  std::string cookies;  // "name=value; Path=/; ..." as the extractor sends it
  HeaderMap http_headers;
};

struct Miniatura {
  std::string url;
  double width = 0;
  double height = 0;
};

struct Info {
  Formato formato;  // the format members found at the item's own level
  std::string id;
  std::string title;
  std::string uploader;
  std::string thumbnail;
  std::vector<Formato> requested_formats;
  std::vector<Miniatura> thumbnails;
  // The items of a multi-item post; a null entry is kept as nullptr. Only the top level of the
  // document has entries: those of an entry are not read.
  std::vector<std::unique_ptr<Info>> entries;
};

// The items of the post described by the extractor's document: one per usable entry (at most
// 50), or the post itself. Repeated names get " (n)", n being the item's place from 1.
Result<std::vector<Arquivo>> Plano(std::string_view documento);

// Plans one item. `titulo_post` is the enclosing post's title ("" for a single post) and
// `posicao` the item's place among the examined entries (0 for a single post, else from 1).
Result<Arquivo> arquivoDe(const Info& info, std::string_view titulo_post, int posicao);

// Only direct downloads pass: "", "http" and "https".
Status conferirProtocolo(std::string_view protocolo);

// The lower-case extension of a picture address when it is a known picture type, else "jpg".
std::string extImagem(std::string_view endereco);

// The headers for a format's address: its "http_headers" plus a "Cookie" built from "cookies".
HeaderMap headers(const Formato& formato);

// The "Cookie" header value for a cookie text: the name=value pairs without the attributes.
std::string cookieHeader(std::string_view texto);

}  // namespace moxel::social
