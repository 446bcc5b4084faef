#include "db/sqlite.h"

#include <fmt/format.h>

namespace moxel::db {

bool Row::IsNull(int col) const { return std::holds_alternative<std::monostate>(values_.at(col)); }

int64_t Row::Int(int col) const {
  const Value& v = values_.at(col);
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v)) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

double Row::Double(int col) const {
  const Value& v = values_.at(col);
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (auto* s = std::get_if<std::string>(&v)) return std::strtod(s->c_str(), nullptr);
  return 0;
}

std::string Row::Text(int col) const {
  const Value& v = values_.at(col);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return {};
}

std::optional<int64_t> Row::NullableInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

std::optional<double> Row::NullableDouble(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Double(col);
}

std::optional<std::string> Row::NullableText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

Result<Time> Row::TimeAt(int col, std::string_view column) const {
  auto t = ParseDbTime(Text(col));
  if (!t) return FailWrap(t, fmt::format("read column {}", column));
  return *t;
}

Result<std::optional<Time>> Row::NullableTime(int col, std::string_view column) const {
  if (IsNull(col)) return std::optional<Time>{};
  auto t = TimeAt(col, column);
  if (!t) return std::unexpected(t.error());
  return std::optional<Time>{*t};
}

Error SqliteError(sqlite3* conn, int code) {
  std::string text = conn != nullptr ? sqlite3_errmsg(conn) : sqlite3_errstr(code);
  if ((code & 0xff) == SQLITE_CONSTRAINT) return Error(kConstraint, std::move(text));
  return Error(std::move(text));
}

Result<Statement> Statement::Prepare(sqlite3* conn, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return Fail(SqliteError(conn, rc));
  Statement prepared(conn, stmt);
  if (stmt == nullptr) return Fail("empty SQL statement");
  // Text after the first statement would be dropped without a word.
  std::string_view rest(tail, sql.data() + sql.size() - tail);
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    return Fail(fmt::format("more than one SQL statement in \"{}\"", sql));
  }
  return prepared;
}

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
    int idx = static_cast<int>(i + 1);
    const Value& v = params[i].value;
    int rc;
    if (auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt_, idx, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt_, idx, *d);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text(stmt_, idx, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(stmt_, idx);
    }
    if (rc != SQLITE_OK) return Fail(SqliteError(conn_, rc));
  }
  return {};
}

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

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Status Statement::Run() {
  auto rows = All();
  if (!rows) return std::unexpected(rows.error());
  return {};
}

}  // namespace moxel::db
