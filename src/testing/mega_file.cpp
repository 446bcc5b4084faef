/*
 * Encrypts a plaintext and works out the matching key text. Both functions must be given the same
 * plaintext, AES key and nonce, or the key's MAC won't fit the encrypted bytes.
 */
#include "testing/mega_file.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace moxel::testing {

std::string MegaEncrypt(const std::string& plain, const megacrypt::AesKey& key,
                        const megacrypt::Nonce& nonce) {
  std::array<uint8_t, 16> iv{};
  // The nonce fills the front of the IV. The zeros behind it are the block counter, so encryption
  // starts at the file's first block.
  std::copy(nonce.begin(), nonce.end(), iv.begin());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), iv.data());
  std::string out(plain.size(), '\0');
  int len = 0;
  // Counter mode is a stream: output is as long as input and nothing is held back, so no final
  // call is needed.
  EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &len,
                    reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::string MegaKeyText(const std::string& plain, const megacrypt::AesKey& key,
                        const megacrypt::Nonce& nonce) {
  size_t pos = 0;
  // Copies the next piece on each call and returns 0 once the text is used up, which marks its
  // end.
  megacrypt::Reader reader = [&](std::span<uint8_t> buf) -> Result<size_t> {
    const size_t n = std::min(buf.size(), plain.size() - pos);
    std::memcpy(buf.data(), plain.data() + pos, n);
    pos += n;
    return n;
  };
  // The MAC depends on the AES key and the nonce alone, so a key without it computes it.
  auto mac = megacrypt::MAC(reader, megacrypt::ComposeFileKey(key, nonce, {}));
  // The key is composed a second time, now with the computed MAC in place of the zero one.
  return megacrypt::Encode(
      megacrypt::ComposeFileKey(key, nonce, mac.value_or(megacrypt::MetaMac{})));
}

}  // namespace moxel::testing
