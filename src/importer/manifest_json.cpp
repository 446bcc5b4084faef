/*
 * Builds manifest JSON by appending to a string, without a JSON library. Text values pass through
 * AppendJSONString, and EntriesJSON serves both the stored record and the text BuildManifest
 * hashes. A change to a single byte of its output, even a space, therefore changes the digests of
 * folders.
 */
#include "importer/manifest_json.h"

#include <fmt/format.h>

#include "base/unicode.h"

namespace moxel::importer {

void AppendJSONString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  ForEachCodePoint(text, [&out](const CodePoint& cp) {
    // A return in this callback ends one code point, not the whole string.
    if (!cp.valid) {
      out += "\\ufffd";
      return;
    }
    const char32_t c = cp.value;
    switch (c) {
      case '"':
        out += "\\\"";
        return;
      case '\\':
        out += "\\\\";
        return;
      case '\n':
        out += "\\n";
        return;
      case '\r':
        out += "\\r";
        return;
      case '\t':
        out += "\\t";
        return;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        out += fmt::format("\\u{:04x}", static_cast<uint32_t>(c));
        return;
      default:
        break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      return;
    }
    out.append(cp.bytes);
  });
  out.push_back('"');
}

std::string EntriesJSON(const std::vector<ManifestFile>& entries) {
  if (entries.empty()) return "null";
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += "{\"path\":";
    AppendJSONString(out, entries[i].Path);
    out += ",\"sha256\":";
    AppendJSONString(out, entries[i].SHA256);
    // In fmt, "}}" prints one brace, so size 7 ends the object as ,"size":7}.
    out += fmt::format(",\"size\":{}}}", entries[i].Size);
  }
  out.push_back(']');
  return out;
}

std::string ManifestJSON(const Manifest& m) {
  std::string out = "{\"kind\":";
  AppendJSONString(out, m.Kind);
  out += ",\"sha256\":";
  AppendJSONString(out, m.SHA256);
  out += fmt::format(",\"files\":{},\"total_bytes\":{}", m.Files, m.TotalBytes);
  // Leaves the key out, where EntriesJSON alone would give "null".
  if (!m.Entries.empty()) {
    out += ",\"entries\":";
    out += EntriesJSON(m.Entries);
  }
  out.push_back('}');
  return out;
}

}  // namespace moxel::importer
