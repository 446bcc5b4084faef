#include "base/time.h"

#include <fmt/format.h>

#include <charconv>

namespace moxel {
namespace {

using namespace std::chrono;

bool ReadNumber(std::string_view text, size_t pos, size_t len, int& out) {
  if (pos + len > text.size()) return false;
  for (size_t i = pos; i < pos + len; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return std::from_chars(text.data() + pos, text.data() + pos + len, out).ec == std::errc{};
}

std::string Format(Time t, char separator, std::string_view suffix) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     separator, hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     suffix);
}

}  // namespace

Time ZeroTime() { return sys_days{year{1} / January / 1}; }

Time Now() { return floor<seconds>(system_clock::now()); }

Result<Time> ParseDbTime(std::string_view text) {
  int y, mo, d, h, mi, s;
  bool shape = text.size() >= 19 && text[4] == '-' && text[7] == '-' &&
               (text[10] == ' ' || text[10] == 'T') && text[13] == ':' && text[16] == ':';
  if (!shape || !ReadNumber(text, 0, 4, y) || !ReadNumber(text, 5, 2, mo) ||
      !ReadNumber(text, 8, 2, d) || !ReadNumber(text, 11, 2, h) || !ReadNumber(text, 14, 2, mi) ||
      !ReadNumber(text, 17, 2, s)) {
    return Fail(fmt::format("parse time \"{}\"", text));
  }
  std::string_view rest = text.substr(19);
  if (!(rest.empty() || rest == "Z")) return Fail(fmt::format("parse time \"{}\"", text));
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return Fail(fmt::format("parse time \"{}\"", text));
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
}

std::string FormatDbTime(Time t) { return Format(t, ' ', ""); }

std::string FormatRfc3339(Time t) { return Format(t, 'T', "Z"); }

}  // namespace moxel
