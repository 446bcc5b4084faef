// Loopback stand-ins for the file hosts and the Internet Archive, each built on FakeHttpServer
// (its requests recorded) and each giving the ServiceEndpoints that point at it. Fixtures are
// built by the tests from the members the resolvers read.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "resolver/endpoints.h"
#include "testing/fake_http_server.h"

namespace moxel::testing {

// Answers with a fixed status and JSON body.
void ServeJson(FakeHttpServer& server, std::string path, const Json& body, int status = 200);

// "/metadata/<id>" answers.
class FakeArchive {
 public:
  void SetItem(const std::string& id, const Json& metadata, int status = 200);
  resolver::ServiceEndpoints Endpoints() const;
  FakeHttpServer& Http() { return http_; }

 private:
  FakeHttpServer http_;
};

// "/api/file/<id>/info" and "/api/list/<id>" answers.
class FakePixeldrain {
 public:
  void SetFile(const std::string& id, const Json& info);
  void SetList(const std::string& id, const Json& list);
  resolver::ServiceEndpoints Endpoints() const;
  FakeHttpServer& Http() { return http_; }

 private:
  FakeHttpServer http_;
};

// Direct-download paths ("/s/…", "/scl/fi/…") scripted with Http().Handle.
class FakeDropbox {
 public:
  resolver::ServiceEndpoints Endpoints() const;
  FakeHttpServer& Http() { return http_; }

 private:
  FakeHttpServer http_;
};

// The API methods file/get_info, folder/get_info and folder/get_content over a folder tree,
// and file pages scripted with Http().Handle("/file/<key>/file", …).
class FakeMediafire {
 public:
  struct Folder {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;    // quickkey, filename
    std::vector<std::pair<std::string, std::string>> folders;  // folderkey, name
    // Chunks (from 1) whose files call fails; -1 fails the sub-folders call.
    std::vector<int> failing_chunks = {};
  };

  FakeMediafire();
  void SetFolder(const std::string& key, Folder folder);
  // A file_info object, or a refusal (nullopt).
  void SetFile(const std::string& key, std::optional<Json> file_info);
  void SetChunkSize(size_t files);
  resolver::ServiceEndpoints Endpoints() const;
  FakeHttpServer& Http() { return http_; }
  // The raw queries of every API call, in order.
  std::vector<std::string> ApiQueries() const;

 private:
  void Api(const httplib::Request& req, httplib::Response& res);

  FakeHttpServer http_;
  mutable std::mutex mu_;
  std::map<std::string, Folder> folders_;             // guarded by mu_
  std::map<std::string, std::optional<Json>> files_;  // guarded by mu_
  size_t chunk_size_ = 100;                           // guarded by mu_
};

// The anonymous token endpoint and the shares API over a tree of items.
class FakeOneDrive {
 public:
  struct Item {
    std::string drive, id, name;
    bool folder = false;
    std::string download_url = "";           // files; "" for none
    std::vector<std::string> children = {};  // ids, same drive
  };

  FakeOneDrive();
  void AddItem(Item item);
  // A share link's root item.
  void Share(const std::string& share_link, const std::string& drive, const std::string& id);
  // The share answers 403 with an error.
  void MakePrivate(const std::string& share_link);
  // Tokens issued so far stop working (401).
  void RevokeTokens();
  // The token endpoint answers this JSON instead of a token.
  void SetTokenAnswer(std::optional<Json> answer);
  void SetPageSize(size_t entries);
  // Pages of this folder's children carry a next-page link to another host.
  void SetForeignNextLink(const std::string& id, std::string link);
  resolver::ServiceEndpoints Endpoints() const;
  FakeHttpServer& Http() { return http_; }
  int TokenRequests() const;

 private:
  void Answer(const httplib::Request& req, httplib::Response& res);
  void Children(const Item& folder, const httplib::Request& req, httplib::Response& res);

  FakeHttpServer http_;
  mutable std::mutex mu_;
  std::map<std::string, Item> items_;                // by id; guarded by mu_
  std::map<std::string, std::string> shares_;        // share id -> item id; guarded by mu_
  std::vector<std::string> private_shares_;          // share ids; guarded by mu_
  std::vector<std::string> valid_tokens_;            // guarded by mu_
  std::optional<Json> token_answer_;                 // guarded by mu_
  std::map<std::string, std::string> foreign_next_;  // guarded by mu_
  size_t page_size_ = 200;                           // guarded by mu_
  int token_requests_ = 0;                           // guarded by mu_
};

}  // namespace moxel::testing
