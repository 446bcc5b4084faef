/*
 * Wraps SQLite statements and turns their columns into C++ values. A Statement is prepared, bound
 * and then stepped, either by All, which copies the rows out, or by Each, which shows a callback
 * each row in place. Both kinds of row supply only At(), a typed view of one column, and the
 * conversions in Columns build on that, so copied and in-place rows convert alike. A statement
 * that is to run again needs Reset and a new Bind first.
 */
#include "db/sqlite.h"

#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>

namespace moxel::db {

namespace {

// The current row of a running statement, read in place.
class Cursor final : public Columns {
 public:
  explicit Cursor(sqlite3_stmt* stmt) : stmt_(stmt), count_(sqlite3_column_count(stmt)) {}
  size_t size() const override { return static_cast<size_t>(count_); }

 private:
  // The text view points into memory SQLite owns and is good only until the statement steps,
  // resets or is finalized; copy it to keep it.
  ColumnView At(int col) const override {
    if (col < 0 || col >= count_) throw std::out_of_range("column index");
    // The value object itself: one call, where the column calls each look the column up again
    // (a list reads every column of thousands of rows). The handle's lock is held throughout.
    sqlite3_value* value = sqlite3_column_value(stmt_, col);
    ColumnView view;
    switch (sqlite3_value_type(value)) {
      case SQLITE_INTEGER:
        view.type = SQLITE_INTEGER;
        view.integer = sqlite3_value_int64(value);
        break;
      case SQLITE_FLOAT:
        view.type = SQLITE_FLOAT;
        view.real = sqlite3_value_double(value);
        break;
      case SQLITE_NULL:
        break;
      default: {
        view.type = SQLITE_TEXT;
        // The text must be fetched before its byte count, since fetching may convert the value and
        // change its length. Blobs take this branch too and are read as text.
        const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
        view.text = std::string_view(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(value)));
      }
    }
    return view;
  }

  sqlite3_stmt* stmt_;
  int count_;
};

}  // namespace

// The text view borrows from this row and must not outlive it. A column outside the row makes at()
// throw.
ColumnView Row::At(int col) const {
  const Value& v = values_.at(col);
  ColumnView view;
  if (auto* i = std::get_if<int64_t>(&v)) {
    view.type = SQLITE_INTEGER;
    view.integer = *i;
  } else if (auto* d = std::get_if<double>(&v)) {
    view.type = SQLITE_FLOAT;
    view.real = *d;
  } else if (auto* s = std::get_if<std::string>(&v)) {
    view.type = SQLITE_TEXT;
    view.text = *s;
  }
  return view;
}

bool Columns::IsNull(int col) const { return At(col).type == SQLITE_NULL; }

// Converts leniently and does not fail: 3.9 gives 3, the text "12abc" gives 12, "abc" gives 0, and
// so does NULL. Use NullableInt where NULL and 0 must differ.
int64_t Columns::Int(int col) const {
  const ColumnView v = At(col);
  switch (v.type) {
    case SQLITE_INTEGER:
      return v.integer;
    case SQLITE_FLOAT:
      return static_cast<int64_t>(v.real);
    case SQLITE_TEXT:
      // The view need not end in a zero byte, which strtoll needs, hence the copy.
      return std::strtoll(std::string(v.text).c_str(), nullptr, 10);
    default:
      return 0;
  }
}

double Columns::Double(int col) const {
  const ColumnView v = At(col);
  switch (v.type) {
    case SQLITE_FLOAT:
      return v.real;
    case SQLITE_INTEGER:
      return static_cast<double>(v.integer);
    case SQLITE_TEXT:
      return std::strtod(std::string(v.text).c_str(), nullptr);
    default:
      return 0;
  }
}

// NULL gives an empty string, the same as a stored empty text; NullableText keeps them apart.
std::string Columns::Text(int col) const {
  const ColumnView v = At(col);
  switch (v.type) {
    case SQLITE_TEXT:
      return std::string(v.text);
    case SQLITE_INTEGER:
      return std::to_string(v.integer);
    case SQLITE_FLOAT:
      return fmt::format("{}", v.real);
    default:
      return {};
  }
}

std::optional<int64_t> Columns::NullableInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

std::optional<double> Columns::NullableDouble(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Double(col);
}

std::optional<std::string> Columns::NullableText(int col) const {
  // Text is what nullable columns hold: one look at the column for it.
  const ColumnView v = At(col);
  if (v.type == SQLITE_NULL) return std::nullopt;
  if (v.type == SQLITE_TEXT) return std::string(v.text);
  return Text(col);
}

// NULL reaches the parser as empty text here; a column that may be NULL should go through
// NullableTime, which checks for it first.
Result<Time> Columns::TimeAt(int col, std::string_view column) const {
  const ColumnView v = At(col);
  // Stored times are text; read them where they lie.
  auto t = v.type == SQLITE_TEXT ? ParseDbTime(v.text) : ParseDbTime(Text(col));
  if (!t) return FailWrap(t, fmt::format("read column {}", column));
  return *t;
}

Result<std::optional<Time>> Columns::NullableTime(int col, std::string_view column) const {
  if (IsNull(col)) return std::optional<Time>{};
  auto t = TimeAt(col, column);
  if (!t) return std::unexpected(t.error());
  return std::optional<Time>{*t};
}

// The message on a connection belongs to its latest call, so this must run before anything else
// uses the connection.
Error SqliteError(sqlite3* conn, int code) {
  std::string text = conn != nullptr ? sqlite3_errmsg(conn) : sqlite3_errstr(code);
  // The low byte of an extended code is its primary code: a foreign key failure is 787, and 787 &
  // 0xff is 19, SQLITE_CONSTRAINT.
  if ((code & 0xff) == SQLITE_CONSTRAINT) return Error(kConstraint, std::move(text));
  return Error(std::move(text));
}

Result<Statement> Statement::Prepare(sqlite3* conn, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return Fail(SqliteError(conn, rc));
  // From here on the handle has an owner, so the error returns below also finalize it.
  Statement prepared(conn, stmt);
  if (stmt == nullptr) return Fail("empty SQL statement");
  // Text after the first statement would be dropped without a word.
  std::string_view rest(tail, sql.data() + sql.size() - tail);
  // "SELECT 1; " leaves only a blank and passes, while "SELECT 1; SELECT 2" leaves a second
  // statement and is refused.
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    return Fail(fmt::format("more than one SQL statement in \"{}\"", sql));
  }
  return prepared;
}

// The source is left with a null handle, so the statement is finalized once. The connection is
// only borrowed.
Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Status Statement::Bind(const Params& params) {
  // SQLite would bind NULL to the parameters left over; that is always a slip.
  if (int want = sqlite3_bind_parameter_count(stmt_); static_cast<size_t>(want) != params.size()) {
    return Fail(fmt::format("statement takes {} parameters, got {}", want, params.size()));
  }
  for (size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1.
    int idx = static_cast<int>(i + 1);
    const Value& v = params[i].value;
    int rc;
    if (auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt_, idx, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt_, idx, *d);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      // SQLITE_TRANSIENT makes SQLite take its own copy, so the parameters may be gone by the time
      // the statement runs.
      rc = sqlite3_bind_text(stmt_, idx, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(stmt_, idx);
    }
    if (rc != SQLITE_OK) return Fail(SqliteError(conn_, rc));
  }
  return {};
}

// Steps to the end and copies each value, so the rows stay usable after the statement is gone. An
// error midway discards the rows read so far.
Result<Rows> Statement::All() {
  Rows rows;
  for (;;) {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) return Fail(SqliteError(conn_, sqlite3_extended_errcode(conn_)));
    int n = sqlite3_column_count(stmt_);
    std::vector<Value> values;
    values.reserve(n);
    for (int c = 0; c < n; ++c) {
      switch (sqlite3_column_type(stmt_, c)) {
        case SQLITE_INTEGER:
          values.emplace_back(static_cast<int64_t>(sqlite3_column_int64(stmt_, c)));
          break;
        case SQLITE_FLOAT:
          values.emplace_back(sqlite3_column_double(stmt_, c));
          break;
        case SQLITE_NULL:
          values.emplace_back(std::monostate{});
          break;
        default: {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
          values.emplace_back(std::string(p ? p : "", sqlite3_column_bytes(stmt_, c)));
        }
      }
    }
    rows.emplace_back(std::move(values));
  }
}

// The callback gets the same cursor for each row, so it must not keep the cursor or a view taken
// from it. If it returns an error, stepping stops there and that error is passed on, with the
// statement still standing on the row.
Status Statement::Each(const std::function<Status(const Columns&)>& each) {
  const Cursor cursor(stmt_);
  for (;;) {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return Fail(SqliteError(conn_, sqlite3_extended_errcode(conn_)));
    if (auto taken = each(cursor); !taken) return taken;
  }
}

// Resetting alone would keep the old bindings, so they are cleared separately. The reset's return
// code only repeats the failure of the last step, which was already reported there.
void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// Goes through All so that the statement runs to completion even if it yields rows, which are
// dropped.
Status Statement::Run() {
  auto rows = All();
  if (!rows) return std::unexpected(rows.error());
  return {};
}

}  // namespace moxel::db
