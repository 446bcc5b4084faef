/*
 * Hands table rows as JSON to a short Python script that writes the workbook, and writes shell
 * scripts that pose as a Python interpreter.
 */
#include "testing/make_xlsx.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/process.h"
#include "testing/script_extractor.h"

namespace moxel::testing {

Status MakeXlsx(const std::filesystem::path& path, const std::vector<std::vector<XlsxCell>>& rows) {
  Json doc = Json::array();
  for (const auto& row : rows) {
    Json cells = Json::array();
    for (const XlsxCell& cell : row) {
      std::visit(
          [&](const auto& v) {
            // JSON null reaches Python as None, which openpyxl leaves as an empty cell. The other
            // types keep their kind, so the text "1" doesn't turn into the number 1.
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
              cells.push_back(nullptr);
            } else {
              cells.push_back(v);
            }
          },
          cell);
    }
    doc.push_back(std::move(cells));
  }
  ProcessOptions options({"/usr/bin/python3", "-c",
                          "import json, sys, openpyxl\n"
                          "book = openpyxl.Workbook()\n"
                          "sheet = book.active\n"
                          "for row in json.load(sys.stdin):\n"
                          "    sheet.append(row)\n"
                          "book.save(sys.argv[1])\n",
                          path.string()},
                         4096, 16384);
  // Cell data goes through standard input and the path through an argument, so neither needs
  // quoting inside the script text.
  options.stdin_data = DumpJson(doc);
  auto ran = RunProcess(Context::Background(), options);
  // Two separate failures: Python couldn't be run at all, or it ran and failed, in which case its
  // standard error tells why.
  if (!ran) return Fail(ran.error());
  if (!ran->Succeeded()) return Fail("make xlsx: " + ran->err);
  return {};
}

std::filesystem::path FakePython(const std::filesystem::path& dir, const std::string& name,
                                 std::string_view probe_answer, std::string_view body) {
  const std::filesystem::path path = dir / name;
  const std::string probe =
      probe_answer.empty() ? std::string("exit 1") : fmt::format("echo '{}'; exit 0", probe_answer);
  // With the answer "3", a call with -c prints 3 and exits 0 before reaching the body. With an
  // empty answer it exits 1 there.
  WriteShellScript(path, fmt::format("if [ \"$1\" = \"-c\" ]; then {}; fi\n{}\n", probe, body));
  return path;
}

}  // namespace moxel::testing
