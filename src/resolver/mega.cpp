/*
 * Resolves Mega file links and lists Mega folders, decrypting names with the key carried in the
 * link's fragment. A link is parsed into handles and a key, one command is posted to the API, and
 * a reader passed to the call copies the answer into the caller's variables. Folder nodes are
 * decrypted once and cached for ten minutes. Listing a folder produces links that the resolver
 * accepts again, so resolving a listed file can reuse those nodes. The cache is guarded by a mutex
 * and the request counter is atomic.
 */
#include "resolver/mega.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/filename.h"
#include "base/http/client.h"
#include "base/unicode.h"
#include "base/url.h"
#include "base/user_texts.h"
#include "megacrypt/megacrypt.h"
#include "resolver/hosts.h"
#include "resolver/link_parts.h"

namespace moxel::resolver {
namespace {

constexpr auto kCallTimeout = std::chrono::seconds(30);
// How long a folder's decrypted nodes are served again without asking the API.
constexpr auto kCacheLife = std::chrono::minutes(10);
constexpr size_t kCacheMax = 32;
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130 "
    "Safari/537.36";
constexpr std::string_view kPasswordLink = texts::kMegaLinkComSenha;
constexpr std::string_view kNoKey =
    "mega: o link veio sem a chave. Copie o link inteiro, com o que vem depois do #";
constexpr std::string_view kBadFolderKey = texts::kMegaChaveInvalida;
constexpr std::string_view kKeyOpensNothing = texts::kMegaChaveNaoAbre;
constexpr std::string_view kUnexpected = "mega: resposta inesperada";

// Turns a numeric answer into the text shown to the user. Several codes share the "busy" text, and
// one without its own case is shown as a number: -15 gives "mega: erro -15".
std::unexpected<Error> MegaError(int64_t code) {
  switch (code) {
    case -3:
    case -4:
    case -6:
    case -18:
      return Fail(std::string(texts::kMegaOcupado));
    case -17:
      return Fail(std::string(texts::kMegaLimiteAcabou));
    case -16:
      return Fail("mega: o arquivo foi retirado do ar pelo Mega");
    case -11:
      return Fail("mega: sem acesso a esse arquivo");
    case -9:
      return Fail(std::string(texts::kMegaNaoEncontrado));
    case -2:
      return Fail(std::string(texts::kMegaLinkInvalido));
    default:
      return Fail(fmt::format("mega: erro {}", code));
  }
}

Status RequireObject(const Json& value) {
  if (!value.is_object()) return Fail("not a JSON object");
  return {};
}

// The answer to a download command: the attribute block and the temporary address.
struct GetResp {
  int64_t size = 0;
  std::string at;
  std::string url;
};

// Absent members take their defaults, so an answer without an address still reads well and is
// refused later by MegaSpec. The output is written only after all three reads succeed, so a
// failure leaves it untouched.
Status ReadGetResp(const Json& first, GetResp& out) {
  if (auto ok = RequireObject(first); !ok) return ok;
  auto size = GetIntOr(first, "s", 0);
  if (!size) return std::unexpected(size.error());
  auto at = GetStringOr(first, "at", "");
  if (!at) return std::unexpected(at.error());
  auto url = GetStringOr(first, "g", "");
  if (!url) return std::unexpected(url.error());
  out = GetResp{*size, std::move(*at), std::move(*url)};
  return {};
}

// A missing or null list counts as an empty folder and not as an error. On a failure the output
// may already hold earlier nodes, so the caller must discard it.
Status ReadNodes(const Json& first, std::vector<MegaNode>& out) {
  if (auto ok = RequireObject(first); !ok) return ok;
  const Json* list = Field(first, "f");
  if (list == nullptr || list->is_null()) return {};
  if (!list->is_array()) return Fail("\"f\" is not a list");
  for (const Json& item : *list) {
    if (auto ok = RequireObject(item); !ok) return ok;
    MegaNode node;
    auto text = [&](std::string_view name, std::string& field) -> Status {
      auto value = GetStringOr(item, name, "");
      if (!value) return std::unexpected(value.error());
      field = std::move(*value);
      return {};
    };
    // The fallback for the type is -1, so a node without one is neither a file (0) nor a folder
    // (1) and is dropped later.
    auto number = [&](std::string_view name, int64_t fallback, int64_t& field) -> Status {
      auto value = GetIntOr(item, name, fallback);
      if (!value) return std::unexpected(value.error());
      field = *value;
      return {};
    };
    // All six reads run before the first status is looked at; the first failure in this order is
    // the one returned.
    for (const Status& read :
         {text("h", node.handle), text("p", node.parent), number("t", -1, node.type),
          text("a", node.attrs), text("k", node.keys), number("s", 0, node.size)}) {
      if (!read) return read;
    }
    out.push_back(std::move(node));
  }
  return {};
}

// Tries each key the node carries until one opens its attributes.
bool Open(MegaNode& node, std::span<const uint8_t> folder_key) {
  for (const std::string& part : Split(node.keys, '/')) {
    const size_t colon = part.find(':');
    if (colon == std::string::npos) continue;
    auto enc = megacrypt::Decode(std::string_view(part).substr(colon + 1));
    if (!enc) continue;
    auto key = megacrypt::DecryptNodeKey(*enc, folder_key);
    if (!key) continue;
    // A file's key is 32 bytes and a folder's 16. Code that later copies a file's key into a
    // fixed-size FileKey relies on this check.
    const size_t want = node.type == 0 ? 32 : 16;
    if (key->size() != want) continue;
    std::vector<uint8_t> attr_key(key->begin(), key->begin() + 16);
    // A folder's key opens its attributes directly, while a file's must first be folded from 32
    // bytes to 16. The full key is still what the node keeps.
    if (node.type == 0) {
      megacrypt::FileKey file_key{};
      std::copy(key->begin(), key->end(), file_key.begin());
      const megacrypt::AesKey folded = megacrypt::FoldKey(file_key);
      attr_key.assign(folded.begin(), folded.end());
    }
    auto name = megacrypt::DecryptAttrs(node.attrs, attr_key);
    if (!name) continue;
    node.key = std::move(*key);
    node.name = std::move(*name);
    return true;
  }
  return false;
}

// The folded key opens the name, but the spec carries the full key in encoded form. A name that
// cannot be decrypted fails the whole resolve, even though an address was given.
Result<Spec> MegaSpec(const std::string& link, const GetResp& answer,
                      const megacrypt::FileKey& key) {
  if (answer.url.empty()) {
    return Fail(std::string(texts::kMegaNaoLiberou));
  }
  const megacrypt::AesKey folded = megacrypt::FoldKey(key);
  auto name = megacrypt::DecryptAttrs(answer.at, folded);
  if (!name) return FailWrap(name, "mega");
  Spec spec;
  spec.Kind = kKindMega;
  spec.DirectURL = answer.url;
  spec.OriginalURL = link;
  spec.FilenameHint = SafeBase(*name);
  spec.MegaKey = megacrypt::Encode(key);
  return spec;
}

}  // namespace

// Accepts the path forms "file/H#K", "embed/H#K" and "folder/H#K", and the older fragment forms
// "#!H!K" and "#F!H!K". On success both handle and key are non-empty. The host name passed in only
// fills the error text.
Result<MegaLink> parseMegaLink(std::string_view link, std::string_view web_host) {
  auto url = ParseUrl(TrimSpace(link));
  if (!url) return std::unexpected(url.error());
  const std::string_view path = TrimSlashes(url->path);
  const std::string& fragment = url->fragment;
  MegaLink out;
  if (path.starts_with("file/") || path.starts_with("embed/")) {
    out.handle = std::string(path.substr(path.find('/') + 1));
    out.key = fragment;
  } else if (path.starts_with("folder/")) {
    out.folder = true;
    out.handle = std::string(path.substr(7));
    const std::vector<std::string> parts = Split(fragment, '/');
    out.key = parts.front();
    // After the key come pairs of a word and a handle. "K/folder/A/file/B" sets the sub-folder to
    // A and the file to B; a last word without a partner is ignored, and a repeated word keeps its
    // last value.
    for (size_t i = 1; i + 1 < parts.size(); i += 2) {
      if (parts[i] == "file") out.file_sub = parts[i + 1];
      if (parts[i] == "folder") out.folder_sub = parts[i + 1];
    }
  } else if (fragment.starts_with("!")) {
    // The leading "!" makes the first part empty, so "!H!K" splits into three parts with the
    // handle at index 1. With "F!H!K" the first part is "F" and the indexes stay the same.
    const std::vector<std::string> parts = Split(fragment, '!');
    if (parts.size() >= 3) {
      out.handle = parts[1];
      out.key = parts[2];
    }
  } else if (fragment.starts_with("F!")) {
    out.folder = true;
    const std::vector<std::string> parts = Split(fragment, '!');
    if (parts.size() >= 3) {
      out.handle = parts[1];
      out.key = parts[2];
      if (parts.size() >= 4) out.folder_sub = parts[3];
    }
  } else if (fragment.starts_with("P!")) {
    return Fail(std::string(kPasswordLink));
  }
  // Drops anything after the handle in the path, so "file/H/name" gives H.
  if (const size_t slash = out.handle.find('/'); slash != std::string::npos) {
    out.handle.resize(slash);
  }
  // Also catches a link that matched none of the forms, since the handle is then still empty. It
  // is tested before the key so that such a link is called unrecognised and not one without a key.
  if (out.handle.empty()) {
    return Fail(fmt::format(texts::kMegaLinkNaoReconhecido, web_host));
  }
  if (out.key.empty()) return Fail(std::string(kNoKey));
  return out;
}

Mega::Mega(MegaOptions options) : options_(std::move(options)) {}

// Tests can supply their own clock. The default is the steady clock, so changing the system time
// does not alter a cache entry's age.
std::chrono::steady_clock::time_point Mega::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

// Sends one command and passes the first element of the answer to the reader. The reader runs
// before this returns, so it may write to the caller's local variables, and it is not called when
// the request fails or the API answers with a code.
Status Mega::megaCall(const Context& ctx, const std::string& folder_handle, const Json& command,
                      const Reader& read) {
  // The atomic increment gives calls running at the same time different ids.
  const uint64_t id = sequence_.fetch_add(1) + 1;
  std::string url = fmt::format("{}/cs?id={}", options_.api_base, id);
  // The folder's handle goes in the query only for commands that concern a shared folder; for
  // single files it is empty.
  if (!folder_handle.empty()) url += "&n=" + QueryEscape(folder_handle);

  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.Set("Content-Type", "application/json");
  request.headers.Set("User-Agent", std::string(kUserAgent));
  request.body = DumpJson(Json::array({command}));
  request.max_body = options_.max_reply;
  request.overflow = http::Overflow::kKeepFirst;
  // A fresh client per call: each passes the address guard on its own connections.
  const http::Client client = options_.guard.SafeHTTPClient(kCallTimeout);
  auto response = client.Do(ctx, std::move(request));
  if (!response) return FailWrap(response, "mega");
  if (response->status != 200) {
    return Fail(fmt::format("mega: o servidor respondeu HTTP {}", response->status));
  }
  // A reply over the size limit is kept only in part, so it is refused here before it is parsed.
  if (response->truncated) return Fail(std::string(kUnexpected));
  auto body = ParseJson(response->body);
  if (!body) return Fail(std::string(kUnexpected));
  // An error can be a bare number or the first element of the array. Both are caught before the
  // reader, which expects an object.
  if (body->is_number_integer()) return MegaError(body->get<int64_t>());
  if (!body->is_array() || body->empty()) return Fail(std::string(kUnexpected));
  const Json& first = body->front();
  if (first.is_number_integer()) return MegaError(first.get<int64_t>());
  if (auto ok = read(first); !ok) return FailWrap(ok.error(), kUnexpected);
  return {};
}

// Returns the folder's files and sub-folders that the key opens, as a copy, so callers can use
// them without the lock. Failures are not cached.
Result<std::vector<MegaNode>> Mega::megaFolderNodes(const Context& ctx, const MegaLink& link) {
  // The key is part of the cache key, so the same folder with a different key never gets nodes
  // another key opened.
  const std::string cache_key = link.handle + "#" + link.key;
  {
    // The lock covers only the lookup and is released before the request, so a slow call does not
    // hold up others. Two calls that miss together both ask the API, and the later one overwrites
    // the entry.
    std::lock_guard lock(mu_);
    auto hit = cache_.find(cache_key);
    if (hit != cache_.end() && Now() - hit->second.at < kCacheLife) return hit->second.nodes;
  }
  auto folder_key = megacrypt::Decode(link.key);
  // Checked before the request, so a malformed key costs no call.
  if (!folder_key || folder_key->size() != 16) return Fail(std::string(kBadFolderKey));

  std::vector<MegaNode> listed;
  const Json command = {{"a", "f"}, {"c", 1}, {"ca", 1}, {"r", 1}};
  auto called = megaCall(ctx, link.handle, command,
                         [&](const Json& first) { return ReadNodes(first, listed); });
  if (!called) return std::unexpected(called.error());

  std::vector<MegaNode> nodes;
  for (MegaNode& node : listed) {
    if (node.type != 0 && node.type != 1) continue;
    // Nodes that the key does not open are left out without an error; the listing fails only when
    // none is left.
    if (Open(node, *folder_key)) nodes.push_back(std::move(node));
  }
  if (nodes.empty()) return Fail(std::string(kKeyOpensNothing));

  std::lock_guard lock(mu_);
  // The cache is emptied as a whole, not entry by entry: at 33 entries it is cleared and starts
  // again with this one.
  if (cache_.size() > kCacheMax) cache_.clear();
  cache_[cache_key] = Cached{Now(), nodes};
  return nodes;
}

// A folder link is accepted only when it names a file inside the folder, which is the form that
// listMega writes.
Result<Spec> Mega::resolveMega(const Context& ctx, const std::string& link) {
  auto parsed = parseMegaLink(link, options_.web_host);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->folder) {
    if (!parsed->file_sub.empty()) return resolveMegaFolderFile(ctx, link, *parsed);
    return Fail("mega: link de pasta chegou ao resolver sem ser aberto em arquivos");
  }
  // The key is parsed before the call, so a bad one is reported without contacting the server.
  auto key = megacrypt::ParseFileKey(parsed->key);
  if (!key) return FailWrap(key, "mega");
  GetResp answer;
  const Json command = {{"a", "g"}, {"g", 1}, {"ssl", 2}, {"p", parsed->handle}};
  auto called =
      megaCall(ctx, "", command, [&](const Json& first) { return ReadGetResp(first, answer); });
  if (!called) return std::unexpected(called.error());
  return MegaSpec(link, answer, *key);
}

// Finds the file among the folder's nodes, which may come from the cache, then asks for its
// address in the context of that folder. The temporary address itself is requested anew each time.
Result<Spec> Mega::resolveMegaFolderFile(const Context& ctx, const std::string& link,
                                         const MegaLink& parsed) {
  auto nodes = megaFolderNodes(ctx, parsed);
  if (!nodes) return std::unexpected(nodes.error());
  // The type is compared as well as the handle, because only a file's key has the length copied
  // below.
  auto file = std::find_if(nodes->begin(), nodes->end(), [&](const MegaNode& node) {
    return node.type == 0 && node.handle == parsed.file_sub;
  });
  if (file == nodes->end()) return Fail(std::string(texts::kMegaArquivoSaiu));
  GetResp answer;
  // Here the handle is sent as "n" along with the folder's handle in the query, where a public
  // file link sends it as "p" without a folder.
  const Json command = {{"a", "g"}, {"g", 1}, {"ssl", 2}, {"n", file->handle}};
  auto called = megaCall(ctx, parsed.handle, command,
                         [&](const Json& first) { return ReadGetResp(first, answer); });
  if (!called) return std::unexpected(called.error());
  megacrypt::FileKey key{};
  std::copy(file->key.begin(), file->key.end(), key.begin());
  return MegaSpec(link, answer, key);
}

Result<WebDir> Mega::listMega(const Context& ctx, const std::string& link) {
  auto parsed = parseMegaLink(link, options_.web_host);
  if (!parsed) return std::unexpected(parsed.error());
  auto nodes = megaFolderNodes(ctx, *parsed);
  if (!nodes) return std::unexpected(nodes.error());

  // The map points into the node vector, so that vector must not change while the map is in use.
  // If a handle occurs twice, the first node is kept.
  std::unordered_map<std::string, const MegaNode*> by_handle;
  for (const MegaNode& node : *nodes) by_handle.try_emplace(node.handle, &node);

  std::string listed = parsed->folder_sub;
  // Without a sub-folder in the link, the root is the first folder whose parent is not among the
  // nodes.
  if (listed.empty()) {
    for (const MegaNode& node : *nodes) {
      if (node.type == 1 && !by_handle.contains(node.parent)) {
        listed = node.handle;
        break;
      }
    }
  }
  auto root = by_handle.find(listed);
  // The handle may come from the link, so it can be unknown or belong to a file; both are refused.
  if (listed.empty() || root == by_handle.end() || root->second->type != 1) {
    return Fail(std::string(texts::kMegaPastaNaoEncontrada));
  }

  WebDir dir(root->second->name);
  for (const MegaNode& node : *nodes) {
    if (node.type != 0) continue;
    // A parent chain that loops never reaches the listed folder; the visited set ends it.
    std::vector<std::string> folders;
    // Climbs from the file towards the listed folder, gathering names on the way. Reaching it
    // means the file belongs to the listing; a parent that is unknown or already visited means it
    // does not.
    std::set<std::string> visited;
    std::string at = node.parent;
    bool under = false;
    while (true) {
      if (at == listed) {
        under = true;
        break;
      }
      auto parent = by_handle.find(at);
      if (parent == by_handle.end() || !visited.insert(at).second) break;
      folders.push_back(parent->second->name);
      at = parent->second->parent;
    }
    if (!under) continue;
    // Names were gathered from the innermost folder outwards: a file in B inside A gives B, A and
    // is turned into A, B. The listed folder is not among them.
    std::reverse(folders.begin(), folders.end());
    // Writes the form parseMegaLink reads back, with the file's handle after the key. Folder
    // handle and key stay the same, so resolving the link looks up the same cache entry.
    dir.Add(fmt::format("https://{}/folder/{}#{}/file/{}", options_.web_host, parsed->handle,
                        parsed->key, node.handle),
            node.name, folders);
  }
  if (dir.Items.empty()) return Fail(std::string(texts::kMegaPastaSemArquivos));
  return dir;
}

// Built with default options on the first call and kept for the life of the process, so all users
// share one cache and one counter.
std::shared_ptr<Mega> ShippedMega() {
  static const std::shared_ptr<Mega> mega = std::make_shared<Mega>();
  return mega;
}

// The returned function owns a share of the Mega object and keeps it alive. The link's host is
// checked here, before the parser, which does not compare it.
KindResolver MegaHostSlot(std::shared_ptr<Mega> mega) {
  return [mega = std::move(mega)](const Context& ctx, const std::string& link,
                                  const std::string& /*category*/) -> Result<Spec> {
    const std::string_view kind = HostKind(link);
    if (kind != kKindMega) return Fail(fmt::format(texts::kSiteNaoSuportado, kind));
    return mega->resolveMega(ctx, link);
  };
}

// Both functions hold the same object, so nodes fetched for a listing are there when its files are
// resolved.
MegaLinks MegaLinksOf(std::shared_ptr<Mega> mega) {
  return MegaLinks{
      .resolve = [mega](const Context& ctx,
                        const std::string& link) { return mega->resolveMega(ctx, link); },
      .list = [mega](const Context& ctx,
                     const std::string& link) { return mega->listMega(ctx, link); }};
}

}  // namespace moxel::resolver
