#pragma once

// A calendar value: broken-down time fields as seen in the zone of an offset (seconds east
// of UTC), which together denote one instant: the fields read as UTC, minus the offset.
// A plain copyable value; no locks. Every conversion is reentrant (no shared static
// buffers of the C library), so values may be made and converted on any thread.
//
// Nothing is thrown for bad input: parse answers an invalid value, the table lookups the
// empty text, 255 or 0. The English name tables are built once, on first use, and live until
// the process ends; building them also seeds the C library's rand() from the clock.

#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>

namespace lar {

class DateTime {
public:
    DateTime() = default;  // invalid
    explicit DateTime(std::time_t t);
    // Copies the fields and normalises them: out-of-range values carry into the next unit,
    // weekday and day of the year are recomputed.
    DateTime(const std::tm& fields, std::int64_t offset);

    bool is_valid() const { return valid; }
    std::tm get_tm() const { return tm; }
    std::int64_t offset() const { return zone_offset_seconds; }

    // The year's low 16 bits: years past 65535 wrap around (format shows them in full).
    std::uint16_t year() const { return static_cast<std::uint16_t>(full_year()); }
    int month() const { return tm.tm_mon; }     // 0-11
    int day() const { return tm.tm_mday; }      // 1-31
    int weekday() const { return tm.tm_wday; }  // 0-6, 0 = Sunday
    int yearday() const { return tm.tm_yday; }  // 0-365
    int hour() const { return tm.tm_hour; }
    int minute() const { return tm.tm_min; }
    int second() const { return tm.tm_sec; }

    // The instant this value denotes.
    std::time_t to_time_t() const;
    // Shows the same instant in the zone of another offset.
    void set_offset(std::int64_t new_offset);
    // Offset of the machine's local zone now, in seconds east of UTC.
    static std::int64_t local_offset();
    // The current time, in UTC or (local true) in the local zone.
    static DateTime now(bool local = false);

    // The picture with its letter runs replaced: YYYY YY year, MMMM MMM MM M month, DD D
    // day, hh h hour, mm m minutes, ss s seconds, ww w day name (M month, m minutes). A run
    // longer than its longest form is consumed from the left; a lone Y stays as byte 0x01.
    std::string format(const std::string& picture) const;
    std::ostream& print(const std::string& picture, std::ostream& out) const;
    // "Fri, 5 Jan 2024 09:03:07 +0000  (GMT)": the fields as stored, for UTC values.
    std::string to_rfc822() const;
    // An e-mail style date ("Fri, 5 Jan 2024 09:03:07 +0000", "5 jan 2024 01:03 PST") as a
    // UTC value; an invalid value for anything malformed.
    static DateTime parse(const std::string& text);

    // English names: 0-6 short day names, 7-13 long ones; months 0-11 short, 12-23 long.
    // Past the table: the empty text.
    static std::string day_name(std::uint8_t index);
    static std::string month_name(std::uint8_t index);
    // 0-6 / 0-11 for a short or long name in any case; 255 when unknown.
    static std::uint8_t day_index(const std::string& name);
    static std::uint8_t month_index(const std::string& name);
    // Seconds east of UTC of a zone text: PST, PDT, MST, MDT, CST, CDT, EST, EDT in any
    // case, or +hhmm / -hhmm; 0 for anything else.
    static std::int64_t zone_offset(const std::string& zone);
    // Decimal text of value with '0' in front up to length.
    static std::string pad_number(std::uint16_t value, std::size_t length);

    // Builds the name tables once (safe when threads arrive together). Every operation that
    // needs them calls it; they are never changed afterwards and are read without a lock.
    static void init_tables();

private:
    bool valid = false;
    std::tm tm{};
    std::int64_t zone_offset_seconds = 0;

    // Counted in 64 bits: the platform's years since 1900 reach the largest int.
    std::int64_t full_year() const { return std::int64_t{tm.tm_year} + 1900; }

    // The name tables (day_names, month_names, day_numbers, month_numbers, zone_offsets),
    // built on first use, before or after static initialisation alike.
    struct Tables;
    static const Tables& tables();
};

}  // namespace lar
