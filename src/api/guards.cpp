#include "api/guards.h"

#include <algorithm>
#include <optional>

#include "api/reply.h"
#include "base/http/ip.h"
#include "base/user_texts.h"

namespace moxel::api {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An address literal, with an IPv6 zone ("fe80::1%eth0") allowed and dropped.
std::optional<http::IpAddress> ParseIpLiteral(std::string_view text) {
  if (auto ip = http::IpAddress::Parse(text)) return ip;
  const size_t percent = text.find('%');
  if (percent == std::string_view::npos || percent == 0 || percent + 1 == text.size()) {
    return std::nullopt;
  }
  auto ip = http::IpAddress::Parse(text.substr(0, percent));
  if (ip && ip->Is6()) return ip;
  return std::nullopt;
}

bool LocalIp(const http::IpAddress& raw) {
  const http::IpAddress ip = raw.Unmap();
  return ip.IsLoopback() || ip.IsPrivate() || ip.IsLinkLocalUnicast() || ip.IsSharedAddressSpace();
}

// The host of "host:port" or "[v6]:port". Nothing when the text has no port: then the whole
// text is the host.
std::optional<std::string_view> HostOfHostPort(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    return text.substr(1, close - 1);
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
  return text.substr(0, colon);
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool IsWrite(std::string_view method) {
  return method == "PUT" || method == "POST" || method == "PATCH" || method == "DELETE";
}

}  // namespace

bool LocalHostname(std::string_view host) {
  std::string name = Lower(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  if (auto ip = ParseIpLiteral(name)) return LocalIp(*ip);
  if (name == "localhost" || EndsWith(name, ".localhost")) return true;
  if (name.find('.') == std::string::npos) return true;
  if (EndsWith(name, ".local")) return true;
  return EndsWith(name, "." + std::string(kMeshDnsSuffix));
}

bool OriginHostAllowed(std::string_view url, std::string_view request_host) {
  // Only the authority matters: "scheme://[userinfo@]host[:port]" up to the path.
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty() || authority.front() == ':') return false;
  return !request_host.empty() && authority == request_host;
}

bool IsAllowedOrigin(std::string_view origin) { return OriginHostAllowed(origin, ""); }

bool PeerAllowed(std::string_view remote_ip) {
  const auto ip = ParseIpLiteral(remote_ip);
  return ip && LocalIp(*ip);
}

RateLimiter::RateLimiter(int max_requests, std::chrono::steady_clock::duration window, Clock clock)
    : max_requests_(max_requests),
      window_(window),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool RateLimiter::Allow(const std::string& key) {
  std::lock_guard lock(mu_);
  const auto now = clock_();
  if (windows_.size() >= kRateLimitPurgeAt) {
    std::erase_if(windows_, [&](const auto& entry) { return now - entry.second.start > window_; });
  }
  auto it = windows_.find(key);
  if (it == windows_.end() || now - it->second.start > window_) {
    windows_[key] = Window{1, now};
    return true;
  }
  if (it->second.count >= max_requests_) return false;
  ++it->second.count;
  return true;
}

size_t RateLimiter::Tracked() const {
  std::lock_guard lock(mu_);
  return windows_.size();
}

Handler PeerGuard(Handler next) {
  return [next = std::move(next)](Request& r, ResponseWriter& w) {
    if (!PeerAllowed(r.remote_ip)) {
      WriteError(w, 403, texts::kEnderecoNaoPermitido);
      return;
    }
    next(r, w);
  };
}

Handler HostGuard(Handler next) {
  return [next = std::move(next)](Request& r, ResponseWriter& w) {
    const std::string header = r.headers.Get("Host");
    std::string_view host = HostOfHostPort(header).value_or(header);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (!LocalHostname(host)) {
      WriteError(w, 403, texts::kHostNaoPermitido);
      return;
    }
    next(r, w);
  };
}

Handler CorsGuard(Handler next) {
  return [next = std::move(next)](Request& r, ResponseWriter& w) {
    const std::string origin = r.headers.Get("Origin");
    if (!origin.empty() && OriginHostAllowed(origin, r.headers.Get("Host"))) {
      w.SetHeader("Access-Control-Allow-Origin", origin);
      w.SetHeader("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,OPTIONS");
      w.SetHeader("Access-Control-Allow-Headers", "Content-Type,Authorization");
      w.SetHeader("Access-Control-Allow-Credentials", "true");
    }
    if (r.method == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
    next(r, w);
  };
}

Handler CsrfGuard(Handler next) {
  return [next = std::move(next)](Request& r, ResponseWriter& w) {
    if (IsWrite(r.method)) {
      const std::string host = r.headers.Get("Host");
      const std::string origin = r.headers.Get("Origin");
      const std::string referer = r.headers.Get("Referer");
      if (!origin.empty()) {
        if (!OriginHostAllowed(origin, host)) {
          WriteError(w, 403, "CSRF blocked: origin not allowed");
          return;
        }
      } else if (!referer.empty() && !OriginHostAllowed(referer, host)) {
        WriteError(w, 403, "CSRF blocked: referer not allowed");
        return;
      }
    }
    next(r, w);
  };
}

Handler RateLimitGuard(std::shared_ptr<RateLimiter> limiter, Handler next) {
  return [limiter = std::move(limiter), next = std::move(next)](Request& r, ResponseWriter& w) {
    if (!limiter->Allow(r.remote_ip)) {
      WriteError(w, 429, "rate limit exceeded, try again later");
      return;
    }
    next(r, w);
  };
}

Handler BodyLimitGuard(size_t limit, Handler next) {
  return [limit, next = std::move(next)](Request& r, ResponseWriter& w) {
    if (!r.body_error && r.body.size() > limit) {
      r.body_error = Error(std::string(kBodyTooLarge));
      r.body.clear();
    }
    if (r.body_error) w.CloseAfterReply();
    next(r, w);
  };
}

Handler GuardChain(Handler inner, const GuardDeps& deps) {
  Handler h = BodyLimitGuard(deps.max_body, std::move(inner));
  h = RateLimitGuard(deps.limiter, std::move(h));
  h = CsrfGuard(std::move(h));
  h = CorsGuard(std::move(h));
  h = PairingGuard(deps.pairing, std::move(h));
  h = HostGuard(std::move(h));
  return PeerGuard(std::move(h));
}

}  // namespace moxel::api
