/*
 * Finds out what a pasted link leads to and says so in one TesteFonte, before anything is
 * downloaded. TestarFonte reads the request and calls TestarLink, which sorts the link by kind:
 * torrent, network share, Drive folder or file, known host, or plain web address. Each kind has
 * its own way to a result, and failures become a result of type "erro" with a message for the user
 * instead of an Error. TesteJson writes the result out, so a failed test is still a normal reply.
 */
#include "api/link_tester.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "api/reply.h"
#include "api/request_context.h"
#include "api/smb_message.h"
#include "base/http/client.h"
#include "base/http/media_type.h"
#include "base/http/reply_header.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/url.h"
#include "base/user_texts.h"
#include "queue/manager.h"
#include "resolver/folder_source.h"
#include "resolver/hosts.h"
#include "resolver/link_resolver.h"
#include "resolver/webdir_list.h"
#include "router/router.h"
#include "smbfs/smbfs.h"

namespace moxel::api {

namespace {

// Bounds one whole test, which may make several requests; kProbeLimit is given to the HTTP client
// that TestarHTTP uses.
constexpr auto kTestLimit = std::chrono::seconds(180);
constexpr auto kProbeLimit = std::chrono::seconds(20);
// 4 MiB, or 4194304 bytes.
constexpr int64_t kProbeBody = int64_t{4} << 20;
constexpr size_t kHtmlSniff = 512;
constexpr std::string_view kUserAgent = "Mozilla/5.0 MoxelDownloader";

TesteFonte Erro(std::string mensagem) {
  return TesteFonte{.tipo = "erro", .mensagem = std::move(mensagem)};
}

std::string Arquivos(int64_t count) {
  return count == 1 ? std::string(texts::kUmArquivo) : fmt::format(texts::kNArquivos, count);
}

// Types whose body must be read before deciding: each may hold a source list, a folder index or an
// ordinary page. Other named types are taken as files from the headers alone.
bool IsPageType(std::string_view type) {
  return type == "text/html" || type == "application/json" || type == "text/plain";
}

// The Content-Disposition name, else the final address's last path segment, else its host.
std::string NomeDoArquivo(const http::Response& reply) {
  // A malformed header is passed over entirely, and the name then comes from the address.
  if (auto disposition = reply.headers.Get("Content-Disposition")) {
    const http::MediaType parsed = http::ParseMediaType(*disposition);
    if (!parsed.malformed) {
      // The extended form comes first because it can carry characters that the plain one cannot.
      std::string name = parsed.Param("filename*");
      if (name.empty()) name = parsed.Param("filename");
      if (!name.empty()) return name;
    }
  }
  auto url = ParseUrl(reply.final_url);
  if (!url) return reply.final_url;
  std::string_view path = url->path;
  while (path.ends_with('/')) path.remove_suffix(1);
  // For the path "/a/b%20c/" the slash at the end is already gone, so the last segment is "b%20c"
  // and the name becomes "b c". A path of "/" leaves nothing, and the host is used.
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty()) return url->host;
  auto decoded = PercentDecodePathSegment(last);
  // A segment that cannot be decoded is shown as it was sent.
  return decoded ? *decoded : std::string(last);
}

// The declared size in bytes, or -1 when the header is absent or is not a whole non-negative
// number.
int64_t DeclaredLength(const http::Response& reply) {
  auto length = reply.headers.Get("Content-Length");
  if (!length) return -1;
  int64_t value = -1;
  const std::string_view text = TrimAscii(*length);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing `end` refuses trailing text: "12x" parses as 12 but stops at the x, so the answer is
  // -1.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return -1;
  return value;
}

TesteFonte ArquivoWeb(const http::Response& reply) {
  return TesteFonte{.ok = true,
                    .tipo = "arquivo",
                    .nome = NomeDoArquivo(reply),
                    .baixavel = true,
                    .tamanho = DeclaredLength(reply),
                    .mensagem = std::string(texts::kArquivoPronto)};
}

TesteFonte PastaWeb(const resolver::WebDir& dir, std::string mensagem) {
  return TesteFonte{.ok = true,
                    .tipo = "pasta_web",
                    .nome = dir.Name,
                    .baixavel = true,
                    .total = static_cast<int64_t>(dir.Items.size()),
                    .grupos = WebDirGroups(dir.Items),
                    .mensagem = std::move(mensagem)};
}

// Makes one request and decides in order: error status, file by type, source list, folder index,
// page. The order matters, since each step relies on the earlier ones having been ruled out.
TesteFonte TestarHTTP(const Context& ctx, const std::string& link, const LinkTestDeps& deps) {
  auto target = ParseUrl(link);
  if (!target || !http::ParseHopTarget(link)) return Erro(std::string(texts::kLinkInvalido));
  const http::Client client = deps.resolver.Guard().SafeHTTPClient(kProbeLimit);
  http::Request request;
  request.url = link;
  request.headers.Add("User-Agent", std::string(kUserAgent));
  request.max_body = kProbeBody;
  // A page over the limit is cut, not failed; its beginning is enough to tell what it is.
  request.overflow = http::Overflow::kKeepFirst;
  // A failed answer or a file needs no body: the headers say all.
  request.on_head = [](int status, const http::Headers& headers) {
    if (status >= 400) return false;
    const std::string type = http::ParseMediaType(headers.Get("Content-Type").value_or("")).type;
    // With no type given the body is kept, since only its content can then tell a page from a
    // file.
    return type.empty() || IsPageType(type);
  };
  auto reply = client.Do(ctx, std::move(request));
  if (!reply) {
    // The refusal of an internal address is recognised by this wording alone. If the text changes
    // where the error is made, the user gets the general "no answer" message instead.
    if (reply.error().Text().find("endereço interno") != std::string::npos) {
      return Erro(std::string(texts::kLinkApontaAparelho));
    }
    return Erro(std::string(texts::kSiteNaoRespondeu));
  }
  if (reply->status == 404 || reply->status == 410) {
    return Erro(std::string(texts::kLinkNaoExisteMais));
  }
  if (reply->status == 401 || reply->status == 403) {
    return Erro(std::string(texts::kSiteRecusou));
  }
  if (reply->status >= 400) return Erro(fmt::format(texts::kSiteRespondeuErro, reply->status));

  const std::string type =
      http::ParseMediaType(reply->headers.Get("Content-Type").value_or("")).type;
  if (!type.empty() && !IsPageType(type)) return ArquivoWeb(*reply);

  const std::string_view body = TrimAscii(reply->body);
  if (body.starts_with('{')) {
    auto listed = ParseFontes(body);
    // An object that is not a source list, or lists nothing, is no error: it goes on to the checks
    // below and usually ends as a file.
    if (listed && !listed->empty()) {
      // A fetched document is nobody's own input: a password in it is dropped, never saved.
      auto clean = ValidateFontes(*listed, smbfs::StripPassword);
      if (!clean || clean->empty()) return Erro(std::string(texts::kListaFontesInvalida));
      // Taken before the list is moved into the result.
      const auto count = static_cast<int64_t>(clean->size());
      return TesteFonte{.ok = true,
                        .tipo = "lista",
                        .nome = HostAndPort(*target),
                        .total = count,
                        .fontes = std::move(*clean),
                        .mensagem = fmt::format(texts::kListaComFontes, count)};
    }
  }

  // The beginning of the body is searched too, so a page sent as text/plain, or with no type,
  // still counts as HTML. Lowering the case lets "<HTML" match.
  const bool html = type == "text/html" ||
                    LowerAscii(body.substr(0, std::min(body.size(), kHtmlSniff))).find("<html") !=
                        std::string::npos;
  if (!html) return ArquivoWeb(*reply);
  if (resolver::LooksLikeIndex(body)) {
    auto dir = deps.folders.ListFolder(ctx, link);
    if (dir && !dir->Items.empty()) {
      const auto count = static_cast<int64_t>(dir->Items.size());
      return PastaWeb(*dir, dir->Truncated ? fmt::format(texts::kPastaComMaisDe, count)
                                           : fmt::format(texts::kPastaCom, Arquivos(count)));
    }
    // Reached when the listing failed or came back empty. If the page itself shows no files the
    // folder is reported as empty; otherwise the link is described as a page.
    if (resolver::WebDirFiles(body).empty()) {
      return Erro(std::string(texts::kPastaSemArquivos));
    }
  }
  // As in Erro, ok and baixavel are not set: a page is recognised but is not offered as a
  // download.
  return TesteFonte{
      .tipo = "pagina", .nome = target->host, .mensagem = std::string(texts::kLinkAbrePagina)};
}

TesteFonte TestarHost(const Context& ctx, const std::string& link, std::string_view kind,
                      const LinkTestDeps& deps) {
  const std::string label = resolver::HostLabel(kind);
  // Folders are tried first; any other link of the host is resolved as a single file.
  if (deps.folders.IsHostFolder(link)) {
    auto dir = deps.folders.ListFolder(ctx, link);
    if (!dir) return Erro(HostMensagem(dir.error()));
    if (dir->Items.empty()) return Erro(fmt::format(texts::kPastaDoHostVazia, label));
    const auto count = static_cast<int64_t>(dir->Items.size());
    return PastaWeb(*dir, dir->Truncated
                              ? fmt::format(texts::kPastaDoHostComMaisDe, label, count)
                              : fmt::format(texts::kPastaDoHostCom, label, Arquivos(count)));
  }
  auto spec = deps.resolver.Resolve(ctx, link);
  if (!spec) return Erro(HostMensagem(spec.error()));
  std::string nome = spec->FilenameHint;
  // A blank hint would leave the result without a name, so the host's label stands in.
  if (TrimAscii(nome).empty()) nome = label;
  return TesteFonte{.ok = true,
                    .tipo = "arquivo",
                    .nome = std::move(nome),
                    .baixavel = true,
                    .mensagem = fmt::format(texts::kArquivoDoHostPronto, label)};
}

}  // namespace

OrderedJson OpcoesJson(const std::vector<PastaItem>& opcoes) {
  OrderedJson out = OrderedJson::array();
  for (const PastaItem& item : opcoes) out.push_back({{"nome", item.nome}, {"path", item.path}});
  return out;
}

// "ok", "tipo", "baixavel" and "mensagem" are written every time; the rest only when they hold
// something.
OrderedJson TesteJson(const TesteFonte& teste) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = teste.ok;
  out["tipo"] = teste.tipo;
  if (!teste.nome.empty()) out["nome"] = teste.nome;
  out["baixavel"] = teste.baixavel;
  if (teste.total != 0) out["total"] = teste.total;
  // An unknown size is -1 and is therefore sent, while a size of 0 is left out.
  if (teste.tamanho != 0) out["tamanho"] = teste.tamanho;
  if (!teste.grupos.empty()) {
    OrderedJson grupos = OrderedJson::array();
    for (const CategoryGroup& g : teste.grupos) {
      grupos.push_back({{"category", g.category}, {"count", g.count}, {"examples", g.examples}});
    }
    out["grupos"] = std::move(grupos);
  }
  if (!teste.fontes.empty()) {
    OrderedJson fontes = OrderedJson::array();
    for (const Fonte& f : teste.fontes) fontes.push_back({{"nome", f.Nome}, {"url", f.URL}});
    out["fontes"] = std::move(fontes);
  }
  if (!teste.opcoes.empty()) out["opcoes"] = OpcoesJson(teste.opcoes);
  out["mensagem"] = teste.mensagem;
  return out;
}

// Turns an error text into a sentence for the user by dropping a short prefix, raising the first
// letter and adding a full stop.
std::string HostMensagem(const Error& err) {
  std::string_view text = err.Text();
  const size_t sep = text.find(": ");
  // In "abc: falhou" the separator is at 3, so 5 characters go and "Falhou." remains. A separator
  // beyond 11 is taken as part of the message and kept.
  if (sep != std::string_view::npos && sep >= 1 && sep <= 11) text.remove_prefix(sep + 2);
  if (text.empty()) return std::string(texts::kNaoAbriuLink);
  return UpperFirst(text) + ".";
}

// With a share in the address it lists that folder or file; with only a server it offers the
// server's shares to choose from.
TesteFonte TestarSMB(const Context& ctx, const std::string& address, smbfs::Layer& smb) {
  auto target = smbfs::Parse(address);
  if (!target) return Erro(target.error().Text());
  // Used only for kAuthRequired, so that the caller can ask for a login instead of showing a plain
  // failure.
  auto precisa_login = [&](const Error& err) {
    return TesteFonte{.tipo = "precisa_login", .nome = target->Host, .mensagem = SmbMensagem(err)};
  };
  if (!target->Share.empty()) {
    auto dir = smb.List(ctx, address);
    if (!dir) {
      if (IsKind(dir.error(), smbfs::kAuthRequired)) return precisa_login(dir.error());
      return Erro(SmbMensagem(dir.error()));
    }
    if (dir->File) {
      return TesteFonte{.ok = true,
                        .tipo = "arquivo",
                        .nome = dir->File->Name,
                        .baixavel = true,
                        .tamanho = dir->File->Size,
                        .mensagem = std::string(texts::kArquivoPronto)};
    }
    if (dir->Items.empty()) return Erro(std::string(texts::kCompartilhadaSemArquivos));
    // The two lists run in step: names[i] belongs to categories[i]. For a truncated listing, count
    // and size cover only the items that were listed.
    std::vector<std::string> names, categories;
    int64_t size = 0;
    for (const smbfs::Item& item : dir->Items) {
      names.push_back(item.Name);
      categories.push_back(router::SystemFromPath(item.Path));
      size += item.Size;
    }
    const auto count = static_cast<int64_t>(dir->Items.size());
    return TesteFonte{.ok = true,
                      .tipo = "pasta_rede",
                      .nome = dir->Name,
                      .baixavel = true,
                      .total = count,
                      .tamanho = size,
                      .grupos = GroupByCategory(names, categories),
                      .mensagem = dir->Truncated
                                      ? fmt::format(texts::kCompartilhadaComMaisDe, count)
                                      : fmt::format(texts::kCompartilhadaCom, Arquivos(count))};
  }
  auto shares = smb.Shares(ctx, address);
  if (!shares) {
    if (IsKind(shares.error(), smbfs::kAuthRequired)) return precisa_login(shares.error());
    return Erro(SmbMensagem(shares.error()));
  }
  if (shares->empty()) {
    return Erro(std::string(texts::kSemCompartilhamentos));
  }
  TesteFonte out{.ok = true, .tipo = "compartilhamentos", .nome = target->Host};
  for (const std::string& share : *shares) {
    smbfs::Target one = *target;
    one.Share = share;
    one.Path.clear();
    // The address goes out in the reply, so the password is taken from it. The other fields, apart
    // from share and path, stay as in the address tested.
    one.Pass.clear();
    out.opcoes.push_back({.nome = share, .path = one.URL()});
  }
  out.mensagem = out.opcoes.size() == 1
                     ? std::string(texts::kAchei1Compartilhada)
                     : fmt::format(texts::kAcheiCompartilhadas, out.opcoes.size());
  return out;
}

// Expects a trimmed link. Special kinds come before the plain web request, because a Drive or host
// link is also a valid http address and would otherwise be tested as an ordinary page.
TesteFonte TestarLink(const Context& ctx, const std::string& link, const LinkTestDeps& deps) {
  if (link.empty()) return Erro(std::string(texts::kColeUmLink));
  if (LowerAscii(link).starts_with("magnet:")) {
    return TesteFonte{.ok = true,
                      .tipo = "torrent",
                      .nome = "Torrent",
                      .baixavel = true,
                      .mensagem = std::string(texts::kLinkDeTorrent)};
  }
  // Must come before the scheme check below, which accepts only http and https.
  if (smbfs::LooksSMB(link)) {
    // The user's own link: a password in it is saved as the server's login.
    auto normal = deps.smb.Normalize(link);
    if (!normal) return Erro(normal.error().Text());
    return TestarSMB(ctx, *normal, deps.smb);
  }
  auto url = ParseUrl(link);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    return Erro(std::string(texts::kNaoPareceLink));
  }
  if (auto folder = deps.folders.GDriveFolderID(link)) {
    auto tree = deps.folders.ListGDriveFolder(ctx, *folder);
    if (!tree) {
      return Erro(std::string(texts::kDriveNaoAbriu));
    }
    if (tree->Items.empty()) return Erro(std::string(texts::kDriveVazia));
    const auto count = static_cast<int64_t>(tree->Items.size());
    return TesteFonte{.ok = true,
                      .tipo = "drive_pasta",
                      .nome = tree->Name,
                      .baixavel = true,
                      .total = count,
                      .grupos = DriveGroups(tree->Items),
                      .mensagem = fmt::format(texts::kPastaDoDriveCom, Arquivos(count))};
  }
  // Answered from the link's form alone: no request is made, so the file may still turn out to be
  // missing.
  if (resolver::GDriveFileID(link)) {
    return TesteFonte{.ok = true,
                      .tipo = "drive_arquivo",
                      .nome = std::string(texts::kArquivoDoDrive),
                      .baixavel = true,
                      .mensagem = std::string(texts::kArquivoDoGoogleDrive)};
  }
  if (const std::string_view kind = resolver::HostKind(link); !kind.empty()) {
    return TestarHost(ctx, link, kind, deps);
  }
  // Checked before the request, so an address the guard refuses is not contacted by this test.
  if (!deps.resolver.Guard().ValidateURL(link))
    return Erro(std::string(texts::kLinkApontaAparelho));
  return TestarHTTP(ctx, link, deps);
}

// The resolver and the network layer are chosen once, here, and the handler's shared pointers keep
// them alive. The Handlers object is held by plain pointer and must outlive the handler.
Handler TestarFonte(const Handlers& handlers, const Context& app_ctx) {
  std::shared_ptr<const resolver::LinkResolver> resolver =
      handlers.resolver
          ? handlers.resolver
          : std::make_shared<const resolver::LinkResolver>(resolver::ShippedLinkResolver());
  std::shared_ptr<smbfs::Layer> smb = handlers.smb ? handlers.smb : smbfs::AbsentLayer();
  const Handlers* h = &handlers;
  return [h, app_ctx, resolver, smb](Request& r, ResponseWriter& w) {
    auto body = r.Body();
    if (!body) return WriteError(w, 400, texts::kCorpoInvalido);
    auto doc = ParseJson(*body);
    if (!doc || !doc->is_object()) return WriteError(w, 400, texts::kCorpoInvalido);
    // A missing "url" becomes "" and gets a 200 asking for a link; a "url" that is not a string is
    // a 400.
    auto url = GetStringOr(*doc, "url", "");
    if (!url) return WriteError(w, 400, texts::kCorpoInvalido);
    const RequestContext req(app_ctx);
    const Context ctx = Context::WithTimeout(req.Get(), kTestLimit);
    // Looked up on each request, unlike the resolver, so a folder source set after the handler was
    // made is used.
    resolver::FolderSource& folders = h->folders ? *h->folders : h->mgr.Folders();
    const TesteFonte teste =
        TestarLink(ctx, std::string(TrimAscii(*url)), {*resolver, folders, *smb});
    // Ends the timed context once the test is over, before the reply is written.
    ctx.Cancel();
    WriteJSON(w, 200, TesteJson(teste));
  };
}

}  // namespace moxel::api
