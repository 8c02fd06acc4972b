/*
 * Keeps a calendar value as struct tm fields plus a zone offset. It converts between fields and
 * instants with pure UTC day arithmetic and gmtime_r, not the local-zone C functions. Formatting,
 * parsing and the name lookups share English tables reached through tables(). Values built from a
 * time_t or by parse are in UTC, and set_offset re-splits the same instant for another zone.
 */
#include "lar/date_time.h"

#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "lar/conversions.h"
#include "lar/split.h"
#include "lar/text.h"

namespace lar {

struct DateTime::Tables {
    Tables();

    std::vector<std::string> day_names;                           // 0-6 short, 7-13 long, from Sunday
    std::vector<std::string> month_names;                         // 0-11 short, 12-23 long
    std::unordered_map<std::string, std::uint8_t> day_numbers;    // lower-cased name -> 0-6
    std::unordered_map<std::string, std::uint8_t> month_numbers;  // lower-cased name -> 0-11
    std::unordered_map<std::string, std::int16_t> zone_offsets;   // lower-cased name -> seconds
};

namespace {

constexpr std::int64_t seconds_per_day = 86400;

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1-12).
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
    // Years are counted from March, so the leap day ends a year: January and February belong to
    // the year before. For 2024-01-05 the year becomes 2023, era 5, day of year 310, day of era
    // 8710. That gives 5 * 146097 + 8710 - 719468 = 19727, and the subtraction makes 1970-01-01
    // day 0.
    year -= month <= 2;
    // Division rounds toward zero, so a negative year is first lowered by 399 to round down: year
    // -1 falls in era -1, not era 0.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// The fields read as a UTC calendar time, with out-of-range fields carried over. Pure
// arithmetic: unlike mktime it neither depends on the local zone (no daylight-saving gaps)
// nor has an error value that is also a valid time.
std::int64_t utc_seconds(const std::tm& fields) {
    std::int64_t month = fields.tm_mon;
    // Months outside 0-11 carry into the year. tm_mon 13 of tm_year 124 gives February 2025.
    // tm_mon -1 becomes 11 with the year lowered by one, December of the year before.
    std::int64_t year = std::int64_t{fields.tm_year} + 1900 + month / 12;
    month %= 12;
    if (month < 0) {
        month += 12;
        --year;
    }
    // The day is added as tm_mday - 1 whole days rather than passed to days_from_civil, so day 0
    // or day 32 carries into the neighbouring month.
    return days_from_civil(year, month + 1, 1) * seconds_per_day +
           (std::int64_t{fields.tm_mday} - 1) * seconds_per_day + std::int64_t{fields.tm_hour} * 3600 +
           std::int64_t{fields.tm_min} * 60 + fields.tm_sec;
}

// UTC fields of an instant; false when the platform cannot represent it.
bool utc_fields(std::int64_t instant, std::tm& out) {
    const std::time_t t = static_cast<std::time_t>(instant);
    return gmtime_r(&t, &out) != nullptr;
}

// The letters of a picture and the bytes that stand for them while runs are replaced.
constexpr char year_mark = '\x01';
constexpr char month_mark = '\x02';
constexpr char day_mark = '\x03';
constexpr char hour_mark = '\x04';
constexpr char minute_mark = '\x05';
constexpr char second_mark = '\x06';
constexpr char weekday_mark = '\x07';

std::string run(char mark, std::size_t length) { return std::string(length, mark); }

// The year in full, its digits padded with '0' to four, with a minus sign before year 0.
std::string padded_year(std::int64_t year) {
    constexpr std::size_t digits_at_least = 4;
    // 987 gives "0987", -45 gives "-0045", and 12345 stays "12345".
    std::string digits = std::to_string(year < 0 ? -year : year);
    if (digits.size() < digits_at_least) digits.insert(0, digits_at_least - digits.size(), '0');
    return year < 0 ? "-" + digits : digits;
}

}  // namespace

DateTime::DateTime(std::time_t t) : valid(true) {
    if (!utc_fields(t, tm)) tm = std::tm{};
}

DateTime::DateTime(const std::tm& fields, std::int64_t offset)
    : valid(true), tm(fields), zone_offset_seconds(offset) {
    std::tm normalised{};
    // The fields are turned into seconds and split again. This carries overflowing fields and
    // fills in weekday and day of the year. When that instant cannot be split, the fields are kept
    // as given.
    if (utc_fields(utc_seconds(fields), normalised)) tm = normalised;
}

// Fields reading 10:00 with offset 3600 denote 09:00 UTC.
std::time_t DateTime::to_time_t() const { return static_cast<std::time_t>(utc_seconds(tm) - zone_offset_seconds); }

void DateTime::set_offset(std::int64_t new_offset) {
    std::tm shifted{};
    // Back to the instant, then forward by the new offset: 09:00 at offset 0 moved to offset 3600
    // reads 10:00.
    if (utc_fields(utc_seconds(tm) - zone_offset_seconds + new_offset, shifted)) tm = shifted;
    zone_offset_seconds = new_offset;
}

std::int64_t DateTime::local_offset() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    std::tm utc{};
    if (localtime_r(&t, &local) == nullptr || gmtime_r(&t, &utc) == nullptr) return 0;
    // The local fields are read as if UTC, minus the UTC fields: 12:00 local against 10:00 UTC
    // gives 7200.
    return utc_seconds(local) - utc_seconds(utc);
}

DateTime DateTime::now(bool local) {
    DateTime value(std::time(nullptr));
    if (local) value.set_offset(local_offset());
    return value;
}

std::string DateTime::format(const std::string& picture) const {
    init_tables();
    std::string text = picture;
    static constexpr std::pair<char, char> marks[] = {
        {'Y', year_mark},   {'M', month_mark},  {'D', day_mark},     {'h', hour_mark},
        {'m', minute_mark}, {'s', second_mark}, {'w', weekday_mark},
    };
    // Each picture letter first becomes its mark byte, and the replacements below look only for
    // marks. That way names written in later, such as "March" or "Monday", are not taken as
    // letters of another field.
    for (const auto& [letter, mark] : marks) replace_all(text, std::string(1, letter), std::string(1, mark));

    // Sums are taken in 64 bits: a year near the platform's last one, and fields that could
    // not be normalised (kept as they were given), must not overflow.
    const std::int64_t year = full_year();
    const std::int64_t month = tm.tm_mon;
    const std::int64_t weekday = tm.tm_wday;
    auto number = [](std::int64_t value) { return static_cast<std::uint16_t>(value); };
    // Longer runs are replaced first, so YYYY is not taken as two YY runs and MMMM is not taken as
    // MMM followed by M.
    replace_all(text, run(year_mark, 4), padded_year(year));
    // Negative years are brought into 0-99: 2024 gives 24 and -5 gives 95.
    replace_all(text, run(year_mark, 2), pad_number(number((year % 100 + 100) % 100), 2));
    // Long names sit 12 (months) or 7 (days) past the short ones, so month 0 gives "January" here
    // and "Jan" below.
    replace_all(text, run(month_mark, 4), month_name(static_cast<std::uint8_t>(month + 12)));
    replace_all(text, run(month_mark, 3), month_name(static_cast<std::uint8_t>(month)));
    replace_all(text, run(month_mark, 2), pad_number(number(month + 1), 2));
    replace_all(text, run(month_mark, 1), std::to_string(month + 1));
    replace_all(text, run(day_mark, 2), pad_number(number(tm.tm_mday), 2));
    replace_all(text, run(day_mark, 1), to_string(tm.tm_mday));
    replace_all(text, run(hour_mark, 2), pad_number(number(tm.tm_hour), 2));
    replace_all(text, run(hour_mark, 1), to_string(tm.tm_hour));
    replace_all(text, run(minute_mark, 2), pad_number(number(tm.tm_min), 2));
    replace_all(text, run(minute_mark, 1), to_string(tm.tm_min));
    replace_all(text, run(second_mark, 2), pad_number(number(tm.tm_sec), 2));
    replace_all(text, run(second_mark, 1), to_string(tm.tm_sec));
    replace_all(text, run(weekday_mark, 2), day_name(static_cast<std::uint8_t>(weekday + 7)));
    replace_all(text, run(weekday_mark, 1), day_name(static_cast<std::uint8_t>(weekday)));
    return text;
}

std::ostream& DateTime::print(const std::string& picture, std::ostream& out) const {
    return out << format(picture);
}

std::string DateTime::to_rfc822() const { return format("w, D MMM YYYY hh:mm:ss +0000 ") + " (GMT)"; }

DateTime DateTime::parse(const std::string& text) {
    init_tables();
    const std::vector<std::string> tokens = split(text, " ,");
    if (tokens.size() < 5) return DateTime();

    std::size_t at = 0;
    if (to_int(tokens[0]) == 0) {
        // A first token that does not begin with a number must be a known day name, and six tokens
        // are then needed instead of five.
        if (day_index(tokens[0]) == 255 || tokens.size() < 6) return DateTime();
        at = 1;
    }
    const unsigned day = to_unsigned(tokens[at]) & 0xFF;
    const std::uint8_t month = month_index(tokens[at + 1]);
    if (month == 255) return DateTime();
    unsigned year = to_unsigned(tokens[at + 2]);
    // Full years become years since 1900 (2024 gives 124). Smaller numbers are taken as already
    // counted from 1900, so 99 is 1999. Anything still above 300 is refused.
    if (year > 1900) year -= 1900;
    if (year > 300) return DateTime();
    const std::vector<std::string> clock = split(tokens[at + 3], ":");
    if (clock.size() < 2) return DateTime();

    std::tm fields{};
    fields.tm_mday = static_cast<int>(day);
    fields.tm_mon = month;
    fields.tm_year = static_cast<int>(year);
    fields.tm_hour = static_cast<int>(to_unsigned(clock[0]));
    fields.tm_min = static_cast<int>(to_unsigned(clock[1]));
    fields.tm_sec = clock.size() > 2 ? static_cast<int>(to_unsigned(clock[2])) : 0;
    fields.tm_isdst = -1;

    std::tm utc{};
    // The fields are read as the zone's own time and its offset is subtracted. "01:03 PST" becomes
    // 01:03 plus 28800 s, that is 09:03 UTC. An unknown zone counts as 0.
    if (!utc_fields(utc_seconds(fields) - zone_offset(tokens[at + 4]), utc)) return DateTime();
    return DateTime(utc, 0);
}

std::string DateTime::day_name(std::uint8_t index) {
    const auto& names = tables().day_names;
    return index < names.size() ? names[index] : std::string();
}

std::string DateTime::month_name(std::uint8_t index) {
    const auto& names = tables().month_names;
    return index < names.size() ? names[index] : std::string();
}

std::uint8_t DateTime::day_index(const std::string& name) {
    const auto& numbers = tables().day_numbers;
    const auto found = numbers.find(to_lower(name));
    return found == numbers.end() ? 255 : found->second;
}

std::uint8_t DateTime::month_index(const std::string& name) {
    const auto& numbers = tables().month_numbers;
    const auto found = numbers.find(to_lower(name));
    return found == numbers.end() ? 255 : found->second;
}

std::int64_t DateTime::zone_offset(const std::string& zone) {
    const auto& zones = tables().zone_offsets;
    const auto found = zones.find(to_lower(zone));
    if (found != zones.end()) return found->second;
    if (zone.empty() || (zone[0] != '+' && zone[0] != '-')) return 0;
    auto v = static_cast<std::int16_t>(to_int(zone.substr(1)));
    if (zone[0] == '-') v = static_cast<std::int16_t>(-v);
    // "+0530" gives 530, that is 5 hours and 30 minutes, 19800 s. "-0800" gives -800, that is
    // -28800 s.
    return std::int64_t{v / 100} * 3600 + std::int64_t{v % 100} * 60;
}

std::string DateTime::pad_number(std::uint16_t value, std::size_t length) {
    std::string text = to_string(static_cast<int>(value));
    // A value longer than length is kept whole: 123 padded to 2 stays "123".
    if (text.size() < length) text.insert(0, length - text.size(), '0');
    return text;
}

DateTime::Tables::Tables() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    day_names = {"Sun",    "Mon",    "Tue",     "Wed",       "Thu",      "Fri",    "Sat",
                 "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    month_names = {"Jan", "Feb",  "Mar",  "Apr",    "May",       "Jun",      "Jul",      "Aug",
                   "Sep", "Oct",  "Nov",  "Dec",    "January",   "February", "March",    "April",
                   "May", "June", "July", "August", "September", "October",  "November", "December"};
    // Zone names are kept lower-cased: they are looked up without regard to case.
    zone_offsets = {{"pst", -28800}, {"pdt", -25200}, {"mst", -25200}, {"mdt", -21600},
                    {"cst", -21600}, {"cdt", -18000}, {"est", -18000}, {"edt", -14400}};
    // Short and long names map to the same number through i % 7 and i % 12. "May" appears twice
    // and gets 4 both times.
    for (std::size_t i = 0; i < day_names.size(); ++i)
        day_numbers[to_lower(day_names[i])] = static_cast<std::uint8_t>(i % 7);
    for (std::size_t i = 0; i < month_names.size(); ++i)
        month_numbers[to_lower(month_names[i])] = static_cast<std::uint8_t>(i % 12);
}

// Built exactly once, by the first caller, even when threads arrive together; read
// without a lock afterwards. Never destroyed: detached threads may format dates while
// the process ends.
const DateTime::Tables& DateTime::tables() {
    static const Tables* const built = new Tables;
    return *built;
}

void DateTime::init_tables() { tables(); }

}  // namespace lar
