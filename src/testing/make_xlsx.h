// Spreadsheet fixtures: real workbooks written through Debian's Python with openpyxl, and fake
// Python interpreters for the import's failure paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace moxel::testing {

// An empty cell, a text or a number.
using XlsxCell = std::variant<std::monostate, std::string, double, int64_t>;

// Writes the rows into the first worksheet of a new workbook, with /usr/bin/python3 and openpyxl.
Status MakeXlsx(const std::filesystem::path& path, const std::vector<std::vector<XlsxCell>>& rows);

// Writes an executable fake interpreter `dir`/`name`: it answers the "which major version?"
// probe (`-c …`) with `probe_answer` (an empty text: it fails the probe), and runs `body` (shell)
// for anything else, with the script path in $1 and the spreadsheet in $2.
std::filesystem::path FakePython(const std::filesystem::path& dir, const std::string& name,
                                 std::string_view probe_answer, std::string_view body);

}  // namespace moxel::testing
