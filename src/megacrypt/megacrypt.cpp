#include "megacrypt/megacrypt.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/base64.h"
#include "base/json.h"
#include "base/unicode.h"

namespace moxel::megacrypt {
namespace {

constexpr size_t kBlock = 16;
constexpr size_t kMaxChunk = 1 << 20;
constexpr std::string_view kBadFileKey = texts::kMegaChaveArquivoInvalida;
constexpr std::string_view kBadAttrs = texts::kMegaAtributosInvalidos;
constexpr std::string_view kWrongKey = texts::kMegaChaveErrada;
constexpr std::string_view kBadNodeKey = texts::kMegaChaveItemInvalida;

using Block = std::array<uint8_t, kBlock>;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

enum class Mode { kCtr, kCbc, kEcb };

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kCtr:
      return "AES-128-CTR";
    case Mode::kCbc:
      return "AES-128-CBC";
    case Mode::kEcb:
      return "AES-128-ECB";
  }
  return "?";
}

// Fetched once: an implicit fetch in every EVP init would take the provider store's lock on each
// XORAt, and the engine calls XORAt for every buffer it writes. Fetched ciphers are immutable and
// safe to share between threads. They are never freed: OpenSSL may already be cleaned up when
// static destructors run.
const EVP_CIPHER* Aes128(Mode mode) {
  static EVP_CIPHER* const fetched[] = {
      EVP_CIPHER_fetch(nullptr, ModeName(Mode::kCtr), nullptr),
      EVP_CIPHER_fetch(nullptr, ModeName(Mode::kCbc), nullptr),
      EVP_CIPHER_fetch(nullptr, ModeName(Mode::kEcb), nullptr),
  };
  return fetched[static_cast<int>(mode)];
}

// The reason OpenSSL queued for the last failure, draining the thread's queue so a later,
// unrelated OpenSSL user (libcurl's TLS) does not pick it up.
std::string OpenSslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(texts::kFalhaSemMotivo);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::unexpected<Error> AesFailure(std::string_view what) {
  return Fail(fmt::format("aes: {}: {}", what, OpenSslReason()));
}

// A context ready to encrypt or decrypt with AES-128 in `mode`, padding off.
Result<CtxPtr> NewAes(Mode mode, std::span<const uint8_t> key, const uint8_t* iv, bool encrypt) {
  if (key.size() != 16) {
    return Fail(fmt::format(texts::kAesTamanhoChave, key.size()));
  }
  const EVP_CIPHER* cipher = Aes128(mode);
  if (cipher == nullptr) {
    ERR_clear_error();
    return Fail(fmt::format(texts::kAesIndisponivel, ModeName(mode)));
  }
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (ctx == nullptr) return AesFailure("EVP_CIPHER_CTX_new");
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv, encrypt ? 1 : 0, nullptr) != 1) {
    return AesFailure("EVP_CipherInit_ex2");
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return ctx;
}

// Runs whole blocks (or any length in CTR) through the context, in place when in == out.
Status Update(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t len) {
  while (len > 0) {
    int n = static_cast<int>(std::min<size_t>(len, 1u << 30));
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, n) != 1 || written != n) {
      return AesFailure("EVP_CipherUpdate");
    }
    out += n;
    in += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

[[noreturn]] void Fatal(const Error& err) {
  // XORAt has no failure by contract: an AES-128-CTR context that cannot be made with a key
  // already accepted by NewCipher means the process is out of memory or OpenSSL is broken.
  // Carrying on would write ciphertext into a file as if it were the plaintext.
  std::fprintf(stderr, "megacrypt: XORAt: %s\n", err.Text().c_str());
  std::abort();
}

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

// The nth chunk of the file MAC: 128 KiB, 256 KiB, … 1 MiB, then 1 MiB each.
size_t ChunkSize(uint64_t index) { return index < 8 ? (index + 1) * (128u << 10) : kMaxChunk; }

// The MAC of the plaintext under an already folded key; MAC's key layout stays outside.
Result<MetaMac> MacWith(const AesKey& key, const Nonce& nonce, const Reader& stream) {
  Block chunk_iv;
  std::memcpy(chunk_iv.data(), nonce.data(), nonce.size());
  std::memcpy(chunk_iv.data() + nonce.size(), nonce.data(), nonce.size());

  auto cbc = NewAes(Mode::kCbc, key, chunk_iv.data(), true);
  if (!cbc) return std::unexpected(cbc.error());
  auto ecb = NewAes(Mode::kEcb, key, nullptr, true);
  if (!ecb) return std::unexpected(ecb.error());

  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kMaxChunk);
  Block file_mac{};
  for (uint64_t index = 0;; ++index) {
    const size_t want = ChunkSize(index);
    size_t got = 0;
    bool ended = false;
    while (got < want) {
      auto n = stream(std::span<uint8_t>(buf.get() + got, want - got));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        ended = true;
        break;
      }
      if (*n > want - got) {
        return Fail(fmt::format(texts::kLeituraMaiorQueEspaco, *n, want - got));
      }
      got += *n;
    }
    if (got == 0) break;

    // CBC-MAC of the chunk: CBC encryption from the nonce‖nonce IV keeps the MAC in its last
    // ciphertext block. The chunk is not needed afterwards, so it is encrypted in place.
    const size_t padded = (got + kBlock - 1) / kBlock * kBlock;
    std::memset(buf.get() + got, 0, padded - got);
    if (EVP_CipherInit_ex2(cbc->get(), nullptr, nullptr, chunk_iv.data(), 1, nullptr) != 1) {
      return AesFailure("EVP_CipherInit_ex2");
    }
    if (auto s = Update(cbc->get(), buf.get(), buf.get(), padded); !s) {
      return std::unexpected(s.error());
    }
    const uint8_t* chunk_mac = buf.get() + padded - kBlock;
    for (size_t i = 0; i < kBlock; ++i) file_mac[i] ^= chunk_mac[i];
    if (auto s = Update(ecb->get(), file_mac.data(), file_mac.data(), kBlock); !s) {
      return std::unexpected(s.error());
    }
    if (ended) break;
  }

  MetaMac out;
  for (size_t j = 0; j < 4; ++j) {
    out[j] = file_mac[j] ^ file_mac[j + 4];
    out[j + 4] = file_mac[j + 8] ^ file_mac[j + 12];
  }
  return out;
}

Result<Attrs> ParseAttrs(std::string_view json) {
  auto doc = ParseJson(json);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return Fail(std::string(texts::kJsonDocumentoNaoObjeto));
  auto name = GetStringOr(*doc, "n", "");
  if (!name) return std::unexpected(name.error());
  return Attrs{.name = std::move(*name)};
}

}  // namespace

Reader FdReader(int fd) {
  return [fd](std::span<uint8_t> buf) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(fmt::format("read: {}", std::strerror(errno)));
    }
  };
}

Result<Bytes> Decode(std::string_view text) {
  text = TrimSpace(text);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);

  Bytes out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t symbols = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n' || c == ',') continue;
    const int v = Base64Value(c);
    if (v < 0) return Fail(fmt::format(texts::kBase64InvalidoNoByte, i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // One symbol carries 6 bits, too few for a byte: the text was cut. Left-over bits of a final
  // group of 2 or 3 symbols are ignored, as the service's own encoders never set them.
  if (symbols % 4 == 1) return Fail(fmt::format(texts::kBase64InvalidoNoByte, text.size()));
  return out;
}

std::string Encode(std::span<const uint8_t> bytes) {
  return EncodeBase64Url(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<FileKey> ParseFileKey(std::string_view text) {
  auto bytes = Decode(text);
  if (!bytes || bytes->size() != FileKey{}.size()) return Fail(std::string(kBadFileKey));
  FileKey key;
  std::memcpy(key.data(), bytes->data(), key.size());
  return key;
}

AesKey FoldKey(const FileKey& key) {
  AesKey out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = key[i] ^ key[i + 16];
  return out;
}

FileKey ComposeFileKey(const AesKey& aes_key, const Nonce& nonce, const MetaMac& meta_mac) {
  FileKey key;
  std::memcpy(key.data() + 16, nonce.data(), nonce.size());
  std::memcpy(key.data() + 24, meta_mac.data(), meta_mac.size());
  for (size_t i = 0; i < aes_key.size(); ++i) key[i] = aes_key[i] ^ key[i + 16];
  return key;
}

Result<Cipher> NewCipher(FileKey key) {
  const AesKey aes_key = FoldKey(key);
  // Proves once that AES-128-CTR is available with this key, so XORAt cannot fail later for any
  // reason but memory.
  if (auto probe = NewAes(Mode::kCtr, aes_key, Block{}.data(), true); !probe) {
    return std::unexpected(probe.error());
  }
  Nonce nonce;
  std::memcpy(nonce.data(), key.data() + 16, nonce.size());
  return Cipher(aes_key, nonce);
}

void Cipher::XORAt(std::span<uint8_t> buf, uint64_t offset) const {
  if (buf.empty()) return;
  Block counter;
  std::memcpy(counter.data(), nonce_.data(), nonce_.size());
  const uint64_t block_index = offset / kBlock;
  for (size_t i = 0; i < 8; ++i) counter[8 + i] = static_cast<uint8_t>(block_index >> (56 - 8 * i));

  // A context of its own per call keeps the Cipher immutable and so shareable between threads.
  auto ctx = NewAes(Mode::kCtr, key_, counter.data(), true);
  if (!ctx) Fatal(ctx.error());
  if (const size_t skip = offset % kBlock; skip > 0) {
    Block scratch{};
    if (auto s = Update(ctx->get(), scratch.data(), scratch.data(), skip); !s) Fatal(s.error());
    OPENSSL_cleanse(scratch.data(), scratch.size());
  }
  if (auto s = Update(ctx->get(), buf.data(), buf.data(), buf.size()); !s) Fatal(s.error());
}

Result<MetaMac> MAC(const Reader& stream, const FileKey& key) {
  Nonce nonce;
  std::memcpy(nonce.data(), key.data() + 16, nonce.size());
  return MacWith(FoldKey(key), nonce, stream);
}

Status VerifyFile(const Reader& stream, const FileKey& key) {
  auto mac = MAC(stream, key);
  if (!mac) return std::unexpected(mac.error());
  if (std::memcmp(mac->data(), key.data() + 24, mac->size()) != 0) {
    return Fail(ErrCorrupted, std::string(kCorruptedText));
  }
  return {};
}

Result<std::string> DecryptAttrs(std::string_view encoded, std::span<const uint8_t> key) {
  auto data = Decode(encoded);
  if (!data || data->empty() || data->size() % kBlock != 0) return Fail(std::string(kBadAttrs));

  static constexpr Block kZeroIv{};
  auto ctx = NewAes(Mode::kCbc, key, kZeroIv.data(), false);
  if (!ctx) return std::unexpected(ctx.error());
  if (auto s = Update(ctx->get(), data->data(), data->data(), data->size()); !s) {
    return std::unexpected(s.error());
  }

  std::string_view plain(reinterpret_cast<const char*>(data->data()), data->size());
  while (!plain.empty() && plain.back() == '\0') plain.remove_suffix(1);
  if (!plain.starts_with("MEGA{")) return Fail(std::string(kWrongKey));
  auto attrs = ParseAttrs(plain.substr(4));
  if (!attrs) return FailWrap(attrs, texts::kMegaAtributos);
  return std::move(attrs->name);
}

Result<Bytes> DecryptNodeKey(std::span<const uint8_t> enc, std::span<const uint8_t> key) {
  if (enc.empty() || enc.size() % kBlock != 0) return Fail(std::string(kBadNodeKey));
  auto ctx = NewAes(Mode::kEcb, key, nullptr, false);
  if (!ctx) return std::unexpected(ctx.error());
  Bytes out(enc.size());
  if (auto s = Update(ctx->get(), out.data(), enc.data(), enc.size()); !s) {
    return std::unexpected(s.error());
  }
  return out;
}

}  // namespace moxel::megacrypt
