// Shared shapes of the row operations: reading a whole result through one
// table's row reader, and turning a write's changed-row count into a status.
#pragma once

#include <vector>

#include "db/sqlite.h"

namespace moxel::db {

// Reads every row with `read`. The first row that fails fails the whole list:
// a partial list would silently hide rows.
template <class Reader>
auto ReadAll(const Result<Rows>& rows, Reader read)
    -> Result<std::vector<typename std::invoke_result_t<Reader, const Row&>::value_type>> {
  using T = typename std::invoke_result_t<Reader, const Row&>::value_type;
  if (!rows) return std::unexpected(rows.error());
  std::vector<T> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    auto item = read(row);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// Reads a single-row result (kNoRows passes through).
template <class Reader>
auto ReadOne(const Result<Row>& row, Reader read) -> std::invoke_result_t<Reader, const Row&> {
  if (!row) return std::unexpected(row.error());
  return read(*row);
}

// A write whose changed-row count does not matter.
inline Status Done(const Result<int64_t>& changed) {
  if (!changed) return std::unexpected(changed.error());
  return {};
}

}  // namespace moxel::db
