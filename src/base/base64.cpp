/*
 * Turns bytes into base64 text and back. Both public encoders share one routine, which takes the
 * alphabet and the choice of padding, while the decoder reads the standard alphabet alone.
 * Decoding first drops line breaks, then checks the length, then works through groups of four
 * characters. Positions in its error texts therefore count characters without the line breaks.
 */
#include "base/base64.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/user_texts.h"

namespace moxel {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Going through unsigned char stops bytes from 0x80 up from sign-extending into the neighbouring
  // bits of the group.
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  size_t i = 0;
  // "foo" is 0x666f6f, which splits into 25, 38, 61 and 47: "Zm9v".
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One byte left gives two characters and "==", two bytes give three and "=".
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

int StandardValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) { return Encode(bytes, kStandard, true); }

std::string EncodeBase64Url(std::string_view bytes) { return Encode(bytes, kUrl, false); }

Result<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return Fail(std::string(texts::kBase64Comprimento));
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int pad = 0;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = clean[i + k];
      // Elsewhere "=" falls through to StandardValue, gets -1 and fails. The shift keeps the data
      // bits at the top of the 24.
      if (c == '=' && last && k >= 2) {
        ++pad;
        group <<= 6;
        continue;
      }
      const int v = StandardValue(c);
      if (v < 0 || pad > 0) {
        return Fail(fmt::format(texts::kBase64Caractere, i + k));
      }
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    // Bits the padding leaves unused must be zero, so one text stands for one byte string.
    const uint32_t unused = pad == 2 ? 0xffff : pad == 1 ? 0xff : 0;
    // "Zh==" gives 0x661000, whose low 16 bits are not zero, so it fails at position 1, the "h";
    // "Zg==" gives 0x660000 and passes.
    if ((group & unused) != 0) {
      return Fail(fmt::format(texts::kBase64Preenchimento, i + 3 - pad));
    }
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

}  // namespace moxel
