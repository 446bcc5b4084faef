// A RomM server as far as the program talks to one: the password token request and a minimal
// Engine.IO v4 long-polling endpoint that understands a Socket.IO CONNECT carrying the token and
// counts "scan" events on a connected socket. Every request is recorded.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/fake_http_server.h"
#include "testing/free_port.h"

namespace moxel::testing {

struct FakeRommOptions {
  std::string user = "admin";
  std::string password = "p@ss w&rd=é";
  // Issued by the token request; holds characters a JSON writer must escape.
  std::string token = "tok\"en\\42";
  // Knobs for each answer. A token status other than 0 replaces the normal answer (with
  // `token_body`); an empty `handshake_body` gives the normal one, whose sid holds "+", "/", "=".
  int token_status = 0;
  std::string token_body = {};
  std::string handshake_body = {};
  int connect_status = 200;
  int scan_status = 200;
  // The token request answered with a redirect to a silent listener on 127.0.0.2.
  bool redirect_token = false;
};

class FakeRomm {
 public:
  static constexpr char kSid[] = "Ab+c/d=e";

  explicit FakeRomm(FakeRommOptions options = {});

  // "http://127.0.0.1:<port>"
  std::string Url() const { return http_.Origin(); }
  std::vector<RecordedRequest> Requests() const { return http_.Requests(); }
  int TokenRequests() const;
  // CONNECT packets received, and the token each carried (parsed).
  std::vector<std::string> ConnectTokens() const;
  // Bodies of "42" packets received on a connected socket.
  std::vector<std::string> Scans() const;
  // Requests with a sid that did not come back decoded as issued.
  int BadSids() const;
  // The listener behind `redirect_token`.
  const SilentListener& Silent() const { return silent_; }

 private:
  void Token(const httplib::Request& req, httplib::Response& res);
  void Socket(const httplib::Request& req, httplib::Response& res);

  FakeRommOptions options_;
  SilentListener silent_{"127.0.0.2"};
  mutable std::mutex mu_;
  int token_requests_ = 0;             // guarded by mu_
  std::vector<std::string> connects_;  // guarded by mu_
  std::vector<std::string> scans_;     // guarded by mu_
  std::vector<std::string> outbox_;    // guarded by mu_: packets for the next poll
  bool connected_ = false;             // guarded by mu_
  int bad_sids_ = 0;                   // guarded by mu_
  // Last: stopped (and its handlers ended) before the state above goes.
  FakeHttpServer http_;
};

}  // namespace moxel::testing
