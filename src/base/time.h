// Instants as stored by the database: UTC, one-second resolution.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace moxel {

using Time = std::chrono::sys_seconds;

// 0001-01-01T00:00:00Z, the value an absent time shows on the wire.
Time ZeroTime();
Time Now();

// Reads "YYYY-MM-DD HH:MM:SS" as UTC (a trailing "Z" or "T" separator is accepted).
Result<Time> ParseDbTime(std::string_view text);
// "YYYY-MM-DD HH:MM:SS" in UTC, the form the database writes.
std::string FormatDbTime(Time t);
// "2025-03-01T12:34:56Z".
std::string FormatRfc3339(Time t);
// FormatRfc3339 appended to `out`, without a text of its own.
void AppendRfc3339(std::string& out, Time t);
// AppendRfc3339 of ParseDbTime(text), failing as ParseDbTime does (nothing appended then), without
// going through the calendar for a stored time already in the usual shape.
Status AppendDbTimeAsRfc3339(std::string& out, std::string_view text);

// Reads RFC 3339 text ("2025-03-01T12:34:56.123456789-03:00"): "Z" or a ±hh:mm
// offset, up to 9 fraction digits; the instant in UTC.
Result<std::chrono::sys_time<std::chrono::nanoseconds>> ParseRfc3339(std::string_view text);
// "2025-03-01T12:34:56.678Z": UTC, the fraction cut (not rounded) to milliseconds.
std::string FormatRfc3339Millis(std::chrono::sys_time<std::chrono::nanoseconds> t);

// An elapsed time for log lines, in the largest fitting units with the fraction's trailing zeros
// dropped: "0s", "850ns", "1.5µs", "250ms", "1.5s", "1m30s", "2h0m5.25s", "-3s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace moxel
