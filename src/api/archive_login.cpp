/*
 * Signs in to the archive with the email and password of a JSON request and stores the session
 * cookies as a setting. The handler validates the body, posts the login form with a client that
 * keeps cookies, then judges success by the cookies it holds, not by the reply's status. The
 * redirect policy and the handler share a flag that marks a chain which was cut short; a set flag
 * fails the sign-in whatever cookies arrived. Settings are written only after all these checks,
 * cookies before email.
 */
#include "api/archive_login.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>

#include "api/reply.h"
#include "api/request_context.h"
#include "base/http/client.h"
#include "base/http/reply_header.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "base/user_texts.h"
#include "db/db.h"

namespace moxel::api {

namespace {

constexpr auto kSignInTimeout = std::chrono::seconds(15);
constexpr std::string_view kUserAgent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36";
constexpr std::string_view kNoSignIn = texts::kArchiveLoginFalhou;

std::string PortOf(const Url& url) {
  if (!url.port.empty()) return url.port;
  return url.scheme == "https" ? "443" : "80";
}

// Redirects stay on the archive: its scheme and port, its host or one below it. Anything else
// is not followed, so the form (kept on 307 and 308) never reaches another server.
struct StayOnArchive {
  Url base;
  // Shared, because the client works with a copy of this policy: a flag set through that copy is
  // visible in the handler's own one.
  std::shared_ptr<bool> left = std::make_shared<bool>(false);

  Result<http::RedirectAction> operator()(const std::string& next,
                                          const std::vector<std::string>& chain) const {
    // A chain that reaches the request limit counts as having left too. The client then hands back
    // the redirect reply itself, not an error.
    if (chain.size() >= static_cast<size_t>(http::kMaxRequestsPerChain)) {
      *left = true;
      return http::RedirectAction::kUseLastResponse;
    }
    auto url = ParseUrl(next);
    // An address that does not parse, or that carries a user name or password, is refused like a
    // foreign host.
    const bool stays = url && url->scheme == base.scheme && PortOf(*url) == PortOf(base) &&
                       url->user.empty() && url->password.empty() &&
                       http::CredentialsMayFollow(base.host, url->host);
    if (!stays) {
      *left = true;
      return http::RedirectAction::kUseLastResponse;
    }
    return http::RedirectAction::kFollow;
  }
};

}  // namespace

Handler ArchiveOrgLogin(const Handlers& handlers, const Context& app_ctx) {
  // Only the pointer is captured, so the Handlers object must outlive the returned handler.
  const Handlers* h = &handlers;
  return [h, app_ctx](Request& r, ResponseWriter& w) {
    auto body = r.Body();
    if (!body) return WriteError(w, 400, "invalid JSON");
    auto doc = ParseJson(*body);
    if (!doc || !doc->is_object()) return WriteError(w, 400, "invalid JSON");
    auto email = GetStringOr(*doc, "email", "");
    auto password = GetStringOr(*doc, "password", "");
    // A field that cannot be read as a string ends here. A missing one has become "" and gets the
    // more specific message below.
    if (!email || !password) return WriteError(w, 400, "invalid JSON");
    if (email->empty() || password->empty()) {
      return WriteError(w, 400, "email and password required");
    }

    std::string base = h->archive_base;
    while (base.ends_with('/')) base.pop_back();
    auto base_url = ParseUrl(base);
    if (!base_url || base_url->host.empty()) {
      return WriteError(w, 500, "archive address is not valid");
    }
    const std::string home = base + "/";
    const std::string login_page = base + "/account/login";

    const StayOnArchive policy{.base = *base_url};
    http::ClientOptions options;
    options.timeout = kSignInTimeout;
    options.redirect_policy = policy;
    options.cookies = true;
    const http::Client client(std::move(options));
    http::Request request;
    request.method = "POST";
    request.url = login_page;
    request.body = FormEncode({{"username", *email},
                               {"password", *password},
                               {"remember", "CHECKED"},
                               {"referer", home}});
    request.headers.Add("Content-Type", "application/x-www-form-urlencoded");
    request.headers.Add("User-Agent", std::string(kUserAgent));
    request.headers.Add("Origin", base);
    request.headers.Add("Referer", login_page);

    const RequestContext req(app_ctx);
    auto reply = client.Do(req.Get(), std::move(request));
    if (!reply) {
      // The client's errors name the address and the cause; the form is never in them.
      return WriteError(w, 502,
                        fmt::format("{} unreachable: {}", base_url->host, reply.error().Text()));
    }
    if (*policy.left) return WriteError(w, 401, kNoSignIn);

    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The map holds one value per name, the last one seen, and sorts by name, so the stored string
    // has a stable order.
    std::map<std::string, std::string> kept;
    for (const http::Cookie& cookie : client.Cookies()) {
      if (!http::CookieMatches(cookie, home, now)) continue;
      // An empty value or "deleted" marks a cookie the site has cleared; counting it could make a
      // refused sign-in look successful.
      if (cookie.value.empty() || cookie.value == "deleted") continue;
      kept[cookie.name] = cookie.value;
    }
    if (!kept.contains("logged-in-user") || !kept.contains("logged-in-sig")) {
      return WriteError(w, 401, kNoSignIn);
    }
    std::string joined;
    for (const auto& [name, value] : kept) {
      if (!joined.empty()) joined += "; ";
      joined += name + "=" + value;
    }
    // Reached only with both session cookies present, so a failed sign-in leaves the previously
    // stored ones untouched.
    if (!h->db.SetSetting("archiveorg_cookies", joined)) {
      return WriteError(w, 500, "failed to save cookies");
    }
    if (!h->db.SetSetting("archiveorg_email", *email)) {
      return WriteError(w, 500, "failed to save email");
    }
    WriteJSON(
        w, 200,
        Json{{"cookies", static_cast<int64_t>(kept.size())}, {"email", *email}, {"ok", true}});
  };
}

}  // namespace moxel::api
