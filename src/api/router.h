// The route table: patterns "METHOD /path" whose {name} segments match one path segment each.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"
#include "base/error.h"

namespace moxel::api {

struct Route {
  // "GET /api/downloads/{id}", or "/" alone: no method, and it catches every request no other
  // route takes.
  std::string pattern;
  Handler handler;
};

// Picks the handler of a request. When several patterns match, the most specific wins: segment
// by segment, a literal beats a wildcard; with the same path a pattern with a method beats one
// without. A "GET" route also answers "HEAD". Paths are taken as sent: no cleaning, no
// redirects, and "/a/" is another path than "/a". A request no route takes gets 404
// "404 page not found".
class Router {
 public:
  // Fails on a malformed pattern or on two patterns that match the same requests.
  static Result<Router> Build(std::vector<Route> routes);

  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  ~Router();

  // The pattern that would serve a request with this method and (still encoded) path, as it was
  // registered; nothing when no route takes it.
  std::optional<std::string> Match(std::string_view method, std::string_view path) const;
  // Fills the request's path values and runs the chosen handler.
  void Serve(Request& request, ResponseWriter& w) const;
  // The whole table as one handler that owns it.
  Handler IntoHandler() &&;

  struct Entry;

 private:
  Router();
  const Entry* Find(std::string_view method, std::string_view path,
                    std::vector<std::string>& decoded) const;
  std::vector<Entry> entries_;
};

// The plain-text 404 of the file server and of requests no route takes.
void NotFound(ResponseWriter& w);

}  // namespace moxel::api
