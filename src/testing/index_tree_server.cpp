/*
 * The constructor turns the options into two maps, one of folders and one of file contents, both
 * keyed by decoded path, and then registers a fallback handler on the HTTP server. For each
 * request the handler looks for a file, then a folder, then the special answers set in the
 * options, and builds an index page only when none of them applies. Names stay raw in the maps;
 * they are percent-escaped when they become links and HTML-escaped when they are written to a
 * page.
 */
#include "testing/index_tree_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/url.h"

namespace moxel::testing {
namespace {

// "a/b c/" -> "/a/b%20c/": each element escaped, separators kept.
std::string EscapePath(std::string_view path) {
  // Slashes are copied where they stand, so a leading one yields an empty first element and is
  // kept: "/a/b c/" becomes "/a/b%20c/".
  std::string out;
  size_t start = 0;
  while (start < path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    out += PathSegmentEscape(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// Covers element text and double-quoted attribute values; a single quote passes through unchanged.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Brings "/SNES/", "SNES/" and "SNES" to the same form, "SNES". The root "/" becomes "", the name
// AddFolder uses for it.
std::string Trimmed(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  return path;
}

}  // namespace

IndexTreeServer::IndexTreeServer(IndexTreeOptions options, std::string host)
    : options_(std::move(options)), http_(std::move(host)) {
  // The root exists even when the options name no file, so "/" still has a page.
  AddFolder("");
  for (const auto& [path, content] : options_.files) AddFile(path, content);
  std::string chain;
  // Level 0 is the root. With depth 2 and width 1 this adds file1.bin, level1/file1.bin and
  // level1/level2/file1.bin.
  for (int level = 0; level <= options_.depth; ++level) {
    if (level > 0) chain += fmt::format("{}level{}", chain.empty() ? "" : "/", level);
    AddFolder(chain);
    for (int k = 1; k <= options_.width; ++k) {
      AddFile(fmt::format("{}{}file{}.bin", chain, chain.empty() ? "" : "/", k),
              fmt::format("file {} of {}", k, chain));
    }
  }
  // Adding these folders makes their parents list them; Answer later refuses or redirects the
  // request for the folder itself.
  for (const std::string& dir : options_.missing_dirs) AddFolder(Trimmed(dir));
  for (const auto& [dir, location] : options_.redirects) AddFolder(Trimmed(dir));
  // Registered after the maps are filled, because the handler reads them. It captures this, so the
  // object must stay at its address while requests are served.
  http_.SetFallback(
      [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res); });
}

std::string IndexTreeServer::Url(std::string_view path) const { return http_.Url(path); }

std::vector<RecordedRequest> IndexTreeServer::RequestsFor(std::string_view path) const {
  return http_.RequestsFor(path);
}

// Creates the folder and any missing ancestors, linking each new one into its parent: "a/b" makes
// "/a/b/", then "/a/" if needed. An existing folder is returned untouched. The recursion inserts
// into the same map while the iterator is held, which works because std::map insertions do not
// move entries; the returned reference stays valid for the same reason.
IndexTreeServer::Folder& IndexTreeServer::AddFolder(const std::string& path) {
  const std::string key = path.empty() ? "/" : "/" + path + "/";
  auto [it, made] = folders_.try_emplace(key);
  if (made && !path.empty()) {
    const size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    Folder& up = AddFolder(parent);
    if (std::find(up.folders.begin(), up.folders.end(), name) == up.folders.end()) {
      up.folders.push_back(name);
    }
  }
  return it->second;
}

void IndexTreeServer::AddFile(const std::string& path, std::string content) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
  Folder& folder = AddFolder(dir);
  folder.files.push_back(slash == std::string::npos ? path : path.substr(slash + 1));
  files_["/" + path] = std::move(content);
}

std::string IndexTreeServer::IndexPage(const std::string& path, const Folder& folder) const {
  std::vector<std::pair<std::string, std::string>> links;  // href, text
  // Folder links come before file links, and their slash is added after escaping so that it
  // remains a separator.
  for (const std::string& name : folder.folders) {
    links.emplace_back(PathSegmentEscape(name) + "/", name + "/");
  }
  for (const std::string& name : folder.files) links.emplace_back(PathSegmentEscape(name), name);

  std::string page =
      fmt::format("<html><head><title>Index of {0}</title></head><body>\n", HtmlEscape(path));
  if (options_.nginx_style) {
    page += fmt::format("<h1>Index of {}</h1><hr><pre><a href=\"../\">../</a>\n", HtmlEscape(path));
  } else {
    page += fmt::format(
        "<h1>Index of {}</h1><table><tr><th><a href=\"?C=N;O=D\">Name</a></th>"
        "<th><a href=\"?C=M;O=A\">Last modified</a></th><th><a href=\"?C=S;O=A\">Size</a></th>"
        "</tr>\n",
        HtmlEscape(path));
    if (path != "/") {
      // Drops the final slash, then cuts after the last one left: "/a/b/" gives "/a/", and "/a/"
      // gives "/".
      std::string parent = path.substr(0, path.size() - 1);
      parent = parent.substr(0, parent.rfind('/') + 1);
      page += fmt::format("<tr><td><a href=\"{}\">Parent Directory</a></td></tr>\n",
                          EscapePath(parent));
    }
  }
  if (options_.hostile_links) {
    // Wraps to 1 at the top of the range, so the port is valid and differs from the server's own.
    const int other_port = http_.port() == 65535 ? 1 : http_.port() + 1;
    // These join the same list as the real entries, so they are rendered in the same markup.
    for (const std::string& href : {
             std::string("../"),
             std::string("?C=M;O=A"),
             std::string("#top"),
             std::string("mailto:roms@example.org"),
             std::string("readme.html"),
             std::string("index.php"),
             fmt::format("http://127.0.0.2:{}{}evil.iso", http_.port(), EscapePath(path)),
             fmt::format("http://{}:{}{}evil.iso", http_.host(), other_port, EscapePath(path)),
             std::string("..%2F..%2Fx.iso"),
             std::string("%2E%2E/"),
         }) {
      links.emplace_back(href, href);
    }
  }
  for (const auto& [href, text] : links) {
    if (options_.nginx_style) {
      // Only the visible text is cut to 50 bytes; the href stays whole. Cutting before HtmlEscape
      // keeps an entity such as &amp; from being split.
      page += fmt::format("<a href=\"{}\">{}</a>  01-Jan-2024 00:00  -\n", HtmlEscape(href),
                          HtmlEscape(text.substr(0, 50)));
    } else {
      page += fmt::format("<tr><td><a href=\"{}\">{}</a></td><td>2024-01-01</td></tr>\n",
                          HtmlEscape(href), HtmlEscape(text));
    }
  }
  page += options_.nginx_style ? "</pre><hr></body>\n" : "</table></body>\n";
  if (path == "/" && page.size() < options_.root_page_bytes) {
    page += "<!-- ";
    page.append(options_.root_page_bytes - page.size(), 'x');
    page += " -->";
  }
  page += "</html>\n";
  return page;
}

void IndexTreeServer::Answer(const httplib::Request& req, httplib::Response& res) const {
  const std::string& path = req.path;
  if (auto file = files_.find(path); file != files_.end()) {
    res.set_content(file->second, "application/octet-stream");
    return;
  }
  // Folder keys end with a slash, so one is added for the lookup; the missing slash itself is
  // dealt with below.
  const std::string folder_key = path.ends_with('/') ? path : path + "/";
  auto folder = folders_.find(folder_key);
  if (folder == folders_.end()) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    return;
  }
  if (!path.ends_with('/')) {
    if (!options_.redirect_to_slash) {
      res.status = 404;
      return;
    }
    res.status = 301;
    // The key is decoded, so it is escaped again for the header.
    res.set_header("Location", EscapePath(folder_key));
    return;
  }
  // Both sides are trimmed before comparing, so the options may write a folder with or without
  // outer slashes.
  const std::string relative = Trimmed(path);
  // Checked before the redirects: a folder named in both answers 404.
  for (const std::string& dir : options_.missing_dirs) {
    if (Trimmed(dir) == relative) {
      res.status = 404;
      res.set_content("<html><body>404 Not Found</body></html>", "text/html");
      return;
    }
  }
  for (const auto& [dir, location] : options_.redirects) {
    if (Trimmed(dir) == relative) {
      res.status = 302;
      // Sent exactly as the options give it, without escaping.
      res.set_header("Location", location);
      return;
    }
  }
  if (path == "/" && options_.json_root) {
    res.set_content("{\"index of\": \"../\"}", "application/json");
    return;
  }
  res.set_content(IndexPage(path, folder->second), "text/html");
}

}  // namespace moxel::testing
