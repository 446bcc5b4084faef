// A MEGA shared folder built the way the service stores it (random keys, encrypted names and
// node keys, encrypted content), and a loopback stand-in for the service's command API that
// answers from such a tree and serves the encrypted bytes.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "megacrypt/megacrypt.h"
#include "testing/fake_http_server.h"
#include "testing/scripted_http_server.h"

namespace moxel::testing {

struct MegaTreeNode {
  std::string handle;
  std::string parent;
  int type = 0;  // 0 file, 1 folder, anything else as the API may send
  std::string name;
  std::string content;             // a file's plaintext
  megacrypt::FileKey file_key{};   // a file's 32-byte key
  megacrypt::AesKey folder_key{};  // a folder's 16-byte node key
  std::string attrs;               // "a"
  std::string keys;                // "k"
};

class MegaTree {
 public:
  // A random 16-byte key for the shared folder.
  MegaTree();

  // Folders and files of the shared folder. The first folder added with parent "" is the shared
  // root; its handle is the link's handle. Handles are fresh 8-character base64 texts.
  std::string AddFolder(const std::string& parent, std::string_view name);
  std::string AddFile(const std::string& parent, std::string_view name, std::string content);
  // A file shared on its own (a "file/" link), not part of the folder listing.
  std::string AddLoneFile(std::string_view name, std::string content);

  // Changes a node after the fact, for broken trees.
  void SetParent(const std::string& handle, std::string parent);
  void SetType(const std::string& handle, int type);
  void SetKeys(const std::string& handle, std::string keys);

  // "<root handle>:" + the node's key encrypted under the folder key, as the API sends "k".
  std::string KeyPart(const std::string& handle) const;
  // The same, with a key that opens nothing.
  std::string BrokenKeyPart() const;

  const std::string& RootHandle() const { return root_; }
  std::string FolderKeyText() const;  // the link's key
  std::string FolderLink(std::string_view web_host = "mega.nz") const;
  std::string FileLink(const std::string& handle, std::string_view web_host = "mega.nz") const;

  const MegaTreeNode& Node(const std::string& handle) const;
  const MegaTreeNode* Find(const std::string& handle) const;
  const std::vector<MegaTreeNode>& Nodes() const { return nodes_; }
  // The encrypted bytes the service would serve for a file.
  std::string Encrypted(const std::string& handle) const;

  // The {"f": [...]} answer to a listing, in the order nodes were added.
  Json Listing() const;

  // Pieces of the service's encryption, the inverses of megacrypt's.
  static std::string EncryptAttrs(std::string_view name, const megacrypt::AesKey& key);
  static std::vector<uint8_t> EncryptNodeKey(std::span<const uint8_t> key,
                                             const megacrypt::AesKey& folder_key);

 private:
  MegaTreeNode& Mutable(const std::string& handle);
  MegaTreeNode MakeFile(std::string_view name, std::string content);

  megacrypt::AesKey folder_key_{};
  std::string root_;
  std::vector<MegaTreeNode> nodes_;
  std::map<std::string, MegaTreeNode> lone_;
};

// One scripted answer to the next API call instead of the tree's.
struct MegaScripted {
  int status = 200;
  std::string body;
};

// POST /cs on 127.0.0.1. Listings ("f") come from the tree; downloads ("g", by "p" for a lone
// file or "n" for a file of the folder) answer its attributes and an address on the content
// server, which serves the encrypted bytes with Range at "/dl/<handle>".
class FakeMegaApi {
 public:
  // The tree is read at each call, so a test may change it between calls.
  explicit FakeMegaApi(const MegaTree& tree);

  // "http://127.0.0.1:<port>", the MegaOptions::api_base.
  std::string ApiBase() const { return api_.Origin(); }
  // The answers to the next calls, in order, before the tree's.
  void Script(MegaScripted answer);
  // Makes "g" answers give this download address instead of the content server's.
  void SetDownloadAddress(std::string url);
  // Serves a file's encrypted bytes with the byte at `offset` flipped, from now on.
  void Corrupt(const std::string& handle, size_t offset);
  std::vector<RecordedRequest> Calls() const { return api_.RequestsFor("/cs"); }
  // Calls whose command had this "a" value.
  int CallCount(std::string_view command) const;
  ScriptedHttpServer& Content() { return content_; }
  static std::string ContentPath(const std::string& handle) { return "/dl/" + handle; }

 private:
  void Answer(const httplib::Request& req, httplib::Response& res);

  const MegaTree& tree_;
  ScriptedHttpServer content_;
  mutable std::mutex mu_;
  std::deque<MegaScripted> scripted_;  // guarded by mu_
  std::map<std::string, int> counts_;  // guarded by mu_
  std::string download_address_;       // guarded by mu_
  std::set<std::string> served_;       // guarded by mu_
  FakeHttpServer api_;
};

}  // namespace moxel::testing
