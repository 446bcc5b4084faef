/*
 * Plays several file hosting services over a local HTTP server, so resolver code can be run
 * against canned answers. The simple hosts register one fixed JSON reply for each path.
 * FakeMediafire and FakeOneDrive instead compute each reply from tables that the test fills, under
 * a mutex shared with the request handlers. Each Endpoints method returns settings whose service
 * address points at the fake; a resolver must be given these for its requests to arrive here.
 */
#include "testing/fake_file_hosts.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/base64.h"
#include "base/url.h"

namespace moxel::testing {
namespace {

void Reply(httplib::Response& res, const Json& body, int status = 200) {
  res.status = status;
  res.set_content(DumpJson(body), "application/json");
}

// Empty segments are dropped, so leading, trailing and doubled slashes do not shift the positions:
// "/_api/v2.0/drives/" gives "_api", "v2.0", "drives".
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace

// The handler keeps its own copy of body and status, because it runs on later requests, after the
// caller's values may be gone.
void ServeJson(FakeHttpServer& server, std::string path, const Json& body, int status) {
  server.Handle(std::move(path), [body, status](const httplib::Request&, httplib::Response& res) {
    Reply(res, body, status);
  });
}

void FakeArchive::SetItem(const std::string& id, const Json& metadata, int status) {
  ServeJson(http_, "/metadata/" + id, metadata, status);
}

resolver::ServiceEndpoints FakeArchive::Endpoints() const {
  resolver::ServiceEndpoints ep;
  ep.archive_base = http_.Origin();
  return ep;
}

void FakePixeldrain::SetFile(const std::string& id, const Json& info) {
  ServeJson(http_, "/api/file/" + id + "/info", info);
}

void FakePixeldrain::SetList(const std::string& id, const Json& list) {
  ServeJson(http_, "/api/list/" + id, list);
}

resolver::ServiceEndpoints FakePixeldrain::Endpoints() const {
  resolver::ServiceEndpoints ep;
  // Carries "/api" because the paths registered above start with it; the resolver adds the rest,
  // such as "/file/<id>/info".
  ep.pixeldrain_api = http_.Origin() + "/api";
  return ep;
}

resolver::ServiceEndpoints FakeDropbox::Endpoints() const {
  resolver::ServiceEndpoints ep;
  ep.dropbox_download = http_.Origin();
  return ep;
}

// All three methods go to Api, which tells them apart by path. The handlers hold this, so the
// object must stay at its address as long as the server can call them.
FakeMediafire::FakeMediafire() {
  for (const char* method : {"file/get_info", "folder/get_info", "folder/get_content"}) {
    http_.Handle(fmt::format("/api/1.5/{}.php", method),
                 [this](const httplib::Request& req, httplib::Response& res) { Api(req, res); });
  }
}

void FakeMediafire::SetFolder(const std::string& key, Folder folder) {
  std::lock_guard lock(mu_);
  folders_[key] = std::move(folder);
}

// A key stored with nullopt is refused exactly like a key that was never set, which lets a test
// take a file away again.
void FakeMediafire::SetFile(const std::string& key, std::optional<Json> file_info) {
  std::lock_guard lock(mu_);
  files_[key] = std::move(file_info);
}

void FakeMediafire::SetChunkSize(size_t files) {
  std::lock_guard lock(mu_);
  chunk_size_ = files;
}

resolver::ServiceEndpoints FakeMediafire::Endpoints() const {
  resolver::ServiceEndpoints ep;
  ep.mediafire_site = http_.Origin();
  return ep;
}

// Gives the raw query strings in the order of the server's request log, still escaped as sent. A
// request for "/api/1.5/folder/get_info.php?folder_key=k" gives "folder_key=k", one without a
// query gives an empty string, and paths outside "/api/" are left out.
std::vector<std::string> FakeMediafire::ApiQueries() const {
  std::vector<std::string> out;
  for (const RecordedRequest& request : http_.Requests()) {
    if (!request.path.starts_with("/api/")) continue;
    const size_t q = request.target.find('?');
    out.push_back(q == std::string::npos ? "" : request.target.substr(q + 1));
  }
  return out;
}

void FakeMediafire::Api(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  // A refusal still has HTTP status 200; only "result" and "message" in the body tell it from a
  // success.
  auto refuse = [&res](std::string message) {
    Reply(res, Json{{"response", {{"result", "Error"}, {"message", std::move(message)}}}});
  };
  auto ok = [&res](Json body) {
    body["result"] = "Success";
    Reply(res, Json{{"response", std::move(body)}});
  };
  // Does not match "folder/get_info.php", whose ending is "der/get_info.php", so folder requests
  // fall through to the lookup by folder_key below.
  if (req.path.ends_with("file/get_info.php")) {
    auto file = files_.find(req.get_param_value("quick_key"));
    if (file == files_.end() || !file->second) return refuse("Unknown or invalid QuickKey");
    return ok(Json{{"file_info", *file->second}});
  }
  auto folder = folders_.find(req.get_param_value("folder_key"));
  if (folder == folders_.end()) return refuse("Unknown or invalid FolderKey");
  const Folder& f = folder->second;
  if (req.path.ends_with("folder/get_info.php"))
    return ok(Json{{"folder_info", {{"name", f.name}}}});

  // Any other content_type, or none, is answered with the subfolders.
  const bool files = req.get_param_value("content_type") == "files";
  // Chunks are numbered from 1, and a request for files must carry the number, since std::stoi
  // throws on an empty text. Folder listings use -1, so putting -1 in failing_chunks makes the
  // subfolder listing fail.
  const int chunk = files ? std::stoi(req.get_param_value("chunk")) : -1;
  if (std::find(f.failing_chunks.begin(), f.failing_chunks.end(), chunk) !=
      f.failing_chunks.end()) {
    return refuse("falha simulada");
  }
  Json content = Json::object();
  if (files) {
    // With 5 files and a chunk size of 2, chunk 2 starts at 2 and lists files 2 and 3, and 4 < 5
    // says "yes" to more. Chunk 3 starts at 4, lists the last file and says "no". A chunk past the
    // end is an empty list with "no".
    const size_t from = static_cast<size_t>(chunk - 1) * chunk_size_;
    Json list = Json::array();
    for (size_t i = from; i < f.files.size() && i < from + chunk_size_; ++i) {
      list.push_back({{"quickkey", f.files[i].first}, {"filename", f.files[i].second}});
    }
    content["files"] = std::move(list);
    content["more_chunks"] = from + chunk_size_ < f.files.size() ? "yes" : "no";
  } else {
    Json list = Json::array();
    // Subfolders come in one piece whatever the chunk size.
    for (const auto& [key, name] : f.folders) list.push_back({{"folderkey", key}, {"name", name}});
    content["folders"] = std::move(list);
    content["more_chunks"] = "no";
  }
  ok(Json{{"folder_content", std::move(content)}});
}

FakeOneDrive::FakeOneDrive() {
  http_.SetFallback(
      [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res); });
}

// An item with the same id is replaced. The id is still intact when it is used as the key, because
// std::move is only a cast and the move happens in the assignment afterwards.
void FakeOneDrive::AddItem(Item item) {
  std::lock_guard lock(mu_);
  items_[item.id] = std::move(item);
}

void FakeOneDrive::Share(const std::string& share_link, const std::string& /*drive*/,
                         const std::string& id) {
  std::lock_guard lock(mu_);
  // The key has the form in which a share appears in the request path, "u!" and the URL-safe
  // Base64 of the link. The link must therefore match the one requested byte for byte. The drive
  // is not needed here, as the item carries its own.
  shares_["u!" + EncodeBase64Url(share_link)] = id;
}

void FakeOneDrive::MakePrivate(const std::string& share_link) {
  std::lock_guard lock(mu_);
  private_shares_.push_back("u!" + EncodeBase64Url(share_link));
}

// The request counter is not reset, so after "t1" is revoked the next token is "t2" and the old
// one stays invalid.
void FakeOneDrive::RevokeTokens() {
  std::lock_guard lock(mu_);
  valid_tokens_.clear();
}

// While set, token requests get this body and no token becomes valid, though they are still
// counted. nullopt brings back normal tokens.
void FakeOneDrive::SetTokenAnswer(std::optional<Json> answer) {
  std::lock_guard lock(mu_);
  token_answer_ = std::move(answer);
}

void FakeOneDrive::SetPageSize(size_t entries) {
  std::lock_guard lock(mu_);
  page_size_ = entries;
}

// Used only when the folder has a further page; a listing that fits on one page carries no next
// link.
void FakeOneDrive::SetForeignNextLink(const std::string& id, std::string link) {
  std::lock_guard lock(mu_);
  foreign_next_[id] = std::move(link);
}

resolver::ServiceEndpoints FakeOneDrive::Endpoints() const {
  resolver::ServiceEndpoints ep;
  ep.onedrive_token = http_.Origin();
  ep.onedrive_api = http_.Origin() + "/_api/v2.0";
  return ep;
}

int FakeOneDrive::TokenRequests() const {
  std::lock_guard lock(mu_);
  return token_requests_;
}

namespace {

Json ItemJson(const FakeOneDrive::Item& item) {
  Json out{{"id", item.id},
           {"name", item.name},
           {"size", 1},
           {"parentReference", {{"driveId", item.drive}}}};
  if (item.folder) {
    // Counts the ids listed in the folder, including those for which no item was added.
    out["folder"] = {{"childCount", item.children.size()}};
  } else {
    out["file"] = Json::object();
    if (!item.download_url.empty()) out["@content.downloadUrl"] = item.download_url;
  }
  return out;
}

}  // namespace

// Reads the item tables without locking; Answer calls it with mu_ already held.
void FakeOneDrive::Children(const Item& folder, const httplib::Request& req,
                            httplib::Response& res) {
  const size_t page = req.has_param("page") ? std::stoul(req.get_param_value("page")) : 0;
  Json value = Json::array();
  // Pages count from 0. With 5 children and a page size of 2, page 0 lists children 0 and 1 and
  // links to page 1, while page 2 lists child 4 and has no link. An id without an item is skipped
  // but keeps its place, so a page can be shorter than the page size.
  for (size_t i = page * page_size_; i < folder.children.size() && i < (page + 1) * page_size_;
       ++i) {
    auto child = items_.find(folder.children[i]);
    if (child != items_.end()) value.push_back(ItemJson(child->second));
  }
  Json body{{"value", std::move(value)}};
  if ((page + 1) * page_size_ < folder.children.size()) {
    auto foreign = foreign_next_.find(folder.id);
    // The path as it was sent, escapes kept.
    const std::string raw_path = req.target.substr(0, req.target.find('?'));
    // The link is built from the path without its query, so the old page number is replaced and
    // not repeated.
    body["@odata.nextLink"] = foreign != foreign_next_.end()
                                  ? foreign->second
                                  : fmt::format("{}{}?page={}", http_.Origin(), raw_path, page + 1);
  }
  Reply(res, body);
}

// Checks run in a fixed order: token request, authorisation, private share, lookup. A request
// without a valid token gets 401 even for an item that does not exist. The lock is held to the
// end, which keeps the item pointer good while the reply is built.
void FakeOneDrive::Answer(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  if (req.path == "/v1.0/token") {
    ++token_requests_;
    if (token_answer_) return Reply(res, *token_answer_);
    const std::string token = fmt::format("t{}", token_requests_);
    valid_tokens_.push_back(token);
    return Reply(res, Json{{"token", token}});
  }
  const std::string auth = req.get_header_value("Authorization");
  // Needs the scheme, a token still in the valid list and the Prefer header together. "Badger "
  // has 7 characters, so substr(7) is the token; the prefix test comes first because substr would
  // throw on a shorter header.
  const bool authorised = auth.starts_with("Badger ") &&
                          std::find(valid_tokens_.begin(), valid_tokens_.end(), auth.substr(7)) !=
                              valid_tokens_.end() &&
                          req.get_header_value("Prefer") == "autoredeem";
  if (!authorised) {
    return Reply(res, Json{{"error", {{"code", "unauthenticated"}, {"message", "no token"}}}}, 401);
  }
  const std::vector<std::string> parts = Segments(req.path);
  // /_api/v2.0/shares/<sid>/driveitem[/children] or /_api/v2.0/drives/<d>/items/<i>[/children]
  const Item* item = nullptr;
  bool children = false;
  if (parts.size() >= 4 && parts[1] == "v2.0" && parts[2] == "shares") {
    const std::string& sid = parts[3];
    // Tested before the share lookup, so a link that was both shared and made private answers 403.
    if (std::find(private_shares_.begin(), private_shares_.end(), sid) != private_shares_.end()) {
      return Reply(res, Json{{"error", {{"code", "accessDenied"}, {"message", "denied"}}}}, 403);
    }
    auto share = shares_.find(sid);
    if (share != shares_.end()) {
      auto found = items_.find(share->second);
      if (found != items_.end()) item = &found->second;
    }
    // "/_api/v2.0/shares/<sid>/driveitem/children" splits into six parts, with "children" at index
    // 5. The drives form is one part longer and has it at index 6.
    children = parts.size() >= 6 && parts[5] == "children";
  } else if (parts.size() >= 6 && parts[1] == "v2.0" && parts[2] == "drives") {
    auto found = items_.find(parts[5]);
    // The id alone is not enough: an item asked for under another drive is answered as not found.
    if (found != items_.end() && found->second.drive == parts[3]) item = &found->second;
    children = parts.size() >= 7 && parts[6] == "children";
  }
  if (item == nullptr) {
    return Reply(res, Json{{"error", {{"code", "itemNotFound"}, {"message", "not found"}}}}, 404);
  }
  if (children) return Children(*item, req, res);
  Reply(res, ItemJson(*item));
}

}  // namespace moxel::testing
