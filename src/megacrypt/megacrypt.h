// Cryptography of public MEGA links: the service's base64 variant, the 32-byte file key and what
// it folds into, AES-128-CTR decryption at any byte offset, the chunked CBC-MAC of a whole file,
// and the attribute and node-key decryption of shared folders. Stateless; no I/O beyond reading
// the stream a caller hands in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/user_texts.h"

namespace moxel::megacrypt {

using Bytes = std::vector<uint8_t>;

// Bytes 0-15 XOR bytes 16-31 give the AES-128 key; bytes 16-23 are the counter nonce and bytes
// 24-31 the condensed MAC of the whole plaintext.
using FileKey = std::array<uint8_t, 32>;
using AesKey = std::array<uint8_t, 16>;
using Nonce = std::array<uint8_t, 8>;
using MetaMac = std::array<uint8_t, 8>;

// A finished file whose MAC does not match its key. The engine deletes the file and its resume
// state on this kind alone, so it must survive any number of Wrap layers; never compare texts.
inline constexpr ErrorKind ErrCorrupted{"mega: corrupted file"};
inline constexpr std::string_view kCorruptedText = texts::kMegaCorrompido;

// Reads up to buf.size() bytes (buf is never empty) and returns how many it read; 0 means the
// stream has ended. A short read before the end is allowed.
using Reader = std::function<Result<size_t>(std::span<uint8_t> buf)>;

// A Reader over an open file descriptor from its current position; the caller keeps the
// descriptor open while the Reader is in use.
Reader FdReader(int fd);

// Reads the service's base64: URL-safe alphabet without padding, also accepting "+" and "/",
// trailing "=", commas anywhere, surrounding white space and line breaks inside.
Result<Bytes> Decode(std::string_view text);

// The service's own form: URL-safe alphabet, no padding (a file key gives 43 characters).
std::string Encode(std::span<const uint8_t> bytes);

// A link's key or a MegaKey; fails with "chave do arquivo do Mega inválida" unless the text
// decodes to exactly 32 bytes.
Result<FileKey> ParseFileKey(std::string_view text);

// Bytes 0-15 XOR bytes 16-31: the AES key of the file's contents and of its attribute block.
AesKey FoldKey(const FileKey& key);

// The file key whose fold is `aes_key`, with this nonce and meta-MAC; the inverse of the fold.
FileKey ComposeFileKey(const AesKey& aes_key, const Nonce& nonce, const MetaMac& meta_mac);

// The decryption state of one file. Immutable, so one Cipher may be shared by every segment of a
// download and used from several threads at once.
class Cipher {
 public:
  // Decrypts (or encrypts: CTR is symmetric) `buf` in place, where buf[0] is the byte at
  // `offset` in the file. Pieces of a file may be handled in any order.
  void XORAt(std::span<uint8_t> buf, uint64_t offset) const;

 private:
  friend Result<Cipher> NewCipher(FileKey key);
  Cipher(const AesKey& key, const Nonce& nonce) : key_(key), nonce_(nonce) {}

  AesKey key_;
  Nonce nonce_;
};

Result<Cipher> NewCipher(FileKey key);

// The condensed 8-byte MAC of the whole plaintext read from `stream` from its start.
Result<MetaMac> MAC(const Reader& stream, const FileKey& key);

// Ok when MAC(stream) equals key bytes 24-31; an ErrCorrupted error when it differs; a read
// error of the stream is returned as it came, without the ErrCorrupted kind.
Status VerifyFile(const Reader& stream, const FileKey& key);

// The decrypted attribute object of a node. Only the name is read.
struct Attrs {
  std::string name;  // JSON key "n"
};

// The name held in an encoded attribute block, decrypted with a 16-byte attribute key (the folded
// file key, or a folder node's key). The name may be empty.
Result<std::string> DecryptAttrs(std::string_view encoded, std::span<const uint8_t> key);

// Each 16-byte block of `enc` decrypted on its own (AES-128-ECB) with the 16-byte folder key.
Result<Bytes> DecryptNodeKey(std::span<const uint8_t> enc, std::span<const uint8_t> key);

}  // namespace moxel::megacrypt
