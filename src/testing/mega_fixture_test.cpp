/*
 * Builds a tree with one folder and one file, then undoes each layer of its encryption with
 * megacrypt's own functions. The link key opens the node keys, the node keys open the names, and
 * the file key opens the content.
 */
#include "testing/mega_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace moxel::testing {
namespace {

// Copies at most a buffer's worth from where `at` stands, moves `at` on, and gives 0 at the end.
// Both arguments are captured by reference, so they must outlive the reader.
megacrypt::Reader Over(const std::string& text, size_t& at) {
  return [&text, &at](std::span<uint8_t> buf) -> Result<size_t> {
    const size_t n = std::min(buf.size(), text.size() - at);
    std::memcpy(buf.data(), text.data() + at, n);
    at += n;
    return n;
  };
}

TEST(MegaTreeTest, EveryPieceOpensWithMegacrypt) {
  MegaTree tree;
  const std::string root = tree.AddFolder("", "Raiz");
  const std::string file = tree.AddFile(root, "jogo.iso", std::string(300000, 'j') + "fim");
  auto folder_key = megacrypt::Decode(tree.FolderKeyText());
  ASSERT_TRUE(folder_key);
  ASSERT_EQ(folder_key->size(), 16u);

  for (const std::string& handle : {root, file}) {
    const MegaTreeNode& node = tree.Node(handle);
    SCOPED_TRACE(node.name);
    const std::string part = tree.KeyPart(handle);
    ASSERT_TRUE(part.starts_with(root + ":"));
    auto enc = megacrypt::Decode(part.substr(root.size() + 1));
    ASSERT_TRUE(enc);
    auto key = megacrypt::DecryptNodeKey(*enc, *folder_key);
    ASSERT_TRUE(key);
    std::vector<uint8_t> attr_key;
    // A file's attributes are encrypted under its 32-byte key folded to 16 bytes; a folder's
    // 16-byte key is used as it is.
    if (node.type == 0) {
      ASSERT_EQ(key->size(), 32u);
      EXPECT_TRUE(std::equal(key->begin(), key->end(), node.file_key.begin()));
      const megacrypt::AesKey folded = megacrypt::FoldKey(node.file_key);
      attr_key.assign(folded.begin(), folded.end());
    } else {
      ASSERT_EQ(key->size(), 16u);
      attr_key = *key;
    }
    auto name = megacrypt::DecryptAttrs(node.attrs, attr_key);
    ASSERT_TRUE(name) << name.error().Text();
    EXPECT_EQ(*name, node.name);
  }

  const MegaTreeNode& node = tree.Node(file);
  std::string bytes = tree.Encrypted(file);
  EXPECT_NE(bytes, node.content);
  auto cipher = megacrypt::NewCipher(node.file_key);
  ASSERT_TRUE(cipher);
  // XORAt works in place, so from here on `bytes` holds the plaintext, which is what the
  // VerifyFile check below reads.
  cipher->XORAt(std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()), 0);
  EXPECT_EQ(bytes, node.content);
  size_t at = 0;
  EXPECT_TRUE(megacrypt::VerifyFile(Over(bytes, at), node.file_key));

  auto broken = megacrypt::Decode(tree.BrokenKeyPart().substr(root.size() + 1));
  ASSERT_TRUE(broken);
  auto wrong = megacrypt::DecryptNodeKey(*broken, *folder_key);
  ASSERT_TRUE(wrong);
  const megacrypt::AesKey folded = megacrypt::FoldKey(node.file_key);
  EXPECT_FALSE(megacrypt::DecryptAttrs(node.attrs, *wrong).has_value() &&
               std::equal(folded.begin(), folded.end(), wrong->begin()));
  EXPECT_EQ(tree.FolderLink(), "https://mega.nz/folder/" + root + "#" + tree.FolderKeyText());
}

}  // namespace
}  // namespace moxel::testing
