/*
 * Answers the token request and the polling socket from one scripted set of options. A client gets
 * a token, opens a session, posts a CONNECT with that token, and learns the verdict from its next
 * GET, since posts are answered only with "ok". Scan events count once a CONNECT has been
 * accepted. Handlers run on the HTTP server's side while tests read the counters, so mu_ guards
 * what changes; options_ is left alone after construction.
 */
#include "testing/fake_romm.h"

#include <nlohmann/json.hpp>

namespace moxel::testing {

FakeRomm::FakeRomm(FakeRommOptions options) : options_(std::move(options)) {
  // http_ is the last member, so the state these handlers reach through `this` is already built
  // when they are registered.
  http_.Handle("/api/token",
               [this](const httplib::Request& q, httplib::Response& r) { Token(q, r); });
  http_.Handle("/ws/socket.io/",
               [this](const httplib::Request& q, httplib::Response& r) { Socket(q, r); });
}

int FakeRomm::TokenRequests() const {
  std::lock_guard lock(mu_);
  return token_requests_;
}

std::vector<std::string> FakeRomm::ConnectTokens() const {
  std::lock_guard lock(mu_);
  return connects_;
}

std::vector<std::string> FakeRomm::Scans() const {
  std::lock_guard lock(mu_);
  return scans_;
}

int FakeRomm::BadSids() const {
  std::lock_guard lock(mu_);
  return bad_sids_;
}

void FakeRomm::Token(const httplib::Request& req, httplib::Response& res) {
  {
    // Counted before an answer is chosen, so redirected, scripted and refused requests are
    // included.
    std::lock_guard lock(mu_);
    ++token_requests_;
  }
  if (options_.redirect_token) {
    // 307 tells a client to repeat the POST with its body, so one that follows it would take the
    // credentials to the silent listener. The redirect wins over token_status.
    res.status = 307;
    res.set_header("Location", "http://127.0.0.2:" + std::to_string(silent_.port()) + "/api/token");
    return;
  }
  if (options_.token_status != 0) {
    res.status = options_.token_status;
    res.set_content(options_.token_body, "application/json");
    return;
  }
  // cpp-httplib parses a form body into params.
  const bool form = req.method == "POST" &&
                    req.get_header_value("Content-Type") == "application/x-www-form-urlencoded" &&
                    req.get_param_value("grant_type") == "password" &&
                    req.get_param_value("scope") == "tasks.run" &&
                    req.get_param_value("username") == options_.user &&
                    req.get_param_value("password") == options_.password;
  // The comparison is on decoded values: sent unescaped, the default password "p@ss w&rd=é" would
  // be cut at "&" to "p@ss w" and get 401. The content type must match exactly, without a charset
  // suffix.
  if (!form) {
    res.status = 401;
    res.set_content(R"({"detail":"bad credentials"})", "application/json");
    return;
  }
  res.set_content(nlohmann::json{{"access_token", options_.token}, {"token_type", "bearer"}}.dump(),
                  "application/json");
}

void FakeRomm::Socket(const httplib::Request& req, httplib::Response& res) {
  if (req.get_param_value("EIO") != "4" || req.get_param_value("transport") != "polling") {
    res.status = 400;
    return;
  }
  // A request without a sid opens a session. The leading "0" is the Engine.IO open packet type,
  // and every handshake hands out the same sid, so there is a single session.
  if (!req.has_param("sid")) {
    const std::string body =
        options_.handshake_body.empty()
            ? std::string("0") + nlohmann::json{{"sid", kSid},
                                                {"upgrades", nlohmann::json::array()},
                                                {"pingInterval", 25000},
                                                {"pingTimeout", 20000}}
                                     .dump()
            : options_.handshake_body;
    res.set_content(body, "text/plain; charset=UTF-8");
    return;
  }
  std::lock_guard lock(mu_);
  // An unescaped "+" in a query decodes to a space, so kSid would arrive as "Ab c/d=e" and be
  // counted here.
  if (req.get_param_value("sid") != kSid) {
    ++bad_sids_;
    res.status = 400;
    res.set_content(R"({"code":1,"message":"Session ID unknown"})", "application/json");
    return;
  }
  if (req.method == "GET") {
    std::string body;
    // Engine.IO v4 separates packets in one polling body with the byte 0x1e. The queue is emptied,
    // so each packet is delivered once.
    for (const std::string& p : outbox_) body += (body.empty() ? "" : "\x1e") + p;
    outbox_.clear();
    // With nothing queued the poll is answered at once with "6", a no-op packet, instead of being
    // held open.
    res.set_content(body.empty() ? "6" : body, "text/plain; charset=UTF-8");
    return;
  }
  if (req.body.starts_with("40")) {
    std::string token;
    // Exceptions are off, so a bare "40" or broken JSON yields a non-object and is recorded as an
    // empty token, which keeps connects_ in step with the packets received.
    auto doc = nlohmann::json::parse(req.body.substr(2), nullptr, false);
    if (doc.is_object() && doc.contains("token") && doc["token"].is_string()) {
      token = doc["token"].get<std::string>();
    }
    connects_.push_back(token);
    // The HTTP status is scripted apart from the verdict: the accept or reject packet is queued
    // whatever connect_status is.
    res.status = options_.connect_status;
    if (token == options_.token) {
      connected_ = true;
      outbox_.push_back("40{\"sid\":\"ns-1\"}");
    } else {
      outbox_.push_back("44{\"message\":\"invalid token\"}");
    }
    res.set_content("ok", "text/plain; charset=UTF-8");
    return;
  }
  // An event sent before an accepted CONNECT gets the same reply but is not recorded.
  if (req.body.starts_with("42") && connected_) scans_.push_back(req.body);
  res.status = options_.scan_status;
  res.set_content("ok", "text/plain; charset=UTF-8");
}

}  // namespace moxel::testing
