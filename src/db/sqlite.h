// Thin RAII layer over the SQLite C API: statements with typed "?" binds and
// rows read fully into memory. No ORM.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace moxel::db {

// "no rows in result set": a single-row read found nothing.
inline constexpr ErrorKind kNoRows{"db: no rows"};
// UNIQUE, FOREIGN KEY, NOT NULL or PRIMARY KEY violated.
inline constexpr ErrorKind kConstraint{"db: constraint"};

// A column value; std::monostate is NULL.
using Value = std::variant<std::monostate, int64_t, double, std::string>;

// One bound parameter. Empty optionals bind NULL.
struct Param {
  Value value;
  Param(std::nullptr_t) {}
  Param(int v) : value(static_cast<int64_t>(v)) {}
  Param(int64_t v) : value(v) {}
  Param(bool v) : value(static_cast<int64_t>(v ? 1 : 0)) {}
  Param(double v) : value(v) {}
  Param(const char* v) : value(std::string(v)) {}
  Param(std::string v) : value(std::move(v)) {}
  Param(std::string_view v) : value(std::string(v)) {}
  template <class T>
  Param(const std::optional<T>& v) {
    if (v) value = Param(*v).value;
  }
};
using Params = std::vector<Param>;

// What one column of a row holds, seen where it lies (in a Row, or in SQLite's own buffer while a
// statement stands on the row).
struct ColumnView {
  int type = SQLITE_NULL;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT (also for blobs) or NULL
  int64_t integer = 0;
  double real = 0;
  std::string_view text;
};

// Typed reads of one row's columns, the same whether the row is held in memory or is the current
// row of a running statement; row readers take this, so they read either.
class Columns {
 public:
  virtual size_t size() const = 0;
  bool IsNull(int col) const;
  // NULL reads as 0 / 0.0 / "".
  int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  std::optional<int64_t> NullableInt(int col) const;
  std::optional<double> NullableDouble(int col) const;
  std::optional<std::string> NullableText(int col) const;
  // A stored time; a value that cannot be read fails with a text naming `column`.
  Result<Time> TimeAt(int col, std::string_view column) const;
  Result<std::optional<Time>> NullableTime(int col, std::string_view column) const;
  // The column as it lies, for writers that copy it straight out (a text points into the row).
  ColumnView View(int col) const { return At(col); }

 protected:
  ~Columns() = default;
  // Out of range: std::out_of_range.
  virtual ColumnView At(int col) const = 0;
};

// One result row held in memory.
class Row final : public Columns {
 public:
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}

  size_t size() const override { return values_.size(); }

 private:
  ColumnView At(int col) const override;
  std::vector<Value> values_;
};
using Rows = std::vector<Row>;

// The error of the connection's last call, with its kind from the extended code.
Error SqliteError(sqlite3* conn, int code);

// A prepared statement, finalised on destruction.
class Statement {
 public:
  static Result<Statement> Prepare(sqlite3* conn, std::string_view sql);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Status Bind(const Params& params);
  // Runs to completion and returns every row.
  Result<Rows> All();
  // Runs to completion, handing each row to `each` while the statement stands on it (nothing of
  // the row outlives the call); the first failure of `each` ends the run and is returned.
  Status Each(const std::function<Status(const Columns&)>& each);
  // Runs to completion, ignoring rows.
  Status Run();
  // Makes the statement ready to run again with new binds.
  void Reset();

 private:
  Statement(sqlite3* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  sqlite3* conn_;
  sqlite3_stmt* stmt_;
};

}  // namespace moxel::db
