/*
 * Checks conversion between clock values and RFC 3339 text, day arithmetic, and local dates and
 * times. Failure is an empty optional, both for malformed text and for instants the clock cannot
 * hold. The local tests switch TZ for the whole process, so they must not overlap with other code
 * that reads it.
 */
#include "core/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "support/scoped_tz.h"

namespace {

using namespace std::chrono;

TEST(Rfc3339, FractionOnlyWhenNotZero) {
  const auto base = sys_days{year{2026} / 12 / 15} + hours{5} + minutes{6} + seconds{7};
  struct Case {
    system_clock::duration extra;
    const char* text;
  };
  // The fraction is written with 3, 6 or 9 digits, the shortest of these that holds the value
  // exactly.
  const Case cases[] = {
      {nanoseconds{0}, "2026-12-15T05:06:07+00:00"},
      {milliseconds{120}, "2026-12-15T05:06:07.120+00:00"},
      {microseconds{123456}, "2026-12-15T05:06:07.123456+00:00"},
      {nanoseconds{123456789}, "2026-12-15T05:06:07.123456789+00:00"},
  };
  for (const auto& c : cases) {
    auto t = time_point_cast<system_clock::duration>(base) + c.extra;
    EXPECT_EQ(core::format_rfc3339_utc(t), c.text);
    auto back = core::parse_rfc3339(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, t);
  }
}

TEST(DaysBefore, WithinTheClockOrNone) {
  const auto now = time_point_cast<system_clock::duration>(sys_days{year{2026} / 12 / 15} + hours{5});
  EXPECT_EQ(core::format_rfc3339_utc(core::days_before(now, 0).value()), "2026-12-15T05:00:00+00:00");
  EXPECT_EQ(core::format_rfc3339_utc(core::days_before(now, 14).value()), "2026-12-01T05:00:00+00:00");
  // A negative count goes forward: 15 December plus 17 days is 1 January.
  EXPECT_EQ(core::format_rfc3339_utc(core::days_before(now, -17).value()), "2027-01-01T05:00:00+00:00");
  // 64-bit nanoseconds reach about 292 years either side of 1970; 200,000 days is about 547 years,
  // so even that falls outside, and the larger counts would overflow if multiplied out.
  for (int64_t days : {int64_t{1'000'000'000'000}, int64_t{-1'000'000'000'000}, int64_t{200'000},
                       INT64_MAX, INT64_MIN}) {
    EXPECT_EQ(core::days_before(now, days), std::nullopt) << days;
  }
}

TEST(Rfc3339, ParsesOffsetsAndRejectsJunk) {
  auto a = core::parse_rfc3339("2026-01-01T08:00:00+08:00");
  auto b = core::parse_rfc3339("2026-01-01T00:00:00Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(core::parse_rfc3339("2024-02-29T00:00:00.123456789z")) << "leap day, nine fraction digits";
  for (const char* bad : {"", "2026-01-01", "2026-13-01T00:00:00Z", "2026-01-01T00:00:00", "x",
                          "9999-12-31T23:59:59Z", "1000-01-01T00:00:00Z",  // outside the clock's range
                          "2025-02-30T09:00:00Z", "2023-02-29T00:00:00Z", "2026-01-01T00:00:00.1234567891Z",
                          "2026-01-01T00:00:00+24:00", "2026-01-01T00:00:00+08:60"}) {
    EXPECT_FALSE(core::parse_rfc3339(bad).has_value()) << bad;
  }
}

TEST(LocalTime, DayBoundsFollowTz) {
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards old only tells
  // whether TZ was set at all.
  std::string saved = old ? old : "";
  // POSIX offsets count west of UTC, so CST-8 means eight hours ahead; tzset makes the C library
  // take up the change.
  setenv("TZ", "CST-8", 1);  // POSIX form: needs no tzdata
  tzset();
  auto t1 = *core::parse_rfc3339("2026-03-01T15:59:00Z");  // 23:59 local
  auto t2 = *core::parse_rfc3339("2026-03-01T16:10:00Z");  // 00:10 next local day
  EXPECT_EQ(core::local_date(t1), "2026-03-01");
  EXPECT_EQ(core::local_date(t2), "2026-03-02");
  // Local midnight of 2 March is 16:00 UTC on 1 March, and the end is the next local midnight.
  auto [start, end] = core::local_day_bounds(t2);
  EXPECT_EQ(core::format_rfc3339_utc(start), "2026-03-01T16:00:00+00:00");
  EXPECT_EQ(core::format_rfc3339_utc(end), "2026-03-02T16:00:00+00:00");
  EXPECT_EQ(core::format_rfc3339_local(t2), "2026-03-02T00:10:00+08:00");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(LocalTime, TimeOfDayWithAndWithoutMilliseconds) {
  testing_support::ScopedTz tz("CST-8");
  struct Case {
    const char* utc;
    const char* seconds;
    const char* millis;
  } cases[] = {
      {"2026-03-01T16:05:09Z", "00:05:09", "00:05:09.000"},
      {"2026-03-01T15:59:59.9996Z", "23:59:59", "23:59:59.999"},  // cut, never rounded into the next second
      {"2026-03-01T05:00:00.042Z", "13:00:00", "13:00:00.042"},
  };
  for (const auto& c : cases) {
    auto t = *core::parse_rfc3339(c.utc);
    EXPECT_EQ(core::local_time_of_day(t), c.seconds) << c.utc;
    EXPECT_EQ(core::local_time_of_day(t, true), c.millis) << c.utc;
  }
}

}  // namespace
