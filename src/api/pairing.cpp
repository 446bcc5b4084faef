/*
 * Guards the API with one shared token kept in a file, and hands out links that carry it. The
 * token is loaded or created first, then copied into the handlers. A request from another machine
 * passes with the token in a cookie, a bearer header or a GET query, and the query form is
 * normally exchanged for the cookie by a redirect. Loopback peers skip the check, and only they
 * can ask for the links.
 */
#include "api/pairing.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "api/reply.h"
#include "base/files.h"
#include "base/log.h"
#include "base/user_texts.h"

namespace moxel::api {

namespace {

// Written as two hex digits per byte, so the token text is 64 characters long.
constexpr size_t kTokenBytes = 32;

// Accepts only what NewToken writes: upper-case hex is refused, since Matches compares bytes
// exactly.
bool WellFormed(std::string_view token) {
  return token.size() == 2 * kTokenBytes && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<std::string> NewToken() {
  std::array<unsigned char, kTokenBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Fail("pairing: no random bytes for the token");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa7 becomes "a7".
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0xf]);
  }
  // Wipes the raw bytes with a call the compiler may not drop, as it could a memset of a dying
  // array.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

// An address that does not parse counts as remote, so such a peer must show the token.
bool IsLoopbackPeer(const Request& r) {
  const auto ip = http::IpAddress::Parse(r.remote_ip);
  return ip && ip->IsLoopback();
}

// The value of one cookie among every Cookie header.
std::optional<std::string> CookieValue(const Request& r, std::string_view name) {
  for (const std::string& header : r.headers.Values("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
      const size_t eq = pair.find('=');
      // Names match exactly, case included, and the first match is returned even if a later cookie
      // of the same name holds another value.
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      // Strips one pair of surrounding quotes. The size check keeps a lone quote from being taken
      // as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> BearerToken(const Request& r) {
  const std::string header = r.headers.Get("Authorization");
  constexpr std::string_view kScheme = "bearer ";
  // A header with nothing after the scheme is no token; this also keeps the loop below within the
  // header.
  if (header.size() <= kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  std::string_view token = std::string_view(header).substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  return std::string(token);
}

bool IsWebSocketUpgrade(const Request& r) {
  std::string upgrade = r.headers.Get("Upgrade");
  for (char& c : upgrade) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return upgrade == "websocket";
}

// The query with every "token" parameter taken out, the rest as sent.
std::string QueryWithoutToken(std::string_view query) {
  // "a=1&token=x&b=2" gives "a=1&b=2". Keys are compared as sent, without percent-decoding, and
  // empty pairs are dropped.
  std::string out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::string_view key = pair.substr(0, pair.find('='));
    if (pair.empty() || key == "token") continue;
    if (!out.empty()) out += '&';
    out += pair;
  }
  return out;
}

// IPv6 needs brackets in a URL, or its colons would run into the port's.
std::string HostForUrl(const http::IpAddress& ip) {
  return ip.Is6() ? fmt::format("[{}]", ip.ToString()) : ip.ToString();
}

}  // namespace

// A file that is missing, unreadable or malformed is replaced by a new token, which ends every
// pairing made with the old one. Trailing line ends are tolerated, so a file saved by an editor
// still loads.
Result<Pairing> Pairing::LoadOrCreate(const std::filesystem::path& config_dir) {
  const std::filesystem::path path = config_dir / kPairingFileName;
  if (auto text = ReadFile(path)) {
    std::string_view token = *text;
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.remove_suffix(1);
    if (WellFormed(token)) {
      struct stat st {};
      // Tighten a copy that someone loosened; the token is a credential.
      if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        ::chmod(path.c_str(), 0600);
      }
      return Pairing(std::string(token));
    }
  }
  if (auto made = MakeDirs(config_dir, 0700); !made) return FailWrap(made, "pairing");
  auto token = NewToken();
  if (!token) return Fail(token.error());
  if (auto written = WriteFileAtomic(path, *token, {.mode = 0600}); !written) {
    return FailWrap(written, "pairing: write the token file");
  }
  MOXEL_LOG("pairing: new token written to {}", path.string());
  return Pairing(std::move(*token));
}

bool Pairing::Matches(std::string_view candidate) const {
  // The lengths must agree before the comparison, which reads token_.size() bytes from both sides.
  // An empty token matches nothing, not even an empty candidate.
  if (token_.empty() || candidate.size() != token_.size()) return false;
  // Takes the same time wherever the first difference lies, so timing does not reveal how much of
  // a guess was right.
  return CRYPTO_memcmp(candidate.data(), token_.data(), token_.size()) == 0;
}

// The ways in are tried in turn, and a wrong token in one does not refuse the request: a browser
// with a stale cookie can still pair again through a fresh link.
Handler PairingGuard(Pairing pairing, Handler next) {
  return [pairing = std::move(pairing), next = std::move(next)](Request& r, ResponseWriter& w) {
    if (IsLoopbackPeer(r)) {
      next(r, w);
      return;
    }
    if (auto cookie = CookieValue(r, kPairingCookie); cookie && pairing.Matches(*cookie)) {
      next(r, w);
      return;
    }
    if (auto bearer = BearerToken(r); bearer && pairing.Matches(*bearer)) {
      next(r, w);
      return;
    }
    if (r.method == "GET" && r.HasQuery("token") && pairing.Matches(r.QueryValue("token"))) {
      // Browsers do not follow a redirect in a WebSocket handshake, so the upgrade goes straight
      // through instead of being sent for a cookie.
      if (IsWebSocketUpgrade(r)) {
        next(r, w);
        return;
      }
      // Trade the link's token for a cookie, and take it out of the address bar and history.
      w.SetHeader("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict; "
                                            "Max-Age=31536000",
                                            kPairingCookie, pairing.Token()));
      const std::string query = QueryWithoutToken(r.query);
      w.SetHeader("Location", query.empty() ? r.path : r.path + "?" + query);
      w.SetHeader("Cache-Control", "no-store");
      w.WriteHeader(303);
      return;
    }
    WriteError(w, 401, texts::kPareamentoNecessario);
  };
}

bool PairingRequired(std::string_view bind_host) {
  if (bind_host.empty() || bind_host == "localhost") return false;
  const auto ip = http::IpAddress::Parse(bind_host);
  return !(ip && ip->IsLoopback());
}

std::vector<std::string> PairingLinks(std::string_view token, std::string_view bind_host, int port,
                                      const std::vector<http::IpAddress>& interfaces) {
  std::vector<std::string> links;
  auto add = [&](std::string_view host) {
    links.push_back(fmt::format("http://{}:{}/?token={}", host, port, token));
  };
  const std::string_view host = bind_host.empty() ? std::string_view("127.0.0.1") : bind_host;
  const auto ip = http::IpAddress::Parse(host);
  // A specific address or a host name gives exactly one link. Only a wildcard goes on to the
  // interfaces, because it is not an address one can open.
  if (!ip || !ip->IsUnspecified()) {
    add(ip ? HostForUrl(*ip) : std::string(host));
    return links;
  }
  for (const http::IpAddress& raw : interfaces) {
    const http::IpAddress candidate = raw.Unmap();
    if (ip->Is4() && !candidate.Is4()) continue;
    if (!candidate.IsPrivate() && !candidate.IsSharedAddressSpace()) continue;
    const std::string text = HostForUrl(candidate);
    if (std::find_if(links.begin(), links.end(), [&](const std::string& link) {
          return link.starts_with(fmt::format("http://{}:", text));
        }) != links.end()) {
      continue;
    }
    add(text);
  }
  return links;
}

std::vector<http::IpAddress> InterfaceAddresses() {
  std::vector<http::IpAddress> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, and a wildcard bind then yields no links.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address is listed with a null pointer.
    if (it->ifa_addr == nullptr) continue;
    const socklen_t length =
        it->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (auto ip = http::IpAddress::FromSockaddr(it->ifa_addr, length)) out.push_back(*ip);
  }
  ::freeifaddrs(list);
  return out;
}

Handler PareamentoHandler(Pairing pairing, std::string bind_host, std::function<int()> port) {
  return [pairing = std::move(pairing), bind_host = std::move(bind_host), port = std::move(port)](
             Request& r, ResponseWriter& w) {
    // The reply contains the token itself, so a remote peer is refused even if it is already
    // paired.
    if (!IsLoopbackPeer(r)) {
      WriteError(w, 403, texts::kEnderecoNaoPermitido);
      return;
    }
    // Asked on each request, so the links show the port in use at that moment; without a callback
    // it is 0.
    const int listening = port ? port() : 0;
    nlohmann::json reply = {
        {"links", PairingLinks(pairing.Token(), bind_host, listening, InterfaceAddresses())},
        {"required", PairingRequired(bind_host)},
    };
    WriteJSON(w, 200, reply);
  };
}

}  // namespace moxel::api
