/*
 * Parses route patterns into segment lists and picks a request's handler by scanning that table.
 * Build turns the routes into entries and refuses patterns that would take the same requests. Find
 * splits and decodes the request path, drops the entries that do not fit and keeps the most
 * specific of the rest. Match and Serve both go through Find, so the pattern one reports is the
 * route the other runs.
 */
#include "api/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/url.h"

namespace moxel::api {

namespace {

struct Segment {
  bool wildcard = false;
  std::string text;  // the literal, or the wildcard's name
};

bool IsMethodChar(char c) { return c >= 'A' && c <= 'Z'; }

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The path must be non-empty and start with "/", which the callers check, since the first
// character is dropped unseen. Empty parts are kept: "/a/" gives "a" and "", one segment more than
// "/a". The views point into the caller's string.
std::vector<std::string_view> SplitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);  // the leading "/"
  while (true) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

struct Router::Entry {
  std::string pattern;
  std::string method;  // "" for any
  bool catch_all = false;
  std::vector<Segment> segments;
  Handler handler;
};

namespace {

Result<Router::Entry> ParsePattern(const std::string& pattern) {
  Router::Entry entry;
  entry.pattern = pattern;
  std::string_view rest = pattern;
  if (const size_t blank = rest.find(' '); blank != std::string_view::npos) {
    entry.method = std::string(rest.substr(0, blank));
    rest.remove_prefix(blank + 1);
    if (entry.method.empty() ||
        !std::all_of(entry.method.begin(), entry.method.end(), IsMethodChar)) {
      return Fail(fmt::format("route \"{}\": bad method", pattern));
    }
  }
  if (rest.empty() || rest.front() != '/') {
    return Fail(fmt::format("route \"{}\": the path must start with \"/\"", pattern));
  }
  // This also holds after a method has been cut off, so "GET /" becomes a catch-all for GET and
  // HEAD alone.
  if (rest == "/") {
    entry.catch_all = true;
    return entry;
  }
  for (std::string_view text : SplitSegments(rest)) {
    Segment segment;
    // The size test comes first because an empty segment, as after the last slash of "/a/", has no
    // front or back. "{}" passes here and fails on its empty name, while "x{id}" falls to the
    // brace check below.
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
      const std::string_view name = text.substr(1, text.size() - 2);
      if (name.empty() || !std::all_of(name.begin(), name.end(), IsNameChar)) {
        return Fail(fmt::format("route \"{}\": bad wildcard \"{}\"", pattern, text));
      }
      segment.wildcard = true;
      segment.text = std::string(name);
    } else if (text.find_first_of("{}") != std::string_view::npos) {
      return Fail(fmt::format("route \"{}\": a wildcard must be a whole segment", pattern));
    } else {
      segment.text = std::string(text);
    }
    entry.segments.push_back(std::move(segment));
  }
  return entry;
}

bool SameRequests(const Router::Entry& a, const Router::Entry& b) {
  if (a.method != b.method || a.catch_all != b.catch_all) return false;
  if (a.segments.size() != b.segments.size()) return false;
  for (size_t i = 0; i < a.segments.size(); ++i) {
    const Segment& x = a.segments[i];
    const Segment& y = b.segments[i];
    if (x.wildcard != y.wildcard) return false;
    if (!x.wildcard && x.text != y.text) return false;
  }
  return true;
}

// 2: the method itself; 1: GET answering HEAD; 0: any method; -1: no match.
int MethodScore(const Router::Entry& entry, std::string_view method) {
  if (entry.method.empty()) return 0;
  if (entry.method == method) return 2;
  if (entry.method == "GET" && method == "HEAD") return 1;
  return -1;
}

// True when `a` is more specific than `b` (both match the request).
bool MoreSpecific(const Router::Entry& a, int a_method, const Router::Entry& b, int b_method) {
  // The path decides before the method. For GET /a/b, a pattern "/a/b" without a method beats "GET
  // /a/{id}" at the second segment, and their method scores of 0 and 2 are not looked at.
  if (a.catch_all != b.catch_all) return !a.catch_all;
  for (size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    if (a.segments[i].wildcard != b.segments[i].wildcard) return !a.segments[i].wildcard;
  }
  return a_method > b_method;
}

}  // namespace

// Defaulted here, where Entry is complete: the header only declares it, and the vector's elements
// cannot be destroyed from there.
Router::Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

Result<Router> Router::Build(std::vector<Route> routes) {
  Router router;
  for (Route& route : routes) {
    auto entry = ParsePattern(route.pattern);
    if (!entry) return Fail(entry.error());
    if (!route.handler) return Fail(fmt::format("route \"{}\": no handler", route.pattern));
    for (const Entry& known : router.entries_) {
      if (SameRequests(known, *entry)) {
        return Fail(fmt::format("route \"{}\": duplicate of \"{}\"", route.pattern, known.pattern));
      }
    }
    entry->handler = std::move(route.handler);
    router.entries_.push_back(std::move(*entry));
  }
  return router;
}

const Router::Entry* Router::Find(std::string_view method, std::string_view path,
                                  std::vector<std::string>& decoded) const {
  // Each segment as sent and decoded; a broken escape leaves only the catch-all to match.
  decoded.clear();
  bool path_ok = !path.empty() && path.front() == '/';
  if (path_ok) {
    for (std::string_view raw : SplitSegments(path)) {
      auto value = PercentDecodePathSegment(raw);
      if (!value) {
        path_ok = false;
        break;
      }
      decoded.push_back(std::move(*value));
    }
  }

  const Entry* best = nullptr;
  int best_method = -1;
  for (const Entry& entry : entries_) {
    const int score = MethodScore(entry, method);
    if (score < 0) continue;
    if (!entry.catch_all) {
      // path_ok has to be tested along with the sizes: after a broken escape decoded holds just
      // the segments before it, and their count could equal that of a shorter route.
      if (!path_ok || entry.segments.size() != decoded.size()) continue;
      bool match = true;
      for (size_t i = 0; i < decoded.size() && match; ++i) {
        const Segment& segment = entry.segments[i];
        // An empty segment satisfies no wildcard, so "/a/" does not match "/a/{id}", but it does
        // match the empty literal that the pattern "/a/" ends in.
        match = segment.wildcard ? !decoded[i].empty() : segment.text == decoded[i];
      }
      if (!match) continue;
    }
    // No tie can come up here: two matching entries with the same segment kinds and the same
    // method score would be duplicates, and Build has refused those. Registration order therefore
    // does not affect the choice.
    if (best == nullptr || MoreSpecific(entry, score, *best, best_method)) {
      best = &entry;
      best_method = score;
    }
  }
  return best;
}

std::optional<std::string> Router::Match(std::string_view method, std::string_view path) const {
  std::vector<std::string> decoded;
  const Entry* best = Find(method, path, decoded);
  if (best == nullptr) return std::nullopt;
  return best->pattern;
}

void Router::Serve(Request& request, ResponseWriter& w) const {
  std::vector<std::string> decoded;
  const Entry* best = Find(request.method, request.path, decoded);
  if (best == nullptr) {
    NotFound(w);
    return;
  }
  request.path_values.clear();
  if (!best->catch_all) {
    for (size_t i = 0; i < best->segments.size(); ++i) {
      if (best->segments[i].wildcard) request.path_values[best->segments[i].text] = decoded[i];
    }
  }
  best->handler(request, w);
}

Handler Router::IntoHandler() && {
  // Router can be moved but not copied, so the lambda holds it through a shared pointer. Copies of
  // the handler then use one table, which lives until the last copy is gone.
  auto shared = std::make_shared<const Router>(std::move(*this));
  return [shared](Request& request, ResponseWriter& w) { shared->Serve(request, w); };
}

void NotFound(ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}

}  // namespace moxel::api
