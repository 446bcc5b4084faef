// Files as the MEGA service stores them, for tests: encrypted through OpenSSL directly (an
// independent check of the program's own decryption) and the file key that opens them.
#pragma once

#include <string>

#include "megacrypt/megacrypt.h"

namespace moxel::testing {

// AES-128-CTR with the IV nonce‖0, as the service encrypts a file.
std::string MegaEncrypt(const std::string& plain, const megacrypt::AesKey& key,
                        const megacrypt::Nonce& nonce);

// The file key of `plain` under this AES key and nonce, its MAC included, in the service's text
// form (43 characters).
std::string MegaKeyText(const std::string& plain, const megacrypt::AesKey& key,
                        const megacrypt::Nonce& nonce);

}  // namespace moxel::testing
