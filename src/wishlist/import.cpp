/*
 * Fills an empty wishlist from a workbook by way of a Python child process. ImportFromXLSX takes
 * the process-wide lock and counts the rows; ReadAndInsert then checks the file, finds an
 * interpreter, writes the reader script to a temporary file, runs it and parses its whole output
 * before the first insert. Failures come back as a Status, with the number of rows already
 * inserted beside it.
 */
#include "wishlist/import.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "db/db.h"
#include "extbin/extbin.h"
#include "wishlist/title_key.h"

namespace moxel::wishlist {
namespace detail {

// Columns are taken by position, not by heading: the first row is used up as the header, and
// missing second or third columns become "". Rows without a title are dropped here. In cell(),
// ordinary text makes float() raise ValueError, which is ignored so that the text passes through;
// the attempt is there to turn blank cells, which pandas reads as NaN, into "".
const std::string_view kReaderScript = R"PY(import json
import math
import sys

import pandas as pd


def cell(value):
    if value is None:
        return ""
    try:
        if math.isnan(float(value)):
            return ""
    except (TypeError, ValueError, OverflowError):
        pass
    return str(value).strip()


def main():
    frame = pd.read_excel(sys.argv[1], sheet_name=0, header=0)
    rows = []
    for values in frame.itertuples(index=False, name=None):
        values = list(values)
        title = cell(values[0]) if len(values) > 0 else ""
        console = cell(values[1]) if len(values) > 1 else ""
        cronologia = cell(values[2]) if len(values) > 2 else ""
        if title:
            rows.append({"title": title, "console": console, "cronologia": cronologia})
    print(json.dumps(rows, ensure_ascii=False))


main()
)PY";

// Plain "python" may be Python 2, so the major version is asked for; the probe's code also runs
// there and prints "2". A probe that fails or times out just moves on to the next name. Each has
// its own limit, so with the default of 10 seconds the two can take 20.
Result<std::string> FindPython(const Context& ctx, std::chrono::milliseconds probe_timeout) {
  for (std::string_view name : {"python3", "python"}) {
    auto path = extbin::FindOnPath(name);
    if (!path) continue;
    ProcessOptions probe({*path, "-c", "import sys; print(sys.version_info[0])"}, 4096, 4096);
    auto ran = RunProcess(Context::WithTimeout(ctx, probe_timeout), probe);
    if (ran && ran->Succeeded() && TrimAscii(ran->out) == "3") return *path;
  }
  return Fail(kPythonNotFound, std::string(kPythonNotFoundText));
}

// Python's import error contains the first two texts; pandas reports a missing openpyxl with the
// third.
bool MissingModule(std::string_view text) {
  return text.find("ModuleNotFoundError") != std::string_view::npos ||
         text.find("No module named") != std::string_view::npos ||
         text.find("Missing optional dependency") != std::string_view::npos;
}

// A Python traceback ends with the exception itself, the part worth showing. The first trim
// matters: without it "…\nValueError: x\n" would give an empty line instead of "ValueError: x".
std::string LastLine(std::string_view text) {
  text = TrimAscii(text);
  const size_t nl = text.rfind('\n');
  if (nl != std::string_view::npos) text.remove_prefix(nl + 1);
  return std::string(TrimAscii(text));
}

// All or nothing: one bad row fails the whole output, so the caller never inserts part of it.
Result<std::vector<ReaderRow>> ParseReaderOutput(std::string_view out) {
  auto doc = ParseJson(out);
  if (!doc) return FailWrap(doc, "parse python output");
  if (!doc->is_array()) return Fail("parse python output: not a JSON array");
  std::vector<ReaderRow> rows;
  for (const Json& item : *doc) {
    if (!item.is_object()) return Fail("parse python output: a row is not an object");
    auto title = GetStringOr(item, "title", "");
    auto console = GetStringOr(item, "console", "");
    auto cronologia = GetStringOr(item, "cronologia", "");
    if (!title) return FailWrap(title, "parse python output");
    if (!console) return FailWrap(console, "parse python output");
    if (!cronologia) return FailWrap(cronologia, "parse python output");
    rows.push_back({std::move(*title), std::move(*console), std::move(*cronologia)});
  }
  return rows;
}

}  // namespace detail

namespace {

// 67108864 bytes; the shift is done in size_t, and the number appears in the error for a larger
// output.
constexpr size_t kMaxOutput = size_t{64} << 20;
constexpr size_t kMaxErrorTail = size_t{64} << 10;

std::mutex& ImportMutex() {
  static std::mutex mu;
  return mu;
}

// The reader script in the temporary folder: created exclusively with mode 0600, removed when
// the import ends, whatever the outcome.
class TempScript {
 public:
  // An empty path means that no file was created.
  ~TempScript() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Status Create() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wishlist-import-XXXXXX.py");
    // Replaces the X's in the string itself, which is why it cannot be const; 3 is the length of
    // the ".py" ending that must stay.
    const int fd = ::mkstemps(pattern.data(), 3);
    if (fd < 0) return Fail(ErrnoError("create temp script: " + pattern, errno));
    // Recorded before anything is written, so the destructor also removes a half-written file.
    path_ = pattern;
    const std::string_view script = detail::kReaderScript;
    size_t done = 0;
    while (done < script.size()) {
      const ssize_t n = ::write(fd, script.data() + done, script.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Kept aside because close() may change errno.
        const int err = errno;
        ::close(fd);
        return Fail(ErrnoError("write temp script: " + path_, err));
      }
      done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return Fail(ErrnoError("write temp script: " + path_, errno));
    return {};
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Status ReadAndInsert(const Context& ctx, db::DB& db, const std::filesystem::path& path,
                     const ImportOptions& options, int64_t& inserted) {
  struct stat st {};
  // A folder counts as not found; st is read only when stat() succeeded.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return Fail(WrapText(Error(kSpreadsheetNotFound, std::string(kSpreadsheetNotFoundText)),
                         std::string(kSpreadsheetNotFoundText) + ": " + path.string()));
  }
  auto python = detail::FindPython(ctx, options.probe_timeout);
  if (!python) return Fail(python.error());

  // Lives until the function returns, so the file is there for the whole run.
  TempScript script;
  if (auto made = script.Create(); !made) return made;

  ProcessOptions run({*python, script.path(), path.string()}, kMaxOutput, kMaxErrorTail);
  // The script prints characters outside ASCII as they are, so its output must be UTF-8 whatever
  // the locale.
  run.env_extra = {"PYTHONIOENCODING=utf-8"};
  auto ran = RunProcess(Context::WithTimeout(ctx, options.timeout), run);
  if (!ran || !ran->Succeeded()) {
    const std::string err_text = ran ? ran->err : std::string();
    const std::string last = detail::LastLine(err_text);
    // Asked before the general causes, as a missing package also ends in a plain failed exit.
    if (ran && detail::MissingModule(err_text)) {
      return Fail(WrapText(Error(kPythonPackagesMissing, std::string(kPythonPackagesMissingText)),
                           std::string(kPythonPackagesMissingText) + " (" + last + ")"));
    }
    // Takes the most telling cause first: not run at all, too much output, a signal, then the exit
    // status.
    Error cause = !ran ? ran.error()
                  : ran->out_overflow
                      ? Error("output larger than " + std::to_string(kMaxOutput) + " bytes")
                  : ran->signal != 0 ? Error("signal: " + std::to_string(ran->signal))
                                     : Error("exit status " + std::to_string(ran->exit_code));
    return Fail(WrapText(cause, "python xlsx read: " + cause.Text() + ": " + last));
  }

  auto rows = detail::ParseReaderOutput(ran->out);
  if (!rows) return Fail(rows.error());
  for (const detail::ReaderRow& row : *rows) {
    auto ok =
        db.InsertWishlistItem(row.title, row.console, row.cronologia, NormalizeTitle(row.title));
    if (!ok) {
      return Fail(WrapText(
          ok.error(), "insert wishlist item " + QuoteText(row.title) + ": " + ok.error().Text()));
    }
    // Counted after the insert succeeded: if the third of five rows fails, the caller gets 2 with
    // the error.
    ++inserted;
  }
  return {};
}

}  // namespace

ImportOutcome ImportFromXLSX(const Context& ctx, db::DB& db, const std::filesystem::path& path,
                             const ImportOptions& options) {
  // A second caller waits here, then finds the rows of the first and returns with 0 inserted and
  // no error.
  std::lock_guard lock(ImportMutex());
  auto count = db.WishlistCount();
  if (!count) return {.status = FailWrap(count, "wishlist count")};
  if (*count > 0) return {};
  ImportOutcome outcome;
  outcome.status = ReadAndInsert(ctx, db, path, options, outcome.inserted);
  return outcome;
}

}  // namespace moxel::wishlist
