/*
 * Turns a task's type and schedule text into the time of its next run, as UTC text, or into
 * nothing when the schedule gives no usable time. A "once" schedule names an instant, an
 * "interval" is a number with an optional unit letter, and "cron" recognises a few English
 * phrases. Recurring schedules are counted from the given time by after(), except a daily clock
 * time, which daily_at() looks up day by day through local_instant(). No state is kept between
 * calls, but local times follow the time zone of the process.
 */
#include "database/next_run.h"

#include <chrono>
#include <ctime>
#include <limits>

#include "core/text.h"

namespace database {

namespace {

using core::SystemTime;
using std::chrono::nanoseconds;

constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;
// A fixed 24 hours, not a calendar day: an interval of "1d" across a clock change lands at another
// local hour.
constexpr int64_t kDay = 86400;

// A field of digits only, exactly n long.
bool fixed_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  // Written only once all digits have passed, so a failed call leaves the caller's value as it
  // was.
  out = v;
  return true;
}

// An optional "+" and digits, fitting 32 bits.
std::optional<uint32_t> unsigned_number(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so v stays small enough that the next multiplication cannot
    // overflow 64 bits.
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// The range is checked in whole seconds before the conversion, which would overflow otherwise.
// With a 64-bit nanosecond clock the limit is 9223372036 seconds, in the year 2262, so a date in
// the year 9999 gives nothing.
std::optional<SystemTime> from_seconds(__int128 secs) {
  constexpr __int128 kMax = std::numeric_limits<SystemTime::rep>::max() / 1'000'000'000;
  if (secs >= kMax || secs <= -kMax) return std::nullopt;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(static_cast<int64_t>(secs))));
}

// The instant at which the local clock shows this date and time: the earlier
// one when it shows it twice, none when it skips it.
std::optional<SystemTime> local_instant(int year, int month, int day, int hour, int minute, int second) {
  std::optional<std::time_t> best;
  // Both readings of the clock are tried. When 02:30 comes twice in autumn, both survive the check
  // below and the summer-time one, an hour earlier, wins; when spring skips 02:30, neither
  // survives.
  for (int dst : {0, 1}) {
    // Filled afresh on each pass, because mktime rewrites the fields it is given.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = dst;
    const std::time_t t = std::mktime(&tm);
    std::tm back{};
    // mktime moves a time it cannot find to a neighbour, so check what the
    // clock really shows at the answer.
    if (!localtime_r(&t, &back)) continue;
    if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day || back.tm_hour != hour ||
        back.tm_min != minute || back.tm_sec != second)
      continue;
    if (!best || t < *best) best = t;
  }
  if (!best) return std::nullopt;
  return from_seconds(*best);
}

// "%Y-%m-%d %H:%M:%S" or, without seconds, "%Y-%m-%d %H:%M", zero-padded,
// nothing around it, on the calendar.
std::optional<SystemTime> local_date_time(std::string_view s) {
  int y, mo, d, h, mi, sec = 0;
  // The two lengths are those of the forms without and with seconds; they also keep the fixed
  // positions read below inside the text.
  if (s.size() != 16 && s.size() != 19) return std::nullopt;
  if (!fixed_digits(s, 0, 4, y) || s[4] != '-' || !fixed_digits(s, 5, 2, mo) || s[7] != '-' ||
      !fixed_digits(s, 8, 2, d) || s[10] != ' ' || !fixed_digits(s, 11, 2, h) || s[13] != ':' ||
      !fixed_digits(s, 14, 2, mi))
    return std::nullopt;
  if (s.size() == 19 && (s[16] != ':' || !fixed_digits(s, 17, 2, sec))) return std::nullopt;
  // The month is tested before days_in_month is asked about it. A leap second, written as 60, is
  // refused.
  if (mo < 1 || mo > 12 || d < 1 || d > core::days_in_month(y, mo) || h > 23 || mi > 59 || sec > 59)
    return std::nullopt;
  return local_instant(y, mo, d, h, mi, sec);
}

// The current time plays no part: an instant already past is returned as it stands. Text with an
// offset is tried first, and what does not parse that way is read as local time.
std::optional<SystemTime> once(std::string_view schedule) {
  if (auto t = core::parse_rfc3339(schedule)) {
    // parse_rfc3339 also takes a blank for "T"; both are the offset form.
    return t;
  }
  return local_date_time(schedule);
}

// The tests run from the narrowest phrase to the widest, and text that matches none of them means
// one hour from now.
std::optional<SystemTime> cron(std::string_view schedule, SystemTime now) {
  const std::string s = next_run::normalise(schedule);
  if (s.find("every day at") != std::string::npos) return next_run::daily_at(s, now);
  if (s == "every hour") return next_run::after(now, 1, kHour);
  const bool every = s.find("every") != std::string::npos;
  // Takes the first word that is a number as a whole: "every 15 minutes" gives 15, while "every
  // 15minutes" has no such word and falls back to the default of 30.
  auto first_integer = [&]() -> std::optional<int64_t> {
    for (auto w : next_run::words(s))
      if (auto n = next_run::whole_signed(w)) return n;
    return std::nullopt;
  };
  if (every && s.find("minute") != std::string::npos) return next_run::after(now, first_integer().value_or(30), kMinute);
  if (every && s.find("hour") != std::string::npos) return next_run::after(now, first_integer().value_or(1), kHour);
  return next_run::after(now, 1, kHour);
}

}  // namespace

namespace next_run {

std::string normalise(std::string_view schedule) { return core::to_lower_unicode(core::trim_white_space(schedule)); }

// The words are views into s, so the text must outlive them. While start is npos the scan is
// between words; otherwise it marks where the current word began.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    auto [c, len] = core::utf8_decode(s, i);
    if (core::is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // A word that runs to the end of the text has no blank after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::optional<int64_t> whole_signed(std::string_view word) {
  bool negative = false;
  if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
    negative = word.front() == '-';
    word.remove_prefix(1);
  }
  if (word.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // One more than the largest int64_t is let through here, since it is the magnitude of the
    // smallest one; the check after the sign is applied refuses it when positive.
    if (v > static_cast<__int128>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min()) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<SystemTime> after(SystemTime now, int64_t n, int64_t unit_seconds) {
  // A recurring amount of zero or less would make the task due at every
  // pass for ever.
  if (n <= 0) return std::nullopt;
  // Worked out in 128 bits, because a large n times the unit in nanoseconds overflows 64 bits long
  // before the range check could see it.
  const __int128 ns = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count() +
                      static_cast<__int128>(n) * unit_seconds * 1'000'000'000;
  // A day of headroom keeps the formatted time inside the clock's range.
  constexpr __int128 kMax = std::numeric_limits<SystemTime::rep>::max() - kDay * __int128(1'000'000'000);
  if (ns > kMax) return std::nullopt;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(nanoseconds(static_cast<int64_t>(ns))));
}

// The last letter picks the unit and is cut off: "2h" becomes 2 times 3600 seconds. A bare "15"
// keeps all its digits and counts minutes. Blanks inside are not removed, so "5 m" leaves "5 " and
// gives nothing.
std::optional<SystemTime> interval(std::string_view schedule, SystemTime now) {
  const std::string s = normalise(schedule);
  if (s.empty()) return std::nullopt;
  int64_t unit = kMinute;
  std::string_view amount = s;
  switch (s.back()) {
    case 'd': unit = kDay; break;
    case 'h': unit = kHour; break;
    case 'm': unit = kMinute; break;
    case 's': unit = 1; break;
    // Zero marks that no unit letter was found, so nothing is cut from the text.
    default: unit = 0;
  }
  if (unit != 0) {
    amount.remove_suffix(1);
  } else {
    unit = kMinute;
  }
  auto n = whole_signed(amount);
  if (!n) return std::nullopt;
  return after(now, *n, unit);
}

// Expects text already through normalise. A phrase it cannot read as hour and minute means one day
// from now, whereas a readable time off the clock, such as "25:00", gives nothing.
std::optional<SystemTime> daily_at(std::string_view s, SystemTime now) {
  constexpr std::string_view kPhrase = "every day at";
  if (!s.starts_with(kPhrase)) return after(now, 1, kDay);
  const std::string_view rest = core::trim_white_space(s.substr(kPhrase.size()));
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos)
    return after(now, 1, kDay);
  const auto hour = unsigned_number(rest.substr(0, colon));
  const auto minute = unsigned_number(rest.substr(colon + 1));
  if (!hour || !minute) return after(now, 1, kDay);
  if (*hour > 23 || *minute > 59) return std::nullopt;

  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm today{};
  if (!localtime_r(&secs, &today)) return std::nullopt;
  using namespace std::chrono;
  // Steps by calendar date rather than by 86400 seconds, so the local clock time stays the same
  // across a clock change.
  sys_days date = sys_days(year(today.tm_year + 1900) / month(today.tm_mon + 1) / day(today.tm_mday));
  // A clock time skipped by a clock change has no instant that day; the
  // bound only stops a zone that never shows it.
  for (int i = 0; i < 400; ++i, date += days(1)) {
    const year_month_day ymd(date);
    auto t = local_instant(int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())), int(*hour),
                           int(*minute), 0);
    // Strictly later: at exactly 09:00:00, "every day at 9:00" gives tomorrow, so a run that
    // starts on time is not scheduled again for the same moment.
    if (t && *t > now) return t;
  }
  return std::nullopt;
}

}  // namespace next_run

// An unknown task type and a schedule without a usable time both give nothing, so the caller
// cannot tell them apart.
std::optional<std::string> calculate_next_run_at(std::string_view task_type, std::string_view schedule,
                                                 SystemTime now) {
  std::optional<SystemTime> t;
  if (task_type == "once") {
    t = once(schedule);
  } else if (task_type == "cron") {
    t = cron(schedule, now);
  } else if (task_type == "interval") {
    t = next_run::interval(schedule, now);
  }
  if (!t) return std::nullopt;
  return core::format_rfc3339_utc(*t);
}

std::optional<std::string> calculate_next_run(std::string_view task_type, std::string_view schedule) {
  return calculate_next_run_at(task_type, schedule, std::chrono::system_clock::now());
}

}  // namespace database
