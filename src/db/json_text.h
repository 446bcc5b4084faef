// A row's JSON form written as text, key by key, byte for byte what the JSON library's dump of
// the same document gives: lists of many rows spend most of their time on that tree otherwise.
// Values come from a record, or straight from the columns of the row a statement stands on.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "db/sqlite.h"

namespace moxel::db {

// A key as written after the first: ,"name":
template <size_t N>
struct KeyText {
  char text[N + 3];
  // NOLINTNEXTLINE(google-explicit-constructor): built from the literal at the call.
  constexpr KeyText(const char (&key)[N]) : text{} {
    text[0] = ',';
    text[1] = '"';
    for (size_t i = 0; i + 1 < N; ++i) text[i + 2] = key[i];
    text[N + 1] = '"';
    text[N + 2] = ':';
  }
};

// Pieces of a document written as text; each value follows its key.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  // The key as `w.Key<"name">()`: its separator, quotes and colon are one piece made once.
  template <KeyText kKey>
  void Key() {
    if (first_) {
      out_ += '{';
      out_.append(kKey.text + 1, sizeof(kKey.text) - 1);
      first_ = false;
    } else {
      out_.append(kKey.text, sizeof(kKey.text));
    }
  }
  void Int(int64_t value) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value);
    out_.append(digits, end);
  }
  void Bool(bool value) { out_ += value ? "true" : "false"; }
  // The library's own shortest round-trip form ("0.5", "1.0", "1e+20"); not finite: null.
  void Double(double value) {
    if (!std::isfinite(value)) {
      out_ += "null";
      return;
    }
    char digits[64];
    char* end = nlohmann::detail::to_chars(digits, digits + sizeof(digits), value);
    out_.append(digits, static_cast<size_t>(end - digits));
  }
  void Text(std::string_view value) { AppendJsonString(out_, value); }
  // The nullable wrappers of NullString, NullInt64 and NullTime, keys in the same sorted order.
  void NullText(const std::optional<std::string>& value) {
    out_ += "{\"String\":";
    Text(value ? std::string_view(*value) : std::string_view());
    CloseNullable(value.has_value());
  }
  void NullInt(const std::optional<int64_t>& value) {
    out_ += "{\"Int64\":";
    Int(value.value_or(0));
    CloseNullable(value.has_value());
  }
  // Times are digits and separators only: nothing in them needs escaping.
  void Instant(Time value) {
    out_ += '"';
    out_ += FormatRfc3339(value);
    out_ += '"';
  }
  void NullTime(const std::optional<Time>& value) {
    if (!value) {
      // The zero time's form, written once.
      static const std::string kAbsent = "{\"Time\":\"" + FormatRfc3339(ZeroTime()) + "\"";
      out_ += kAbsent;
    } else {
      out_ += "{\"Time\":";
      Instant(*value);
    }
    CloseNullable(value.has_value());
  }

  // The same values read from a column where it lies, as the row readers read them (Columns::Text,
  // Columns::NullableText, Columns::TimeAt, Columns::NullableTime), without copying them first.
  void Text(const Columns& row, int col) {
    const ColumnView v = row.View(col);
    if (v.type == SQLITE_TEXT) {
      Text(v.text);
    } else {
      Text(row.Text(col));
    }
  }
  void NullText(const Columns& row, int col) {
    out_ += "{\"String\":";
    const ColumnView v = row.View(col);
    if (v.type == SQLITE_TEXT) {
      Text(v.text);
    } else if (v.type == SQLITE_NULL) {
      out_ += "\"\"";
    } else {
      Text(row.Text(col));
    }
    CloseNullable(v.type != SQLITE_NULL);
  }
  void NullInt(const Columns& row, int col) {
    const ColumnView v = row.View(col);
    if (v.type == SQLITE_NULL) {
      NullInt(std::nullopt);
    } else {
      NullInt(v.type == SQLITE_INTEGER ? v.integer : row.Int(col));
    }
  }
  // A stored time; one that cannot be read fails as Columns::TimeAt does, naming `column`.
  Status Instant(const Columns& row, int col, std::string_view column) {
    const ColumnView v = row.View(col);
    if (v.type == SQLITE_TEXT && ParseDbTime(v.text)) {
      // A readable stored time is its RFC 3339 form with 'T' and 'Z', except a leap second,
      // which the clock carries into the next minute.
      if (v.text.substr(17, 2) != "60") {
        out_ += '"';
        out_.append(v.text.data(), 10);
        out_ += 'T';
        out_.append(v.text.data() + 11, 8);
        out_.append("Z\"", 2);
        return {};
      }
    }
    auto t = row.TimeAt(col, column);
    if (!t) return std::unexpected(t.error());
    Instant(*t);
    return {};
  }
  Status NullTime(const Columns& row, int col, std::string_view column) {
    if (row.IsNull(col)) {
      NullTime(std::nullopt);
      return {};
    }
    out_ += "{\"Time\":";
    if (auto st = Instant(row, col, column); !st) return st;
    CloseNullable(true);
    return {};
  }

  void End() { out_ += first_ ? "{}" : "}"; }

 private:
  void CloseNullable(bool valid) { out_ += valid ? ",\"Valid\":true}" : ",\"Valid\":false}"; }

  std::string& out_;
  bool first_ = true;
};

}  // namespace moxel::db
