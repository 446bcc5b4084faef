/*
 * Answers one HTTP request from an open file descriptor, choosing between an error, a bare 304 or
 * 412, the whole file, one range or several. ServeContent takes the size once, then tests the date
 * conditions, then the type, then the ranges, and each stage can end the reply early. Headers are
 * complete before WriteHeader, and body bytes follow it, so a failure while copying can only cut
 * the body short. Reads use pread with explicit offsets, so the descriptor's own position is
 * neither used nor moved. The date helpers feed both the headers sent and the conditions tested.
 */
#include "api/file_server.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "api/media_types.h"
#include "base/random.h"
#include "base/text.h"

namespace moxel::api {

namespace {

using Clock = std::chrono::system_clock;

// Read and write in pieces of this size: the file is never held whole.
constexpr size_t kBlock = 256 * 1024;

// Indexed by tm_wday, which counts from Sunday as 0, so the order matters. Fixed English names
// keep the output independent of the process locale.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A resolved range, already clipped to the file. ContentRange needs a length of at least 1 because
// its end is inclusive: start 0 and length 10 in 300000 bytes gives "bytes 0-9/300000".
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  std::string ContentRange(int64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

enum class RangeParse { kNone, kInvalid, kNoOverlap, kOk };

// Plain decimal digits only; -1 stands for empty, signed or otherwise malformed text. The limit of
// 18 digits keeps the largest value, 10^18 - 1, inside int64_t, so the multiplication cannot
// overflow.
int64_t ParseCount(std::string_view text) {
  if (text.empty() || text.size() > 18) return -1;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// "bytes=a-b, c-, -n" against a file of `size` bytes. Ranges starting past the end are dropped.
RangeParse ParseRanges(std::string_view header, int64_t size, std::vector<ByteRange>& out) {
  if (header.empty()) return RangeParse::kNone;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeParse::kInvalid;
  header.remove_prefix(kPrefix.size());
  bool overlap_missing = false;
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string_view spec = TrimAscii(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    // Stray commas are tolerated: "0-9,,20-29" yields two ranges.
    if (spec.empty()) continue;
    const size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeParse::kInvalid;
    const std::string_view first = TrimAscii(spec.substr(0, dash));
    const std::string_view last = TrimAscii(spec.substr(dash + 1));
    ByteRange range;
    if (first.empty()) {
      // The last N bytes.
      int64_t n = ParseCount(last);
      if (n < 0) return RangeParse::kInvalid;
      // "-0" is well formed but selects nothing, so it counts as a miss, not as a syntax error.
      if (n == 0) {
        overlap_missing = true;
        continue;
      }
      // Asking for a longer tail than exists means the whole file. For 300000 bytes, "-100" gives
      // start 299900 and length 100.
      if (n > size) n = size;
      range.start = size - n;
      range.length = n;
    } else {
      const int64_t start = ParseCount(first);
      if (start < 0) return RangeParse::kInvalid;
      if (start >= size) {
        overlap_missing = true;
        continue;
      }
      range.start = start;
      if (last.empty()) {
        range.length = size - start;
      } else {
        int64_t end = ParseCount(last);
        if (end < 0 || start > end) return RangeParse::kInvalid;
        // The end is inclusive and is clipped to the last byte: "10-999999" of 300000 bytes
        // becomes 10 to 299999, a length of 299990.
        if (end >= size) end = size - 1;
        range.length = end - start + 1;
      }
    }
    // On an empty file a suffix such as "-5" is clamped to length 0, and an empty range must not
    // reach ContentRange.
    if (range.length > 0) out.push_back(range);
  }
  // One usable range is enough for kOk, even when others were dropped for missing the file.
  if (out.empty()) return overlap_missing ? RangeParse::kNoOverlap : RangeParse::kInvalid;
  return RangeParse::kOk;
}

// HTTP dates carry no fraction. Without this floor, a file changed at 10.7 s would look newer than
// the date of 10 s it was itself served with.
Clock::time_point Seconds(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

// The epoch doubles as "time unknown", which is what FileModTime returns on failure. Such a file
// gets no Last-Modified, and the date conditions are ignored.
bool IsZeroTime(Clock::time_point t) { return t <= Clock::time_point{}; }

enum class Condition { kNone, kTrue, kFalse };

// If-Unmodified-Since, at one-second precision.
Condition UnmodifiedSince(const Request& r, Clock::time_point mtime) {
  const std::string value = r.headers.Get("If-Unmodified-Since");
  if (value.empty() || IsZeroTime(mtime)) return Condition::kNone;
  const auto when = ParseHttpDate(value);
  if (!when) return Condition::kNone;
  return Seconds(mtime) <= *when ? Condition::kTrue : Condition::kFalse;
}

// kFalse means the client's copy is still current. An unreadable date gives kNone, so the file is
// sent as if the header were absent.
Condition ModifiedSince(const Request& r, Clock::time_point mtime) {
  if (r.method != "GET" && r.method != "HEAD") return Condition::kNone;
  const std::string value = r.headers.Get("If-Modified-Since");
  if (value.empty() || IsZeroTime(mtime)) return Condition::kNone;
  const auto when = ParseHttpDate(value);
  if (!when) return Condition::kNone;
  return Seconds(mtime) <= *when ? Condition::kFalse : Condition::kTrue;
}

// If-Range: there is no entity tag here, so only a date equal to the file's time keeps the range.
bool RangeStillValid(const Request& r, Clock::time_point mtime) {
  const std::string value = r.headers.Get("If-Range");
  if (value.empty()) return true;
  const auto when = ParseHttpDate(value);
  return when && !IsZeroTime(mtime) && Seconds(mtime) == *when;
}

// Copies `length` bytes from `offset`; false when reading or the peer fails.
bool Copy(ResponseWriter& w, int fd, int64_t offset, int64_t length, std::string& block) {
  while (length > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(length, kBlock));
    const ssize_t got = ::pread(fd, block.data(), want, offset);
    // An interrupted read moved nothing, so the same offset is tried again.
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before the promised length, for example after being truncated.
    // Stopping here avoids looping forever.
    if (got <= 0) return false;
    if (!w.Write(std::string_view(block.data(), static_cast<size_t>(got)))) return false;
    offset += got;
    length -= got;
  }
  return true;
}

// The caller's type wins, then the name, and the content is read only when both give nothing. Just
// the bytes actually read are passed on, so the zero padding of a short file is not taken for
// data.
std::string TypeOf(int fd, std::string_view name, std::string_view type) {
  if (!type.empty()) return std::string(type);
  if (auto by_name = MediaTypeByName(name)) return *by_name;
  std::array<char, 16> head{};
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  if (got > 0) {
    if (auto image = ImageTypeOf(std::string_view(head.data(), static_cast<size_t>(got)))) {
      return *image;
    }
  }
  return "application/octet-stream";
}

}  // namespace

std::string FormatHttpDate(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<Clock::time_point> ParseHttpDate(std::string_view text) {
  const std::string value(TrimAscii(text));
  // IMF-fixdate, RFC 850, asctime. Names are matched by strptime in the C locale's spelling.
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  for (const char* form : kForms) {
    // Cleared for each form, because a failed strptime may leave some fields filled in.
    std::tm tm{};
    const char* end = ::strptime(value.c_str(), form, &tm);
    // The whole text must match, so a valid date followed by anything else is refused.
    if (end == nullptr || *end != '\0') continue;
    const std::time_t secs = ::timegm(&tm);
    // timegm reports failure as -1, so the one valid second before the epoch is refused as well.
    if (secs == static_cast<std::time_t>(-1)) continue;
    return Clock::from_time_t(secs);
  }
  return std::nullopt;
}

void ServeContent(const Request& r, ResponseWriter& w, int fd, std::string_view name,
                  Clock::time_point mtime, std::string_view type) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
    (void)w.Write("500 Internal Server Error\n");
    return;
  }
  // Ranges, Content-Range and Content-Length all rest on this single reading, so they agree with
  // each other even if the file changes during the reply.
  const int64_t size = st.st_size;
  // Set before the conditions are tested so that 304, 412 and 416 replies carry it too.
  if (!IsZeroTime(mtime)) w.SetHeader("Last-Modified", FormatHttpDate(mtime));

  if (UnmodifiedSince(r, mtime) == Condition::kFalse) {
    w.WriteHeader(412);
    return;
  }
  if (ModifiedSince(r, mtime) == Condition::kFalse) {
    w.Header().Del("Content-Type");
    w.Header().Del("Content-Length");
    w.WriteHeader(304);
    return;
  }

  // Worked out after the conditions, so a 304 or 412 reads no file content.
  const std::string content_type = TypeOf(fd, name, type);
  w.SetHeader("Accept-Ranges", "bytes");

  std::vector<ByteRange> ranges;
  std::string range_header = r.headers.Get("Range");
  // A failed If-Range is not an error: clearing the header makes ParseRanges return kNone, and the
  // whole file goes out with 200.
  if (!RangeStillValid(r, mtime)) range_header.clear();
  switch (ParseRanges(range_header, size, ranges)) {
    case RangeParse::kInvalid:
    case RangeParse::kNoOverlap:
      if (!range_header.empty()) {
        w.SetHeader("Content-Range", fmt::format("bytes */{}", size));
        w.SetHeader("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(416);
        (void)w.Write("invalid range: failed to overlap\n");
        return;
      }
      break;
    case RangeParse::kNone:
    case RangeParse::kOk:
      break;
  }
  // Ranges asking for more than the file are answered with the whole file.
  int64_t asked = 0;
  for (const ByteRange& range : ranges) asked += range.length;
  // With 100 bytes, "bytes=0-,0-0" asks for 101 and falls back to a plain 200, which stops
  // overlapping ranges from multiplying the output.
  if (asked > size) ranges.clear();

  std::string block(kBlock, '\0');
  const bool head = r.method == "HEAD";
  if (ranges.empty()) {
    w.SetHeader("Content-Type", content_type);
    w.SetHeader("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    if (!head) (void)Copy(w, fd, 0, size, block);
    return;
  }
  if (ranges.size() == 1) {
    w.SetHeader("Content-Type", content_type);
    w.SetHeader("Content-Range", ranges[0].ContentRange(size));
    w.SetHeader("Content-Length", std::to_string(ranges[0].length));
    w.WriteHeader(206);
    if (!head) (void)Copy(w, fd, ranges[0].start, ranges[0].length, block);
    return;
  }
  // Several ranges: each part's header is known before any byte goes out, so the length is too.
  const std::string boundary = RandomHex(16);
  std::vector<std::string> part_heads;
  int64_t total = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    part_heads.push_back(fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: {}\r\n\r\n",
                                     i == 0 ? "" : "\r\n", boundary, content_type,
                                     ranges[i].ContentRange(size)));
    // Counts the same strings that are sent below. The CRLF before each later boundary belongs to
    // the part head, so changing a separator changes the total with it.
    total += static_cast<int64_t>(part_heads.back().size()) + ranges[i].length;
  }
  const std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
  total += static_cast<int64_t>(tail.size());
  w.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.SetHeader("Content-Length", std::to_string(total));
  w.WriteHeader(206);
  if (head) return;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (!w.Write(part_heads[i])) return;
    if (!Copy(w, fd, ranges[i].start, ranges[i].length, block)) return;
  }
  (void)w.Write(tail);
}

void ServeArt(const Request& r, ResponseWriter& w, int fd, std::string_view name) {
  // Both headers must be in place before ServeContent, which writes the status line itself.
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("Content-Security-Policy", "default-src 'none'; sandbox");
  ServeContent(r, w, fd, name, FileModTime(fd));
}

std::chrono::system_clock::time_point FileModTime(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace moxel::api
