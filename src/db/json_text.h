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
  void Bool(bool value) {
    if (value) {
      Raw("true");
    } else {
      Raw("false");
    }
  }
  // The library's own shortest round-trip form ("0.5", "1.0", "1e+20"); not finite: null.
  void Double(double value) {
    if (!std::isfinite(value)) {
      Raw("null");
      return;
    }
    char digits[64];
    char* end = nlohmann::detail::to_chars(digits, digits + sizeof(digits), value);
    out_.append(digits, static_cast<size_t>(end - digits));
  }
  void Text(std::string_view value) { AppendJsonString(out_, value); }
  // The nullable wrappers of NullString, NullInt64 and NullTime, keys in the same sorted order.
  void NullText(std::optional<std::string_view> value) {
    Wrapped(value, "{\"String\":\"\",\"Valid\":false}",
            "{\"String\":", [this](std::string_view text) { Text(text); });
  }
  void NullText(const std::optional<std::string>& value) {
    NullText(value ? std::optional<std::string_view>(*value) : std::nullopt);
  }
  void NullInt(const std::optional<int64_t>& value) {
    Wrapped(value, "{\"Int64\":0,\"Valid\":false}",
            "{\"Int64\":", [this](int64_t number) { Int(number); });
  }
  // Times are digits and separators only: nothing in them needs escaping.
  void Instant(Time value) {
    out_ += '"';
    AppendRfc3339(out_, value);
    out_ += '"';
  }
  void NullTime(const std::optional<Time>& value) {
    Wrapped(value, "{\"Time\":\"0001-01-01T00:00:00Z\",\"Valid\":false}",
            "{\"Time\":", [this](Time time) { Instant(time); });
  }

  // A record's field, in the form its type takes.
  void Value(int64_t value) { Int(value); }
  void Value(bool value) { Bool(value); }
  void Value(const std::string& value) { Text(value); }
  void Value(const std::optional<std::string>& value) { NullText(value); }
  void Value(Time value) { Instant(value); }
  void Value(const std::optional<Time>& value) { NullTime(value); }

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
    const ColumnView v = row.View(col);
    if (v.type == SQLITE_TEXT) {
      NullText(std::optional<std::string_view>(v.text));
    } else if (v.type == SQLITE_NULL) {
      NullText(std::optional<std::string_view>());
    } else {
      // A number stored in a text column reads as its text.
      NullText(std::optional<std::string>(row.Text(col)));
    }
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
    // Stored times are text, written from their digits; anything else goes through the reader.
    const ColumnView v = row.View(col);
    if (v.type == SQLITE_TEXT) {
      const size_t mark = out_.size();
      out_ += '"';
      if (AppendDbTimeAsRfc3339(out_, v.text)) {
        out_ += '"';
        return {};
      }
      out_.resize(mark);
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
    Raw("{\"Time\":");
    if (auto st = Instant(row, col, column); !st) return st;
    Raw(",\"Valid\":true}");
    return {};
  }

  void End() { out_ += first_ ? "{}" : "}"; }

 private:
  template <size_t N>
  void Raw(const char (&text)[N]) {
    out_.append(text, N - 1);
  }
  // A present value as {"<key>":<value>,"Valid":true}; an absent one as its whole fixed form.
  template <class T, size_t A, size_t K, class Write>
  void Wrapped(const std::optional<T>& value, const char (&absent)[A], const char (&key)[K],
               Write write) {
    if (!value) {
      Raw(absent);
      return;
    }
    Raw(key);
    write(*value);
    Raw(",\"Valid\":true}");
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace moxel::db
