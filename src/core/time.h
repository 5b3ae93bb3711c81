#pragma once
// Timestamps as the database and the page expect them.
// All functions are thread-safe.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with "+00:00" (never "Z"), whole seconds, and a fraction only
// when it is not zero, written with 3, 6 or 9 digits as needed.
std::string format_rfc3339_utc(SystemTime t);
std::string now_rfc3339();

// t − days × 86,400 s, or none when that instant lies outside the range the
// clock can represent (with a day of headroom, so formatting it is safe).
std::optional<SystemTime> days_before(SystemTime t, int64_t days);

// Parses RFC 3339 / ISO 8601 texts with "Z" or a numeric offset, an optional
// fraction of 1 to 9 digits, "T" or a blank between date and time. A date
// that is not on the calendar (February 30) gives none rather than a day of
// the next month.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// Days of a month of the proleptic Gregorian calendar; 0 for a month
// outside 1..12.
int days_in_month(int year, int month);

// Milliseconds since the Unix epoch.
int64_t unix_millis();
int64_t to_unix_millis(SystemTime t);

// Local time through the C library (honours TZ). The offset is the local
// offset from UTC at that instant, in seconds.
int local_utc_offset_seconds(SystemTime t);
// "YYYY-MM-DD" of the local calendar day of t.
std::string local_date(SystemTime t);
// "HH:MM:SS" of the local time of day of t (24-hour clock), with ".mmm"
// (milliseconds, cut, not rounded) when asked.
std::string local_time_of_day(SystemTime t, bool with_millis = false);
// The UTC instants at which the local day containing t starts and ends.
std::pair<SystemTime, SystemTime> local_day_bounds(SystemTime t);
// RFC 3339 in local time with its numeric offset ("+08:00").
std::string format_rfc3339_local(SystemTime t);

}  // namespace core
