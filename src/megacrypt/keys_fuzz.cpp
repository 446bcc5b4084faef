// What a MEGA link and a folder listing hand over: a key in the service's base64, an encoded
// attribute block and an encrypted node key. Input on separate lines: the key, an attribute
// block (base64, decrypted as it comes), the plain text of an attribute object (encrypted here
// under the key, so the JSON reader behind the decryption is reached) and a node key (base64).
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "megacrypt/megacrypt.h"
#include "testing/fuzz_check.h"

namespace {

namespace mc = moxel::megacrypt;

// AES-128-CBC with a zero IV over the text padded with NULs, as the service stores attributes.
std::string SealAttrs(std::string_view plain, const mc::AesKey& key) {
  std::string padded(plain);
  padded.resize((padded.size() + 15) / 16 * 16, '\0');
  if (padded.empty()) padded.resize(16, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  const uint8_t iv[16] = {};
  mc::Bytes out(padded.size());
  int written = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &written,
                        reinterpret_cast<const uint8_t*>(padded.data()),
                        static_cast<int>(padded.size())) != 1) {
    std::abort();
  }
  return mc::Encode(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto fields = moxel::testing::FuzzFields(moxel::testing::FuzzText(data, size), 4);

  if (auto bytes = mc::Decode(fields[0])) {
    // The service's own form reads back to the same bytes.
    auto again = mc::Decode(mc::Encode(*bytes));
    MOXEL_FUZZ_REQUIRE(again && *again == *bytes);
  }

  mc::AesKey attr_key{};
  if (auto key = mc::ParseFileKey(fields[0])) {
    attr_key = mc::FoldKey(*key);
    auto cipher = mc::NewCipher(*key);
    MOXEL_FUZZ_REQUIRE(cipher.has_value());
    std::array<uint8_t, 37> block{};
    cipher->XORAt(block, 0x1234567);
  }

  if (auto name = mc::DecryptAttrs(fields[1], attr_key)) {
    MOXEL_FUZZ_REQUIRE(name->size() <= fields[1].size());
  }
  if (auto name = mc::DecryptAttrs(SealAttrs(fields[2], attr_key), attr_key)) {
    MOXEL_FUZZ_REQUIRE(fields[2].starts_with("MEGA{"));
  }

  if (auto enc = mc::Decode(fields[3])) {
    if (auto plain = mc::DecryptNodeKey(*enc, attr_key)) {
      MOXEL_FUZZ_REQUIRE(plain->size() == enc->size());
    }
    // Keys of the wrong length are refused, not read past.
    (void)mc::DecryptNodeKey(*enc, std::span<const uint8_t>(attr_key).first(fields[3].size() % 17));
  }
  return 0;
}
