// The one JSON helper. Reading is lenient (a key matches exactly, else ignoring
// ASCII case; unknown keys are ignored) and never throws; writing replaces
// invalid UTF-8 with U+FFFD.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace moxel {

using Json = nlohmann::json;
// For documents whose keys must come out in the order they were added (files other programs
// read, where a stable order matters to people).
using OrderedJson = nlohmann::ordered_json;

inline constexpr ErrorKind kJsonMissing{"json: missing key"};

Result<Json> ParseJson(std::string_view text);

// Compact text (or indented by `indent` spaces when >= 0); never throws.
std::string DumpJson(const Json& value, int indent = -1);
// As above, keeping the keys in insertion order. A template only so that a braced list still
// means a Json: `DumpJson({{"a", 1}})` stays unambiguous.
std::string DumpOrderedJson(const OrderedJson& value, int indent);
template <class T>
requires std::same_as<T, OrderedJson> std::string DumpJson(const T& value, int indent = -1) {
  return DumpOrderedJson(value, indent);
}

// Appends `text` as a JSON string, byte for byte as DumpJson writes it (invalid UTF-8 becomes
// U+FFFD): for writers that make a document's text without building the document.
void AppendJsonString(std::string& out, std::string_view text);

// A JSON array written as text, element by element, for the same writers: "[", the elements with
// "," between them, "]".
class JsonArrayText {
 public:
  // `reserve`: room to make at once, so that a long array is not moved from block to block.
  explicit JsonArrayText(size_t reserve = 0);
  // The text to append the next element to, its separator written.
  std::string& Next() {
    if (!empty_) text_ += ',';
    empty_ = false;
    return text_;
  }
  bool Empty() const { return empty_; }
  // The array, closed.
  std::string Close() &&;

 private:
  std::string text_;
  bool empty_ = true;
};

// The member named `name`: exact match first, else the first whose name equals it
// ignoring ASCII case. Nullptr when `obj` is not an object or has no such key.
const Json* Field(const Json& obj, std::string_view name);

// Typed reads of a member. A missing key fails with kJsonMissing; a value of the
// wrong type fails with a text naming the key.
Result<std::string> GetString(const Json& obj, std::string_view name);
Result<int64_t> GetInt(const Json& obj, std::string_view name);
Result<double> GetDouble(const Json& obj, std::string_view name);
Result<bool> GetBool(const Json& obj, std::string_view name);

// As above, but a missing key (or null) gives the fallback.
Result<std::string> GetStringOr(const Json& obj, std::string_view name, std::string fallback);
Result<int64_t> GetIntOr(const Json& obj, std::string_view name, int64_t fallback);
Result<bool> GetBoolOr(const Json& obj, std::string_view name, bool fallback);

// Nullable values in their wire form: {"String","Valid"}, {"Int64","Valid"},
// {"Time","Valid"} (RFC 3339, the zero time when absent).
Json NullString(const std::optional<std::string>& value);
Json NullInt64(const std::optional<int64_t>& value);
Json NullTime(const std::optional<Time>& value);

}  // namespace moxel
