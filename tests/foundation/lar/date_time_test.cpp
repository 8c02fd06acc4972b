// Runs under several time zones (see CMakeLists.txt): nothing but local_offset() and
// now(true) may depend on the machine's zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "lar/date_time.h"
#include "lar/split.h"

namespace {

using lar::DateTime;

// 2024-01-05 09:03:07 UTC, a Friday.
constexpr std::time_t friday = 1704445387;

// One expectation of format(): a time_t, shown as UTC, rendered through a picture string.
struct FormatCase {
    std::time_t t;
    std::string picture;
    std::string expected;
};

TEST(DateTimeFormat, Pictures) {
    // Runs of picture letters are taken greedily at their longest known form, and the leftover
    // letters start a new run: "DDD" is DD then D. A leftover Y, which has no form of its own,
    // stays a marker byte. Characters that are not picture letters are copied through unchanged.
    const FormatCase cases[] = {
        {0, "YYYY-MM-DD hh:mm:ss ww", "1970-01-01 00:00:00 Thursday"},
        {friday, "D/M/YY", "5/1/24"},
        {friday, "MMMM", "January"},
        {friday, "MMM", "Jan"},
        {friday, "w", "Fri"},
        {friday, "ww", "Friday"},
        {friday, "h:m:s", "9:3:7"},
        {friday, "hh:mm:ss", "09:03:07"},
        {friday, "DDD", "055"},         // padded day, then unpadded day
        {friday, "MMMMM", "January1"},  // long name, then the number
        {friday, "YYY", "24\x01"},      // no one-letter year form
        {friday, "Y", "\x01"},
        {friday, "[0-9] :/,. (AT) +x", "[0-9] :/,. (AT) +x"},
        {friday, "\x01\x01\x01\x01", "2024"},  // marker bytes stand for their letters
        {friday, "YYYYMMDD-hhmmss", "20240105-090307"},
        {1735689599, "YYYY-MM-DD hh:mm:ss w", "2024-12-31 23:59:59 Tue"},
        {951782400, "D MMMM YYYY ww", "29 February 2000 Tuesday"},
    };
    for (const auto& c : cases) EXPECT_EQ(DateTime(c.t).format(c.picture), c.expected) << c.picture;
}

TEST(DateTimeFormat, Rfc822AndPrint) {
    // The day is unpadded, and the zone name follows the numeric offset after two spaces, in
    // parentheses.
    EXPECT_EQ(DateTime(friday).to_rfc822(), "Fri, 5 Jan 2024 09:03:07 +0000  (GMT)");
    std::ostringstream out;
    // print returns the stream it wrote to, so further output can be chained after it.
    DateTime(friday).print("YYYY", out) << "!";
    EXPECT_EQ(out.str(), "2024!");
}

// The platform counts years since 1900 in an int: these years lie past what an int holds.
constexpr std::time_t year_2_to_the_31 = 67767976233532800;  // 2147483648-01-01 00:00:00, a Wednesday
constexpr std::time_t last_second = 67768036191676799;       // 2147485547-12-31 23:59:59, a Wednesday

// YY is the year modulo 100 taken as non-negative, so year -1 gives 99 and year 0 gives 00. YYYY
// pads to four digits only when the year is shorter.
TEST(DateTimeFormat, YearsInFull) {
    const FormatCase cases[] = {
        {2146819420800, "YYYY-MM-DD YY w", "70000-01-01 00 Sat"},  // past 16 bits
        {year_2_to_the_31, "YYYY-MM-DD hh:mm:ss w", "2147483648-01-01 00:00:00 Wed"},
        {last_second, "YYYY-MM-DD hh:mm:ss ww YY", "2147485547-12-31 23:59:59 Wednesday 47"},
        {-62167219200, "YYYY-MM-DD YY", "0000-01-01 00"},
        {-62198755200, "YYYY-MM-DD YY", "-0001-01-01 99"},
    };
    for (const auto& c : cases) EXPECT_EQ(DateTime(c.t).format(c.picture), c.expected) << c.t;
}

TEST(DateTime, YearKeepsItsLowSixteenBits) {
    // year() returns a uint16_t, so it is compared with the truncated value: 70000 becomes 70000 -
    // 65536 = 4464.
    EXPECT_EQ(DateTime(2146819420800).year(), static_cast<std::uint16_t>(70000));
    EXPECT_EQ(DateTime(year_2_to_the_31).year(), static_cast<std::uint16_t>(2147483648));
    EXPECT_EQ(DateTime(last_second).year(), static_cast<std::uint16_t>(2147485547));
    // Even though year() truncates, the last representable second still converts back exactly.
    EXPECT_EQ(DateTime(last_second).to_time_t(), last_second);
}

// Fields that run past the platform's last year cannot be normalised and are kept as given.
TEST(DateTime, FieldsPastThePlatformsLastYearAreShownAsGiven) {
    std::tm fields{};
    // INT_MAX years since 1900 give year 2147483647 + 1900 = 2147485547. The one-based M then
    // prints the month index plus one, 2147483648.
    fields.tm_year = std::numeric_limits<int>::max();
    fields.tm_mon = std::numeric_limits<int>::max();
    fields.tm_mday = 1;
    fields.tm_wday = std::numeric_limits<int>::max();
    const DateTime beyond(fields, 0);
    EXPECT_EQ(beyond.format("YYYY M D"), "2147485547 2147483648 1");
    EXPECT_EQ(beyond.year(), static_cast<std::uint16_t>(2147485547));
}

TEST(DateTime, EpochAndRoundTrip) {
    const DateTime epoch(0);
    EXPECT_TRUE(epoch.is_valid());
    EXPECT_EQ(epoch.year(), 1970);
    // Month and yearday count from 0 and the day of month from 1. Weekday counts from Sunday as 0,
    // so 4 is the Thursday on which 1970-01-01 fell.
    EXPECT_EQ(epoch.month(), 0);
    EXPECT_EQ(epoch.day(), 1);
    EXPECT_EQ(epoch.weekday(), 4);
    EXPECT_EQ(epoch.yearday(), 0);
    EXPECT_EQ(epoch.offset(), 0);
    EXPECT_EQ(epoch.to_time_t(), 0);
    // A default-constructed DateTime holds no instant.
    EXPECT_FALSE(DateTime().is_valid());
    // -1 is a real instant here, one second before the epoch, and must come back as itself rather
    // than as a failure.
    for (std::time_t t : {std::time_t{-1}, std::time_t{0}, friday, std::time_t{951868799}, std::time_t{4102444800},
                          std::time_t{-2208988800}})
        EXPECT_EQ(DateTime(t).to_time_t(), t) << t;
}

TEST(DateTime, FieldsAreNormalised) {
    std::tm fields{};
    // tm_year counts from 1900 and tm_mon from 0, so this is 31 December 2024.
    fields.tm_year = 124;
    fields.tm_mon = 11;
    fields.tm_mday = 31;
    fields.tm_hour = 23;
    fields.tm_min = 59;
    fields.tm_sec = 61;  // carries into 2025
    const DateTime value(fields, 0);
    EXPECT_EQ(value.format("YYYY-MM-DD hh:mm:ss w"), "2025-01-01 00:00:01 Wed");
    EXPECT_EQ(value.yearday(), 0);
    fields = {};
    fields.tm_year = 124;
    fields.tm_mon = 2;
    fields.tm_mday = 0;  // the day before 1 March 2024
    EXPECT_EQ(DateTime(fields, 0).format("D MMM"), "29 Feb");
    fields.tm_mon = -1;  // month before January
    fields.tm_mday = 15;
    // The month of -1 borrows a year, so 2024 becomes December 2023.
    EXPECT_EQ(DateTime(fields, 0).format("D MMM YYYY"), "15 Dec 2023");
}

TEST(DateTime, SetOffsetKeepsTheInstant) {
    DateTime value(1704497400);  // 2024-01-05 23:30 UTC
    // Only the shown fields move: 23:30 plus one hour is 00:30 on the next day, while to_time_t
    // stays the same.
    value.set_offset(3600);
    EXPECT_EQ(value.format("YYYY-MM-DD hh:mm"), "2024-01-06 00:30");
    EXPECT_EQ(value.offset(), 3600);
    EXPECT_EQ(value.to_time_t(), 1704497400);
    // 23:30 plus 5 h 30 min is 05:00 on 6 January. The later -04:30 gives 19:00 on 5 January.
    value.set_offset(19800);  // +05:30
    EXPECT_EQ(value.format("hh:mm"), "05:00");
    EXPECT_EQ(value.to_time_t(), 1704497400);
    value.set_offset(-16200);  // -04:30
    EXPECT_EQ(value.format("D hh:mm"), "5 19:00");
}

// The local offset as the C library sees it, from a reentrant call.
long library_offset(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    // tm_gmtoff is the zone's offset in seconds east of UTC for that instant.
    return local.tm_gmtoff;
}

TEST(DateTime, LocalZone) {
    tzset();
    // The clock is read both before and after because the zone's offset could change between the
    // reads. local_offset must match one of the two.
    const std::time_t before = std::time(nullptr);
    const std::int64_t offset = DateTime::local_offset();
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(offset == library_offset(before) || offset == library_offset(after));
    const char* zone = std::getenv("TZ");
    const std::string zone_name = zone != nullptr ? zone : "";
    // Only these zones have a known offset to check exactly (19800 s is 5 h 30 min). Any other
    // zone is checked only against the C library.
    if (zone_name == "Asia/Kolkata") {
        EXPECT_EQ(offset, 19800);
    } else if (zone_name == "UTC") {
        EXPECT_EQ(offset, 0);
    }

    const DateTime utc = DateTime::now(false);
    const DateTime local = DateTime::now(true);
    EXPECT_EQ(utc.offset(), 0);
    EXPECT_EQ(local.offset(), offset);
    // The two now() calls are moments apart, so up to two seconds of difference is allowed.
    EXPECT_LE(local.to_time_t() - utc.to_time_t(), 2);
    // The fields of the local value are what localtime shows.
    std::time_t shown = local.to_time_t();
    std::tm fields{};
    localtime_r(&shown, &fields);
    // local's fields must agree with what localtime_r gives for the same instant.
    EXPECT_EQ(local.hour(), fields.tm_hour);
    EXPECT_EQ(local.minute(), fields.tm_min);
    EXPECT_EQ(local.day(), fields.tm_mday);
}

// Switches the process's zone for one test and back.
class ZoneSwitch {
public:
    explicit ZoneSwitch(const char* zone) {
        // The old TZ is copied into a string because a later setenv may invalidate the pointer
        // that getenv returned.
        const char* old = std::getenv("TZ");
        had_old = old != nullptr;
        if (had_old) saved = old;
        setenv("TZ", zone, 1);
        // tzset makes the C library reread TZ. Without it, a changed TZ may not take effect.
        tzset();
    }
    ~ZoneSwitch() {
        // TZ is restored exactly: either reset to the old value or removed again if it was unset
        // before.
        if (had_old)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_old = false;
    std::string saved;
};

TEST(DateTime, LocalOffsetFollowsTheZone) {
    {
        ZoneSwitch zone("Asia/Kolkata");
        EXPECT_EQ(DateTime::local_offset(), 19800);
        EXPECT_EQ(DateTime::now(true).offset(), 19800);
    }
    {
        // POSIX TZ strings give hours west of UTC, so -5:30 means 5 h 30 min east, the same 19800
        // s.
        ZoneSwitch zone("IST-5:30");  // the same zone in POSIX form, without tzdata
        EXPECT_EQ(DateTime::local_offset(), 19800);
    }
    {
        ZoneSwitch zone("Asia/Kathmandu");
        // 20700 s is 5 h 45 min.
        EXPECT_EQ(DateTime::local_offset(), 20700);
    }
}

struct ParseCase {
    std::string text;
    bool valid;
    // Every parsed value is converted to UTC, so this is compared with an offset of 0.
    std::string utc;  // "YYYY-MM-DD hh:mm:ss" when valid
};

TEST(DateTimeParse, Table) {
    // A numeric zone is subtracted from the wall time: 10:00 +0530 is 04:30 UTC, and 10:00 -0130
    // is 11:30. An unknown zone name such as Europe/Paris counts as 0. Years up to 300 have 1900
    // added, while four-digit years must lie between 1901 and 2200. Commas and runs of spaces only
    // separate tokens, and extra time fields after the seconds are ignored.
    const ParseCase cases[] = {
        {"Fri, 5 Jan 2024 09:03:07 +0000", true, "2024-01-05 09:03:07"},
        {"Friday 05 January 2024 10:03 +0100", true, "2024-01-05 09:03:00"},
        {"5 jan 2024 01:03:07 PST", true, "2024-01-05 09:03:07"},
        {"5 Jan 2024 10:00:00 +0100", true, "2024-01-05 09:00:00"},
        {"5 Jan 2024 10:00:00 +0530", true, "2024-01-05 04:30:00"},
        {"5 Jan 2024 10:00:00 -0130", true, "2024-01-05 11:30:00"},
        {"5 Jan 2024 10:00:00 EDT", true, "2024-01-05 14:00:00"},
        {"5 Jan 2024 10:00:00 GMT", true, "2024-01-05 10:00:00"},
        {"5 Jan 2024 10:00:00 Europe/Paris", true, "2024-01-05 10:00:00"},
        {"Mon, 5 Jan 2024 10:00:00 +0000", true, "2024-01-05 10:00:00"},  // weekday unchecked
        {"1 Jan 1901 00:00:00 +0000", true, "1901-01-01 00:00:00"},
        {"1 Jan 2200 00:00:00 +0000", true, "2200-01-01 00:00:00"},
        {"1 Jan 99 12:00:00 +0000", true, "1999-01-01 12:00:00"},
        {"1 Jan 0 12:00:00 +0000", true, "1900-01-01 12:00:00"},
        {"1 Jan 300 12:00:00 +0000", true, "2200-01-01 12:00:00"},
        {"29 Feb 2024 23:59:59 +0000", true, "2024-02-29 23:59:59"},
        {"31 Dec 2023 23:30:00 -0100", true, "2024-01-01 00:30:00"},
        {"1 Jan 1970 00:00:00 +0000", true, "1970-01-01 00:00:00"},
        {"  5 ,, Jan,2024   10:00:00 +0000  ", true, "2024-01-05 10:00:00"},
        {"5 Jan 2024 10:00:00:99 +0000", true, "2024-01-05 10:00:00"},
        {"5 Jan 2024", false, ""},
        {"5 Jan 2024 10:00", false, ""},     // four tokens
        {"5 Jan 2024 10 +0000", false, ""},  // no minutes
        {"Fryday, 5 Jan 2024 10:00:00 +0000", false, ""},
        {"Fri, 5 Jan 2024 10:00:00", false, ""},  // weekday layout needs six tokens
        {"5 Foo 2024 10:00:00 +0000", false, ""},
        {"5 Jan 2201 10:00:00 +0000", false, ""},
        {"5 Jan 301 10:00:00 +0000", false, ""},
        {"5 Jan 1900 10:00:00 +0000", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        const DateTime value = DateTime::parse(c.text);
        EXPECT_EQ(value.is_valid(), c.valid) << c.text;
        // Once validity has already failed, the field checks are skipped so that one bad row
        // reports a single failure.
        if (!c.valid || !value.is_valid()) continue;
        EXPECT_EQ(value.format("YYYY-MM-DD hh:mm:ss"), c.utc) << c.text;
        EXPECT_EQ(value.offset(), 0) << c.text;
    }
}

TEST(DateTimeParse, OneSecondBeforeTheEpochIsValid) {
    const DateTime value = DateTime::parse("31 Dec 1969 23:59:59 +0000");
    ASSERT_TRUE(value.is_valid());
    EXPECT_EQ(value.to_time_t(), -1);
    const DateTime shifted = DateTime::parse("1 Jan 1970 00:59:59 +0100");
    ASSERT_TRUE(shifted.is_valid());
    EXPECT_EQ(shifted.to_time_t(), -1);
}

// A wall-clock time that does not exist in the local zone (clocks jump from 02:00 to
// 03:00) is no problem: the text names its own zone, not the machine's.
TEST(DateTimeParse, InsideALocalDaylightSavingGap) {
    // The zone is given both as a database name and as a POSIX rule string.
    for (const char* zone : {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
        ZoneSwitch local(zone);
        const DateTime value = DateTime::parse("31 Mar 2024 02:30:00 +0000");
        ASSERT_TRUE(value.is_valid()) << zone;
        EXPECT_EQ(value.format("YYYY-MM-DD hh:mm:ss"), "2024-03-31 02:30:00") << zone;
        EXPECT_EQ(value.to_time_t(), 1711852200) << zone;
        const DateTime in_gap_cet = DateTime::parse("Sun, 31 Mar 2024 02:30:00 +0100");
        // 02:30 at +0100 is 01:30 UTC, which is 1711852200 - 3600 = 1711848600.
        EXPECT_EQ(in_gap_cet.to_time_t(), 1711848600) << zone;
    }
    ZoneSwitch local("America/New_York");
    const DateTime value = DateTime::parse("10 Mar 2024 02:30:00 EST");
    ASSERT_TRUE(value.is_valid());
    // 02:30 EST (-5 h) is 07:30 UTC, even though 02:30 does not exist as New York local time that
    // day.
    EXPECT_EQ(value.format("hh:mm"), "07:30");
}

TEST(DateTimeParse, ParsedValueShownInItsZone) {
    DateTime value = DateTime::parse("Fri, 5 Jan 2024 09:03:07 +0000");
    // zone_offset("+0530") is 19800, and 09:03:07 plus 5 h 30 min shows as 14:33:07.
    value.set_offset(DateTime::zone_offset("+0530"));
    EXPECT_EQ(value.format("hh:mm:ss"), "14:33:07");
}

TEST(DateTimeNames, Tables) {
    // Indexes 0-6 give short day names and 7-13 long ones. Months use 0-11 short and 12-23 long.
    // Anything past the end gives an empty string.
    EXPECT_EQ(DateTime::day_name(0), "Sun");
    EXPECT_EQ(DateTime::day_name(13), "Saturday");
    EXPECT_EQ(DateTime::day_name(14), "");
    EXPECT_EQ(DateTime::month_name(11), "Dec");
    EXPECT_EQ(DateTime::month_name(23), "December");
    EXPECT_EQ(DateTime::month_name(24), "");
    // Name lookup ignores case but must match a whole name: "Mayo" and "Saturdays" give the 255
    // sentinel.
    EXPECT_EQ(DateTime::month_index("MAY"), 4);
    EXPECT_EQ(DateTime::month_index("may"), 4);
    EXPECT_EQ(DateTime::month_index("sEpTeMbEr"), 8);
    EXPECT_EQ(DateTime::month_index("Mayo"), 255);
    EXPECT_EQ(DateTime::day_index("Sunday"), 0);
    EXPECT_EQ(DateTime::day_index("SAT"), 6);
    EXPECT_EQ(DateTime::day_index("Saturdays"), 255);
}

TEST(DateTimeNames, ZoneOffsets) {
    // A signed number is read as hhmm, so +0130 is 1 × 3600 + 30 × 60 = 5400, and +5 is five
    // minutes, 300. Unparsable or empty text yields 0.
    const std::pair<std::string, std::int64_t> cases[] = {
        {"pst", -28800},  {"PST", -28800}, {"PDT", -25200},  {"MST", -25200},   {"MDT", -21600},
        {"CST", -21600},  {"CDT", -18000}, {"EST", -18000},  {"edt", -14400},   {"GMT", 0},
        {"UT", 0},        {"+0000", 0},    {"", 0},          {"-0500", -18000}, {"+0130", 5400},
        {"-0130", -5400}, {"+5", 300},     {"+0530", 19800}, {"-0800", -28800}, {"+xyz", 0},
    };
    for (const auto& [zone, offset] : cases) EXPECT_EQ(DateTime::zone_offset(zone), offset) << zone;
}

TEST(DateTimeNames, PadNumber) {
    // Zeros are added to reach the width, and a longer number is never cut.
    EXPECT_EQ(DateTime::pad_number(7, 2), "07");
    EXPECT_EQ(DateTime::pad_number(2024, 2), "2024");
    EXPECT_EQ(DateTime::pad_number(0, 4), "0000");
    EXPECT_EQ(DateTime::pad_number(65535, 0), "65535");
}

TEST(Split, Tokens) {
    using V = std::vector<std::string>;
    // Any character in the set separates tokens, and empty tokens are dropped. Empty input still
    // gives one empty token, but input made only of separators gives none.
    EXPECT_EQ(lar::split(",,a,,b,", " ,"), (V{"a", "b"}));
    EXPECT_EQ(lar::split("", " ,"), (V{""}));
    EXPECT_EQ(lar::split(" , ", " ,"), V{});
    // The limit caps the token count: the last token keeps the rest of the text as it is, trailing
    // separators included.
    EXPECT_EQ(lar::split("a b c", " ", 2), (V{"a", "b c"}));
    EXPECT_EQ(lar::split("a  b  c ", " ", 2), (V{"a", "b  c "}));
    EXPECT_EQ(lar::split("10:00:07", ":"), (V{"10", "00", "07"}));
    EXPECT_EQ(lar::split("abc", ":"), (V{"abc"}));
}

// Tables built by threads arriving together, and conversions running side by side.
TEST(DateTime, ConcurrentUse) {
    std::vector<std::thread> threads;
    // Each thread counts into its own slot, so no counter is written by two threads.
    std::vector<int> failures(8, 0);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i, &failures] {
            for (int k = 0; k < 300; ++k) {
                // Thread i starts i days after friday and steps one hour per iteration, 300 times.
                const std::time_t t = friday + i * 86400 + k * 3600;
                const DateTime value(t);
                const DateTime back = DateTime::parse(value.to_rfc822());
                if (!back.is_valid() || back.to_time_t() != t) ++failures[i];
                if (DateTime::month_index(DateTime::month_name(value.month())) != value.month()) ++failures[i];
                // The result is discarded. The call only has to run alongside the other threads.
                DateTime::local_offset();
            }
        });
    for (auto& thread : threads) thread.join();
    for (int count : failures) EXPECT_EQ(count, 0);
}

}  // namespace
