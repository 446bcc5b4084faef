// Fills an empty wishlist from the user's spreadsheet (.xlsx). Reading the workbook is left to
// the system's Python 3 with pandas and openpyxl: a small reader script prints the rows as JSON,
// and they are inserted with their comparison keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/user_texts.h"

namespace moxel::db {
class DB;
}

namespace moxel::wishlist {

// The failures callers tell apart (IsKind, through any wrapping), with their texts.
inline constexpr ErrorKind kSpreadsheetNotFound{"spreadsheet not found"};
inline constexpr ErrorKind kPythonNotFound{"python not found"};
inline constexpr ErrorKind kPythonPackagesMissing{"python packages missing"};
inline constexpr ErrorKind kImportDisabled{"spreadsheet import disabled"};
inline constexpr ErrorKind kOutsideFolder{"spreadsheet outside folder"};
inline constexpr std::string_view kSpreadsheetNotFoundText = texts::kPlanilhaNaoEncontrada;
inline constexpr std::string_view kPythonNotFoundText = texts::kPythonNaoEncontrado;
inline constexpr std::string_view kPythonPackagesMissingText = texts::kFaltamPacotesPython;
inline constexpr std::string_view kImportDisabledText = texts::kImportacaoDesligada;
inline constexpr std::string_view kOutsideFolderText = texts::kPlanilhaForaDaPasta;

struct ImportOptions {
  // The whole read of the workbook; a hung interpreter must not hold the start or a request.
  std::chrono::milliseconds timeout = std::chrono::seconds(120);
  // Each "is this Python 3?" probe.
  std::chrono::milliseconds probe_timeout = std::chrono::seconds(10);
};

struct ImportOutcome {
  int64_t inserted = 0;
  // A failed insert keeps the rows inserted before it: `inserted` counts them.
  Status status = {};
};

// Imports the spreadsheet into the wishlist, only when the wishlist is empty (0 rows and no error
// otherwise, without looking at the file). One import runs at a time in the process, from the
// count to the last insert, so two requests cannot both fill an empty wishlist.
ImportOutcome ImportFromXLSX(const Context& ctx, db::DB& db, const std::filesystem::path& path,
                             const ImportOptions& options = {});

namespace detail {

// The first of "python3" and "python" on PATH that answers as Python 3; kPythonNotFound else.
Result<std::string> FindPython(const Context& ctx, std::chrono::milliseconds probe_timeout);
// Whether an interpreter's error text reports a missing package.
bool MissingModule(std::string_view text);
// The last line of a text, trimmed.
std::string LastLine(std::string_view text);
// One row the reader script prints.
struct ReaderRow {
  std::string title, console, cronologia;
};
// The reader script's output: a JSON array of {"title", "console", "cronologia"} (keys in any
// case, missing ones empty). Errors are "parse python output: …".
Result<std::vector<ReaderRow>> ParseReaderOutput(std::string_view out);
// The reader script the interpreter runs.
extern const std::string_view kReaderScript;

}  // namespace detail

}  // namespace moxel::wishlist
