// A loopback web server that serves a folder tree with generated index pages, in nginx's
// autoindex style or Apache's, for tests of directory crawling.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_http_server.h"

namespace moxel::testing {

struct IndexTreeOptions {
  // Files by "/"-joined path below the root ("SNES/a.sfc" -> bytes); folders come from the paths.
  std::map<std::string, std::string> files = {};
  // A generated chain of `depth` nested folders "level1/level2/…"; every folder of the chain,
  // the root included, holds `width` files "file<k>.bin" (k from 1).
  int depth = 0, width = 0;
  // nginx autoindex pages ("../" first, no parent text); else Apache's ("Index of", column
  // links "?C=N;O=D", "Parent Directory" with an absolute link).
  bool nginx_style = false;
  // A folder asked for without its "/" answers 301 to the slash form; else 404.
  bool redirect_to_slash = true;
  // Every page also links: its parent, "?C=M;O=A", "#top", a mailto:, "readme.html",
  // "index.php", the same file on 127.0.0.2 and on another port, "..%2F..%2Fx.iso" and
  // "%2E%2E/".
  bool hostile_links = false;
  // The root answers application/json instead of an index.
  bool json_root = false;
  // Folders that are listed in their parent but answer 404.
  std::vector<std::string> missing_dirs = {};
  // Folders listed in their parent whose page answers 302 to the given Location.
  std::map<std::string, std::string> redirects = {};
  // The root page padded (after its links) to at least this many bytes.
  size_t root_page_bytes = 0;
};

// Aborts the test binary when it cannot bind, like FakeHttpServer.
class IndexTreeServer {
 public:
  explicit IndexTreeServer(IndexTreeOptions options, std::string host = "127.0.0.1");

  // The address of a path below the server ("/" the root); the path is used as given.
  std::string Url(std::string_view path = "/") const;
  // Requests for a decoded path, in arrival order.
  std::vector<RecordedRequest> RequestsFor(std::string_view path) const;
  FakeHttpServer& Http() { return http_; }

 private:
  struct Folder {
    std::vector<std::string> folders;  // names, in order of first mention
    std::vector<std::string> files;
  };

  void AddFile(const std::string& path, std::string content);
  Folder& AddFolder(const std::string& path);
  std::string IndexPage(const std::string& path, const Folder& folder) const;
  void Answer(const httplib::Request& req, httplib::Response& res) const;

  IndexTreeOptions options_;
  FakeHttpServer http_;
  // By decoded path: folders end with "/", the root is "/".
  std::map<std::string, Folder> folders_;
  std::map<std::string, std::string> files_;
};

}  // namespace moxel::testing
