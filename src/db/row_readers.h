// Shared shapes of the row operations: reading a whole result through one
// table's row reader, and turning a write's changed-row count into a status.
#pragma once

#include <string>
#include <vector>

#include "db/db.h"
#include "db/sqlite.h"

namespace moxel::db {

// Reads every row of the query with `read` as the statement reaches it, without holding the rows
// in memory first. The first row that fails fails the whole list. `expected_rows` is room made
// beforehand.
template <class Reader>
auto ReadEach(DB& db, std::string_view sql, const Params& params, Reader read,
              size_t expected_rows = 0)
    -> Result<std::vector<typename std::invoke_result_t<Reader, const Columns&>::value_type>> {
  std::vector<typename std::invoke_result_t<Reader, const Columns&>::value_type> out;
  out.reserve(expected_rows);
  auto done = db.QueryEach(sql, params, [&](const Columns& row) -> Status {
    auto item = read(row);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

// Reads a single-row result (kNoRows passes through).
template <class Reader>
auto ReadOne(const Result<Row>& row, Reader read) -> std::invoke_result_t<Reader, const Row&> {
  if (!row) return std::unexpected(row.error());
  return read(*row);
}

// Appends a row's JSON form written by `write` straight from its columns. A row `write` cannot
// write fails with the error `read` (the table's row reader) gives for it, so a list written as
// text fails as the list of records does.
template <class Writer, class Reader>
Status AppendRowJson(std::string& out, const Columns& row, Writer write, Reader read) {
  if (auto written = write(out, row); !written) {
    auto item = read(row);
    return item ? written : std::unexpected(item.error());
  }
  return {};
}

// A write whose changed-row count does not matter.
inline Status Done(const Result<int64_t>& changed) {
  if (!changed) return std::unexpected(changed.error());
  return {};
}

}  // namespace moxel::db
