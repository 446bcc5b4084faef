/*
 * Models a shared MEGA folder in memory and answers the service's API from it. MegaTree builds
 * each node with its keys, encrypted attributes and content ready, and the setters then overwrite
 * single fields to produce odd listings. The root folder has to be added first, since its handle
 * starts the key part of the nodes added to the tree. FakeMegaApi counts each request, uses up
 * scripted answers before real ones, and puts a file's encrypted bytes on its content server when
 * a download is first asked for.
 */
#include "testing/mega_fixture.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>

#include "base/random.h"

namespace moxel::testing {
namespace {

std::vector<uint8_t> RandomBytes(size_t n) {
  const std::string raw = SecureRandom(n);
  return {raw.begin(), raw.end()};
}

template <size_t N>
std::array<uint8_t, N> RandomArray() {
  std::array<uint8_t, N> out{};
  const std::vector<uint8_t> raw = RandomBytes(N);
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

std::string NewHandle() { return megacrypt::Encode(RandomBytes(6)); }

// AES-128 without padding over whole blocks: CBC under a zero IV, or ECB.
std::vector<uint8_t> Aes(const EVP_CIPHER* cipher, std::span<const uint8_t> key,
                         std::span<const uint8_t> plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  static const uint8_t kZeroIv[16] = {};
  std::vector<uint8_t> out(plain.size());
  int len = 0;
  // Padding is off and callers pass whole 16-byte blocks, so the update call yields the entire
  // output and no final call follows. ECB ignores the IV, which lets both modes share this code.
  if (ctx == nullptr || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), kZeroIv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(),
                        static_cast<int>(plain.size())) != 1) {
    std::abort();
  }
  return out;
}

// `at` belongs to the caller and moves on with each read; at the end of the text the result is 0.
Result<size_t> ReadFromString(const std::string& text, size_t& at, std::span<uint8_t> buf) {
  const size_t n = std::min(buf.size(), text.size() - at);
  std::memcpy(buf.data(), text.data() + at, n);
  at += n;
  return n;
}

}  // namespace

MegaTree::MegaTree() : folder_key_(RandomArray<16>()) {}

std::string MegaTree::EncryptAttrs(std::string_view name, const megacrypt::AesKey& key) {
  std::string plain = "MEGA" + DumpJson(Json{{"n", std::string(name)}});
  // Rounds up to whole blocks with zero bytes, as the cipher needs: 13 bytes become 16, 16 stay
  // 16, and 17 become 32.
  plain.resize((plain.size() + 15) / 16 * 16, '\0');
  const std::vector<uint8_t> enc =
      Aes(EVP_aes_128_cbc(), key,
          std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
  return megacrypt::Encode(enc);
}

std::vector<uint8_t> MegaTree::EncryptNodeKey(std::span<const uint8_t> key,
                                              const megacrypt::AesKey& folder_key) {
  // Each 16-byte block is encrypted on its own: a folder's key is one block, a file's 32-byte key
  // two.
  return Aes(EVP_aes_128_ecb(), folder_key, key);
}

// Leaves `parent` and `keys` unset. AddFile fills them in, while a lone file has neither.
MegaTreeNode MegaTree::MakeFile(std::string_view name, std::string content) {
  MegaTreeNode node;
  node.handle = NewHandle();
  node.type = 0;
  node.name = std::string(name);
  const megacrypt::AesKey aes = RandomArray<16>();
  const megacrypt::Nonce nonce = RandomArray<8>();
  // The meta-MAC is computed over the plaintext with the key it will belong to; the MAC only
  // reads the AES key and nonce, so a key with a zero MAC serves to compute it.
  const megacrypt::FileKey draft = megacrypt::ComposeFileKey(aes, nonce, megacrypt::MetaMac{});
  size_t at = 0;
  auto mac = megacrypt::MAC(
      [&](std::span<uint8_t> buf) { return ReadFromString(content, at, buf); }, draft);
  if (!mac) std::abort();
  node.file_key = megacrypt::ComposeFileKey(aes, nonce, *mac);
  // The attribute key is folded from the finished file key, so this has to wait until the MAC is
  // part of it.
  node.attrs = EncryptAttrs(name, megacrypt::FoldKey(node.file_key));
  // Moved only now, because the MAC's reader above works on `content` by reference.
  node.content = std::move(content);
  return node;
}

std::string MegaTree::AddFolder(const std::string& parent, std::string_view name) {
  MegaTreeNode node;
  node.handle = NewHandle();
  // A folder without a parent still needs a parent handle in the listing, so it gets a random one
  // that was made for no node here.
  node.parent = parent.empty() ? NewHandle() : parent;
  node.type = 1;
  node.name = std::string(name);
  node.folder_key = RandomArray<16>();
  node.attrs = EncryptAttrs(name, node.folder_key);
  // The first parentless folder becomes the root, and later ones don't replace it.
  if (parent.empty() && root_.empty()) root_ = node.handle;
  nodes_.push_back(std::move(node));
  // KeyPart looks the node up by handle and starts with root_, so the node must be stored and the
  // root set before this call.
  nodes_.back().keys = KeyPart(nodes_.back().handle);
  return nodes_.back().handle;
}

// The parent handle isn't checked, so a file can be hung under a folder that doesn't exist.
std::string MegaTree::AddFile(const std::string& parent, std::string_view name,
                              std::string content) {
  MegaTreeNode node = MakeFile(name, std::move(content));
  node.parent = parent;
  nodes_.push_back(std::move(node));
  nodes_.back().keys = KeyPart(nodes_.back().handle);
  return nodes_.back().handle;
}

// Lone files are kept apart from the tree: Listing leaves them out, but Find, FileLink and the "g"
// command reach them.
std::string MegaTree::AddLoneFile(std::string_view name, std::string content) {
  MegaTreeNode node = MakeFile(name, std::move(content));
  // Copied first, since the node that holds it is moved on the next line.
  std::string handle = node.handle;
  lone_.emplace(handle, std::move(node));
  return handle;
}

MegaTreeNode& MegaTree::Mutable(const std::string& handle) {
  for (MegaTreeNode& node : nodes_) {
    if (node.handle == handle) return node;
  }
  if (auto it = lone_.find(handle); it != lone_.end()) return it->second;
  // A handle the tree never gave out is a mistake in the test, so it throws. Find returns null
  // instead, because there the handle comes from a request.
  throw std::out_of_range("no MEGA test node " + handle);
}

const MegaTreeNode& MegaTree::Node(const std::string& handle) const {
  return const_cast<MegaTree*>(this)->Mutable(handle);
}

const MegaTreeNode* MegaTree::Find(const std::string& handle) const {
  for (const MegaTreeNode& node : nodes_) {
    if (node.handle == handle) return &node;
  }
  auto it = lone_.find(handle);
  return it == lone_.end() ? nullptr : &it->second;
}

void MegaTree::SetParent(const std::string& handle, std::string parent) {
  Mutable(handle).parent = std::move(parent);
}
// Changes the type alone. The stored keys stay as they were, while Listing gives a size only to
// type 0 and "g" refuses any other type.
void MegaTree::SetType(const std::string& handle, int type) { Mutable(handle).type = type; }
void MegaTree::SetKeys(const std::string& handle, std::string keys) {
  Mutable(handle).keys = std::move(keys);
}

// Gives "<root handle>:<node key encrypted under the share's key>". A test can pass it to SetKeys,
// alone or joined with other parts.
std::string MegaTree::KeyPart(const std::string& handle) const {
  const MegaTreeNode& node = Node(handle);
  std::vector<uint8_t> plain;
  if (node.type == 0) {
    plain.assign(node.file_key.begin(), node.file_key.end());
  } else {
    plain.assign(node.folder_key.begin(), node.folder_key.end());
  }
  return root_ + ":" + megacrypt::Encode(EncryptNodeKey(plain, folder_key_));
}

std::string MegaTree::BrokenKeyPart() const {
  // As long as a real encrypted file key, but random, so decrypting it gives a key that doesn't
  // match the node.
  return root_ + ":" + megacrypt::Encode(RandomBytes(32));
}

std::string MegaTree::FolderKeyText() const { return megacrypt::Encode(folder_key_); }

std::string MegaTree::FolderLink(std::string_view web_host) const {
  return "https://" + std::string(web_host) + "/folder/" + root_ + "#" + FolderKeyText();
}

// The link carries the file's own key, not encrypted under the folder key, so it opens the file
// without the share.
std::string MegaTree::FileLink(const std::string& handle, std::string_view web_host) const {
  return "https://" + std::string(web_host) + "/file/" + handle + "#" +
         megacrypt::Encode(Node(handle).file_key);
}

std::string MegaTree::Encrypted(const std::string& handle) const {
  const MegaTreeNode& node = Node(handle);
  auto cipher = megacrypt::NewCipher(node.file_key);
  if (!cipher) std::abort();
  std::string out = node.content;
  // Counter mode encrypts and decrypts with the same XOR, so applying the cipher to the plaintext
  // from offset 0 gives the stored form.
  cipher->XORAt(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()), 0);
  return out;
}

Json MegaTree::Listing() const {
  Json list = Json::array();
  for (const MegaTreeNode& node : nodes_) {
    Json item = {{"h", node.handle}, {"p", node.parent}, {"t", node.type},
                 {"a", node.attrs},  {"k", node.keys},   {"ts", 1700000000}};
    if (node.type == 0) item["s"] = node.content.size();
    list.push_back(std::move(item));
  }
  return Json{{"f", list}, {"ok", Json::array()}};
}

FakeMegaApi::FakeMegaApi(const MegaTree& tree) : tree_(tree) {
  api_.Handle("/cs",
              [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res); });
}

// Scripted answers are used in order, one per request, whatever the command is.
void FakeMegaApi::Script(MegaScripted answer) {
  std::lock_guard lock(mu_);
  scripted_.push_back(std::move(answer));
}

// Replaces the content server's address in later "g" replies; an empty text brings it back.
void FakeMegaApi::SetDownloadAddress(std::string url) {
  std::lock_guard lock(mu_);
  download_address_ = std::move(url);
}

void FakeMegaApi::Corrupt(const std::string& handle, size_t offset) {
  std::string bytes = tree_.Encrypted(handle);
  // Flips the lowest bit of one byte, so the length stays right and only the content is wrong. An
  // offset past the end throws.
  bytes.at(offset) = static_cast<char>(bytes.at(offset) ^ 0x01);
  std::lock_guard lock(mu_);
  // Marks the file as served, so a later "g" request doesn't put the intact bytes in its place.
  served_.insert(handle);
  content_.ServeContent(ContentPath(handle), std::move(bytes));
}

int FakeMegaApi::CallCount(std::string_view command) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(std::string(command));
  return it == counts_.end() ? 0 : it->second;
}

void FakeMegaApi::Answer(const httplib::Request& req, httplib::Response& res) {
  auto body = ParseJson(req.body);
  // Commands arrive as a JSON array, of which only the first is read. A body that doesn't parse
  // leaves an empty command name, and is counted under it.
  const Json command = body && body->is_array() && !body->empty() ? body->front() : Json();
  const std::string a = command.is_object() && command.contains("a") && command["a"].is_string()
                            ? command["a"].get<std::string>()
                            : "";
  std::unique_lock lock(mu_);
  ++counts_[a];
  // The request was already counted above, so CallCount includes those that got a scripted answer.
  if (!scripted_.empty()) {
    MegaScripted next = std::move(scripted_.front());
    scripted_.pop_front();
    res.status = next.status;
    res.set_content(next.body, "application/json");
    return;
  }
  const std::string address = download_address_;
  // The "g" branch locks mu_ again, so holding it past here would deadlock.
  lock.unlock();

  auto reply = [&](const Json& value) {
    res.status = 200;
    res.set_content(DumpJson(value), "application/json");
  };
  if (a == "f") {
    reply(Json::array({tree_.Listing()}));
    return;
  }
  if (a == "g") {
    std::string handle;
    if (command.contains("p") && command["p"].is_string()) handle = command["p"];
    // When a request carries both, "n" wins over "p".
    if (command.contains("n") && command["n"].is_string()) handle = command["n"];
    const MegaTreeNode* node = tree_.Find(handle);
    // Unknown handles and folders get the same error, since only files have content to download.
    if (node == nullptr || node->type != 0) {
      reply(-9);
      return;
    }
    {
      std::lock_guard served(mu_);
      // The insert succeeds just once per handle, so the file is encrypted on the first request,
      // and bytes set by Corrupt stay in place.
      if (served_.insert(handle).second) {
        content_.ServeContent(ContentPath(handle), tree_.Encrypted(handle));
      }
    }
    const std::string url = address.empty() ? content_.Url(ContentPath(handle)) : address;
    reply(Json::array({Json{{"s", node->content.size()}, {"at", node->attrs}, {"g", url}}}));
    return;
  }
  // Reached by every command other than "f" and "g", the empty one included.
  reply(-2);
}

}  // namespace moxel::testing
