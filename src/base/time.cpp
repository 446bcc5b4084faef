/*
 * Converts UTC instants to and from the database's text and RFC 3339, and writes elapsed times.
 * The readers check separators at fixed positions, take the digits through ReadNumber and let the
 * calendar refuse impossible dates; a failure carries the text that was given. AppendFormatted
 * writes instants, its separator and suffix choosing the form, while AppendDbTimeAsRfc3339 copies
 * stored digits directly unless the second is 60. It shares ReadDbTime with ParseDbTime, so the
 * two accept the same input.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <cstring>

namespace moxel {
namespace {

using namespace std::chrono;

// `len` (at most 9) decimal digits at `pos`, and nothing else.
bool ReadNumber(std::string_view text, size_t pos, size_t len, int& out) {
  // The range is checked before a byte is read, and `out` changes only once every digit has
  // passed. Signs are refused too, so results are never negative and callers may cast them to
  // unsigned.
  if (pos + len > text.size()) return false;
  int value = 0;
  for (size_t i = pos; i < pos + len; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

void AppendFormatted(std::string& out, Time t, char separator, std::string_view suffix) {
  // Rounding down, not toward zero, keeps t - day from being negative before 1970: one second
  // before the epoch is the previous day at 23:59:59.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  const int y = static_cast<int>(ymd.year());
  // Digit by digit for the four-digit years every stored time has: list replies format two
  // times a row, and the general formatter costs more than the rest of the row.
  if (y >= 0 && y <= 9999) {
    char text[] = "0000-00-00T00:00:00";
    text[10] = separator;
    // Fills from the last digit backwards, so a short value gets leading zeros: 7 at width 2
    // writes '7', then '0' before it.
    auto put = [&text](size_t at, unsigned value, int width) {
      for (int i = width - 1; i >= 0; --i, value /= 10)
        text[at + i] = static_cast<char>('0' + value % 10);
    };
    put(0, static_cast<unsigned>(y), 4);
    put(5, static_cast<unsigned>(ymd.month()), 2);
    put(8, static_cast<unsigned>(ymd.day()), 2);
    put(11, static_cast<unsigned>(hms.hours().count()), 2);
    put(14, static_cast<unsigned>(hms.minutes().count()), 2);
    put(17, static_cast<unsigned>(hms.seconds().count()), 2);
    // The array's closing NUL is not part of the text.
    out.append(text, sizeof text - 1);
    out += suffix;
    return;
  }
  out +=
      fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}{}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), separator,
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count(), suffix);
}

std::string Format(Time t, char separator, std::string_view suffix) {
  std::string out;
  AppendFormatted(out, t, separator, suffix);
  return out;
}

}  // namespace

Time ZeroTime() { return sys_days{year{1} / January / 1}; }

Time Now() { return floor<seconds>(system_clock::now()); }

namespace {

// The fields of a stored time, checked as ParseDbTime checks them; false when it would fail.
bool ReadDbTime(std::string_view text, year_month_day& ymd, int& h, int& mi, int& s) {
  int y, mo, d;
  // The length is tested first, so the fixed positions after it can be read.
  bool shape = text.size() >= 19 && text[4] == '-' && text[7] == '-' &&
               (text[10] == ' ' || text[10] == 'T') && text[13] == ':' && text[16] == ':';
  if (!shape || !ReadNumber(text, 0, 4, y) || !ReadNumber(text, 5, 2, mo) ||
      !ReadNumber(text, 8, 2, d) || !ReadNumber(text, 11, 2, h) || !ReadNumber(text, 14, 2, mi) ||
      !ReadNumber(text, 17, 2, s)) {
    return false;
  }
  std::string_view rest = text.substr(19);
  if (!(rest.empty() || rest == "Z")) return false;
  ymd = year_month_day{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A second of 60 is accepted in any minute, not just at the end of a day; callers must expect
  // it.
  return ymd.ok() && h <= 23 && mi <= 59 && s <= 60;
}

}  // namespace

Result<Time> ParseDbTime(std::string_view text) {
  year_month_day ymd;
  int h, mi, s;
  if (!ReadDbTime(text, ymd, h, mi, s)) return Fail(fmt::format("parse time \"{}\"", text));
  // Plain addition carries a second of 60 onward: 2024-12-31 23:59:60 becomes 2025-01-01 00:00:00.
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
}

Status AppendDbTimeAsRfc3339(std::string& out, std::string_view text) {
  year_month_day ymd;
  int h, mi, s;
  if (!ReadDbTime(text, ymd, h, mi, s)) return Fail(fmt::format("parse time \"{}\"", text));
  if (s == 60) {
    // A leap second reads as the next minute's first: the calendar works that out.
    AppendRfc3339(out, sys_days{ymd} + hours{h} + minutes{mi} + seconds{s});
    return {};
  }
  // The stored digits are the digits the formatter would write: four-digit year, two-digit rest.
  char form[] = "0000-00-00T00:00:00Z";
  // Date and clock are copied around position 10, so the form's 'T' stands there even when the
  // stored text has a space.
  std::memcpy(form, text.data(), 10);
  std::memcpy(form + 11, text.data() + 11, 8);
  out.append(form, sizeof form - 1);
  return {};
}

std::string FormatDbTime(Time t) { return Format(t, ' ', ""); }

std::string FormatRfc3339(Time t) { return Format(t, 'T', "Z"); }

void AppendRfc3339(std::string& out, Time t) { AppendFormatted(out, t, 'T', "Z"); }

Result<sys_time<nanoseconds>> ParseRfc3339(std::string_view text) {
  auto bad = [&] { return Fail(fmt::format("parse time \"{}\"", text)); };
  int y, mo, d, h, mi, s;
  // Nineteen bytes of date and clock plus at least one of zone, which makes text[19] readable
  // below.
  bool shape = text.size() >= 20 && text[4] == '-' && text[7] == '-' &&
               (text[10] == 'T' || text[10] == 't') && text[13] == ':' && text[16] == ':';
  if (!shape || !ReadNumber(text, 0, 4, y) || !ReadNumber(text, 5, 2, mo) ||
      !ReadNumber(text, 8, 2, d) || !ReadNumber(text, 11, 2, h) || !ReadNumber(text, 14, 2, mi) ||
      !ReadNumber(text, 17, 2, s)) {
    return bad();
  }
  size_t pos = 19;
  nanoseconds fraction{0};
  if (text[pos] == '.') {
    size_t start = ++pos;
    int64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // A tenth digit is refused before it is added, so `value` stays below one second in
      // nanoseconds.
      if (pos - start == 9) return bad();
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start) return bad();
    // Scales the digits up to nine places: ".5" reads as 5 and becomes 500000000.
    for (size_t n = pos - start; n < 9; ++n) value *= 10;
    fraction = nanoseconds{value};
  }
  std::string_view zone = text.substr(pos);
  minutes offset{0};
  // UTC needs no work, as `offset` is already zero.
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    if (!ReadNumber(zone, 1, 2, oh) || !ReadNumber(zone, 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = hours{oh} + minutes{om};
    if (zone[0] == '-') offset = -offset;
  } else {
    return bad();
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return bad();
  // The offset is local time minus UTC, so it is subtracted: 09:34:56-03:00 gives 12:34:56. The
  // sum stays in whole seconds until the range check has passed, because the nanosecond count
  // could overflow.
  const sys_seconds whole = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} - offset;
  // Nanoseconds since 1970 in 64 bits reach only the years 1678 to 2261; a year outside them
  // (a sender may write any four digits) fails instead of overflowing.
  constexpr seconds kReach = duration_cast<seconds>(nanoseconds::max()) - seconds{1};
  // `kReach` is 9223372035, one second short of the limit, which leaves room to add a fraction of
  // up to 999999999 nanoseconds.
  if (whole.time_since_epoch() > kReach || whole.time_since_epoch() < -kReach) return bad();
  return sys_time<nanoseconds>(whole) + fraction;
}

std::string FormatRfc3339Millis(sys_time<nanoseconds> t) {
  // Rounds toward the past, so `ms - secs` is 0 to 999 before 1970 too. One nanosecond before the
  // epoch gives second -1 and ".999".
  auto ms = floor<milliseconds>(t);
  auto secs = floor<seconds>(ms);
  return Format(secs, 'T', fmt::format(".{:03}Z", (ms - secs).count()));
}

namespace {

// `v` / 10^digits with its fraction, trailing zeros (and a bare point) left out.
std::string WithFraction(uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::string frac = std::to_string(v % scale);
  // The remainder has lost its leading zeros, and they matter: 1050 with three digits leaves "50",
  // padded to "050" and trimmed to "05", for "1.05".
  frac.insert(0, static_cast<size_t>(digits) - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(nanoseconds d) {
  if (d == nanoseconds::zero()) return "0s";
  // The magnitude as unsigned, so the most negative value has one too.
  const bool negative = d < nanoseconds::zero();
  const uint64_t u =
      negative ? uint64_t{0} - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
  std::string out;
  if (u < 1'000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    out = WithFraction(u, 3) + "µs";
  } else if (u < 1'000'000'000) {
    out = WithFraction(u, 6) + "ms";
  } else {
    const uint64_t total_seconds = u / 1'000'000'000;
    // The seconds are what remains after whole minutes. For 7205.25 seconds that is "5.25s"; the
    // 120 minutes then put "0m" and "2h" in front. Once a minute is reached, the smaller units are
    // written even when zero.
    out = WithFraction(u % 60'000'000'000, 9) + "s";
    if (total_seconds >= 60) {
      const uint64_t minutes = total_seconds / 60;
      out = std::to_string(minutes % 60) + "m" + out;
      if (minutes >= 60) out = std::to_string(minutes / 60) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace moxel
