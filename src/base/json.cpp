#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

#include "base/text.h"

namespace moxel {
namespace {

std::unexpected<Error> WrongType(std::string_view name, std::string_view want, const Json& got) {
  return Fail(fmt::format("json: key \"{}\": want {}, got {}", name, want, got.type_name()));
}

template <class T, class Check>
Result<T> Read(const Json& obj, std::string_view name, std::string_view want, Check check) {
  const Json* v = Field(obj, name);
  if (v == nullptr) return Fail(kJsonMissing, fmt::format("json: missing key \"{}\"", name));
  if (!check(*v)) return WrongType(name, want, *v);
  return v->get<T>();
}

template <class T, class Getter>
Result<T> ReadOr(const Json& obj, std::string_view name, T fallback, Getter get) {
  const Json* v = Field(obj, name);
  if (v == nullptr || v->is_null()) return fallback;
  return get(obj, name);
}

// The escapes the library writes by name; other control bytes get its six-character escape.
constexpr std::pair<unsigned char, std::string_view> kNamedEscapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\t', "\\t"},
    {'\n', "\\n"}, {'\f', "\\f"},  {'\r', "\\r"}};

// The length of the well-formed UTF-8 sequence that starts `text` at `at` with a byte of 0x80 or
// more (no overlong forms, no surrogates, nothing past U+10FFFF); 0 when there is none.
size_t Utf8SequenceAt(std::string_view text, size_t at) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const auto tail = [&](size_t k) { return at + k < text.size() && (byte(k) & 0xC0) == 0x80; };
  const unsigned char lead = byte(0);
  if (lead >= 0xC2 && lead <= 0xDF) return tail(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!tail(1) || !tail(2)) return 0;
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
    if (lead == 0xED && byte(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!tail(1) || !tail(2) || !tail(3)) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;  // overlong
    if (lead == 0xF4 && byte(1) > 0x8F) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// Whether any of eight bytes read as one word needs a look of its own: a control byte, '"', '\\'
// or a byte past ASCII. It may flag a plain word (a borrow between bytes), never miss one.
bool NeedsLook(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighs = 0x8080808080808080u;
  const auto any_below = [](uint64_t w, uint64_t n) { return (w - kOnes * n) & ~w & kHighs; };
  const uint64_t quote = word ^ (kOnes * '"');
  const uint64_t backslash = word ^ (kOnes * '\\');
  return (any_below(word, 0x20) | any_below(quote, 1) | any_below(backslash, 1) |
          (word & kHighs)) != 0;
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Fail("json: invalid document");
  return parsed;
}

std::string DumpJson(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string DumpOrderedJson(const OrderedJson& value, int indent) {
  return value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

JsonArrayText::JsonArrayText(size_t reserve) {
  text_.reserve(reserve);
  text_ += '[';
}

std::string JsonArrayText::Close() && {
  text_ += ']';
  return std::move(text_);
}

void AppendJsonString(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out += '"';
  size_t plain_from = 0;
  for (size_t i = 0; i < text.size();) {
    // Plain text goes by eight bytes at a time: most of what lists carry needs no escape.
    if (uint64_t word; i + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + i, sizeof word);
      if (!NeedsLook(word)) {
        i += sizeof word;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t length = Utf8SequenceAt(text, i);
      if (length == 0) {
        // How the library repairs broken sequences is its own: let it write this text.
        out.resize(start);
        out += DumpJson(Json(std::string(text)));
        return;
      }
      i += length;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(text.data() + plain_from, i - plain_from);
    const auto named = std::find_if(std::begin(kNamedEscapes), std::end(kNamedEscapes),
                                    [c](const auto& e) { return e.first == c; });
    if (named != std::end(kNamedEscapes)) {
      out += named->second;
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escaped, sizeof escaped);
    }
    plain_from = ++i;
  }
  out.append(text.data() + plain_from, text.size() - plain_from);
  out += '"';
}

const Json* Field(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualsIgnoreAsciiCase(it.key(), name)) return &*it;
  }
  return nullptr;
}

Result<std::string> GetString(const Json& obj, std::string_view name) {
  return Read<std::string>(obj, name, "string", [](const Json& v) { return v.is_string(); });
}

Result<int64_t> GetInt(const Json& obj, std::string_view name) {
  return Read<int64_t>(obj, name, "integer", [](const Json& v) { return v.is_number_integer(); });
}

Result<double> GetDouble(const Json& obj, std::string_view name) {
  return Read<double>(obj, name, "number", [](const Json& v) { return v.is_number(); });
}

Result<bool> GetBool(const Json& obj, std::string_view name) {
  return Read<bool>(obj, name, "boolean", [](const Json& v) { return v.is_boolean(); });
}

Result<std::string> GetStringOr(const Json& obj, std::string_view name, std::string fallback) {
  return ReadOr<std::string>(obj, name, std::move(fallback), GetString);
}

Result<int64_t> GetIntOr(const Json& obj, std::string_view name, int64_t fallback) {
  return ReadOr<int64_t>(obj, name, fallback, GetInt);
}

Result<bool> GetBoolOr(const Json& obj, std::string_view name, bool fallback) {
  return ReadOr<bool>(obj, name, fallback, GetBool);
}

Json NullString(const std::optional<std::string>& value) {
  return Json{{"String", value.value_or("")}, {"Valid", value.has_value()}};
}

Json NullInt64(const std::optional<int64_t>& value) {
  return Json{{"Int64", value.value_or(0)}, {"Valid", value.has_value()}};
}

Json NullTime(const std::optional<Time>& value) {
  return Json{{"Time", value ? FormatRfc3339(*value) : FormatRfc3339(ZeroTime())},
              {"Valid", value.has_value()}};
}

}  // namespace moxel
