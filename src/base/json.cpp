#include "base/json.h"

#include <fmt/format.h>

#include <algorithm>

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

void AppendJsonString(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  // Escapes and UTF-8 repair stay the library's own, so the bytes never differ from DumpJson's.
  out += DumpJson(Json(std::string(text)));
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
