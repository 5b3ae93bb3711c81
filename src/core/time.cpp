/*
 * Converts clock times to text and back, and finds day boundaries and cutoffs. The formatters
 * first split a time into whole seconds and a non-negative rest in nanoseconds, then break the
 * seconds down with gmtime_r or localtime_r. The local functions follow the process's time zone
 * with the offset in force at the given moment, not now. parse_rfc3339 goes the other way without
 * using the local zone, and answers none for text that is malformed or outside the clock's range.
 */
#include "core/time.h"

#include <cstdio>
#include <ctime>

namespace core {

namespace {

// Writes the shortest of three, six or nine digits that loses nothing: 500'000'000 gives ".500",
// 1'500'000 gives ".001500", and zero gives no point at all.
std::string fraction_digits(int64_t nanos) {
  if (nanos == 0) return "";
  char buf[24];
  if (nanos % 1'000'000 == 0) {
    std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1'000'000));
  } else if (nanos % 1'000 == 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1'000));
  } else {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
  }
  return buf;
}

std::string format_with_offset(const std::tm& tm, int64_t nanos, int offset_seconds) {
  char date[64];
  std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  char off[32];
  // The sign is written apart from the hours, since an offset of -1800 has zero hours and would
  // lose it: this way it gives "-00:30".
  int a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  std::snprintf(off, sizeof off, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', a / 3600,
                (a % 3600) / 60);
  return std::string(date) + fraction_digits(nanos) + off;
}

void split(SystemTime t, std::time_t& secs, int64_t& nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1'000'000'000;
  int64_t r = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 can leave a negative rest. One
  // nanosecond before 1970 gives 0 and -1, corrected here to second -1 and 999'999'999.
  if (r < 0) {
    r += 1'000'000'000;
    s -= 1;
  }
  secs = static_cast<std::time_t>(s);
  nanos = r;
}

}  // namespace

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Guards the table index; the 0 makes every day of an invalid month too large.
  if (month < 1 || month > 12) return 0;
  // By this rule 2000 is a leap year and 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::string format_rfc3339_utc(SystemTime t) {
  std::time_t secs;
  int64_t nanos;
  split(t, secs, nanos);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return format_with_offset(tm, nanos, 0);
}

std::string now_rfc3339() { return format_rfc3339_utc(std::chrono::system_clock::now()); }

std::optional<SystemTime> days_before(SystemTime t, int64_t days) {
  using namespace std::chrono;
  // 128 bits because days comes from the caller: in 64 bits the product would overflow from
  // 106'752 days on.
  constexpr __int128 kDayNs = static_cast<__int128>(86'400) * 1'000'000'000;
  const __int128 t_ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  const __int128 cutoff = t_ns - static_cast<__int128>(days) * kDayNs;
  const __int128 lo = duration_cast<nanoseconds>(SystemTime::min().time_since_epoch()).count();
  const __int128 hi = duration_cast<nanoseconds>(SystemTime::max().time_since_epoch()).count();
  // Leaves a day free at both ends of the clock's range, and makes the narrowing to int64_t below
  // lossless.
  if (cutoff < lo + kDayNs || cutoff > hi - kDayNs) return std::nullopt;
  return SystemTime(duration_cast<SystemTime::duration>(nanoseconds(static_cast<int64_t>(cutoff))));
}

std::string format_rfc3339_local(SystemTime t) {
  std::time_t secs;
  int64_t nanos;
  split(t, secs, nanos);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return format_with_offset(tm, nanos, static_cast<int>(tm.tm_gmtoff));
}

int64_t to_unix_millis(SystemTime t) {
  // Truncates toward zero, unlike split: one nanosecond before 1970 gives 0, not -1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t unix_millis() { return to_unix_millis(std::chrono::system_clock::now()); }

int local_utc_offset_seconds(SystemTime t) {
  std::time_t secs;
  int64_t nanos;
  split(t, secs, nanos);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return static_cast<int>(tm.tm_gmtoff);
}

std::string local_date(SystemTime t) {
  std::time_t secs;
  int64_t nanos;
  split(t, secs, nanos);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

std::string local_time_of_day(SystemTime t, bool with_millis) {
  std::time_t secs;
  int64_t nanos;
  split(t, secs, nanos);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  if (with_millis) {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(nanos / 1'000'000));
  } else {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return buf;
}

std::pair<SystemTime, SystemTime> local_day_bounds(SystemTime t) {
  std::time_t secs;
  int64_t nanos;
  split(t, secs, nanos);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::tm start = tm;
  start.tm_hour = 0;
  start.tm_min = 0;
  start.tm_sec = 0;
  // Lets mktime work out whether summer time holds at midnight, which may differ from what holds
  // at t.
  start.tm_isdst = -1;
  std::tm end = start;
  // mktime normalizes the overflow, so January 32 becomes February 1. Going by the calendar
  // instead of adding 86'400 seconds stays right on days of 23 or 25 hours.
  end.tm_mday += 1;
  end.tm_isdst = -1;
  return {std::chrono::system_clock::from_time_t(std::mktime(&start)),
          std::chrono::system_clock::from_time_t(std::mktime(&end))};
}

std::optional<SystemTime> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DD[T ]HH:MM:SS[.fff...](Z|+HH:MM|-HH:MM)
  auto digits = [&](size_t pos, size_t n, int& out) {
    // Checked before any read, so callers may pass positions past the end; `out` is written only
    // on success.
    if (pos + n > text.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    return true;
  };
  int Y, M, D, h, m, s;
  // The order matters: the length test must precede the direct indexing, which reaches up to
  // text[16].
  if (!digits(0, 4, Y) || text.size() < 19 || text[4] != '-' || !digits(5, 2, M) ||
      text[7] != '-' || !digits(8, 2, D) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      !digits(11, 2, h) || text[13] != ':' || !digits(14, 2, m) || text[16] != ':' ||
      !digits(17, 2, s))
    return std::nullopt;
  // Second 60 is allowed for leap seconds; timegm carries it over, so 23:59:60 becomes 00:00:00 of
  // the next day.
  if (M < 1 || M > 12 || D < 1 || D > days_in_month(Y, M) || h > 23 || m > 59 || s > 60) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    // The value of the first digit in nanoseconds: ".5" gives 500'000'000. After nine digits scale
    // is 0, so a longer run cannot overflow nanos before the length check below refuses it.
    int64_t scale = 100'000'000;
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start || pos - start > 9) return std::nullopt;
  }
  int offset = 0;
  // The zone is required; a time without "Z" or an offset is refused.
  if (pos >= text.size()) return std::nullopt;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // Must be computed before pos moves on, as it reads the sign at text[pos].
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the zone, not even a blank.
  if (pos != text.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, so the offset is taken away: 12:00 at +02:00 is 12:00 less
  // 7200 seconds, 10:00 UTC.
  std::time_t secs = timegm(&tm) - offset;
  // The clock counts nanoseconds in 64 bits: years far from 1970 do not fit.
  constexpr auto kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count() - 1;
  // Tested on whole seconds before from_time_t, where the conversion to nanoseconds would
  // overflow. The second held back in kLimit leaves room for the fraction added below.
  if (secs >= kLimit || secs <= -kLimit) return std::nullopt;
  return std::chrono::system_clock::from_time_t(secs) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::nanoseconds(nanos));
}

}  // namespace core
