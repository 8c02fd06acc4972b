#include "lar/rotated_files.h"

#include <cstdint>
#include <string_view>

#include "lar/date_time.h"
#include "lar/directory.h"
#include "lar/files.h"

namespace lar {

namespace {

constexpr std::string_view repeat_ending = ".1";
constexpr std::int64_t seconds_per_day = 86400;
// Dates at or below this number are not taken as rotation dates.
constexpr unsigned long earliest_date = 20000000;

constexpr std::size_t date_digits = 8;  // YYYYMMDD
constexpr std::size_t time_digits = 6;  // hhmmss

bool all_digits(std::string_view text) {
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

unsigned long to_number(std::string_view digits) {
    unsigned long number = 0;
    for (const char c : digits) {
        number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    return number;
}

// The date of a rotated copy's name given the part after the base name and its ".":
// YYYYMMDD-hhmmss followed by nothing but ".1" endings. 0 when the text is not such a stamp.
unsigned long rotation_date(std::string_view stamp) {
    if (stamp.size() < date_digits + 1 + time_digits || stamp[date_digits] != '-' ||
        !all_digits(stamp.substr(0, date_digits)) || !all_digits(stamp.substr(date_digits + 1, time_digits))) {
        return 0;
    }
    std::string_view endings = stamp.substr(date_digits + 1 + time_digits);
    while (endings.substr(0, repeat_ending.size()) == repeat_ending) {
        endings.remove_prefix(repeat_ending.size());
    }
    return endings.empty() ? to_number(stamp.substr(0, date_digits)) : 0;
}

// The first day (as YYYYMMDD) whose copies are kept: the UTC day days days before now.
// 0 when that lies before the epoch, so that nothing counts as older.
unsigned long first_kept_day(std::time_t now, unsigned days) {
    const std::int64_t limit = static_cast<std::int64_t>(now) - days * seconds_per_day;
    if (limit < 0) {
        return 0;
    }
    const std::string day = DateTime(static_cast<std::time_t>(limit)).format("YYYYMMDD");
    return day.empty() ? 0 : to_number(day);
}

}  // namespace

std::string rotate_file(const std::string& path, const std::string& tag, std::time_t now) {
    std::string suffix = tag + DateTime(now).format(".YYYYMMDD-hhmmss");
    while (file_exists(path + suffix)) {
        suffix += repeat_ending;
    }
    return rename_file(path, path + suffix) ? suffix : std::string();
}

std::string rotate_file(const std::string& path, const std::string& tag) {
    return rotate_file(path, tag, std::time(nullptr));
}

bool list_rotated(const std::string& first, const std::string& second, std::set<std::string>& out) {
    out.clear();
    const std::string path = first + second;
    const auto slash = path.rfind('/');
    // The directory part as it prefixes every result, and the directory to read.
    const std::string prefix = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = path.substr(prefix.size());
    if (base.empty()) {
        return false;
    }
    Directory reader(directory);
    while (reader.next()) {
        const std::string name = reader.name();
        if (name.size() > base.size() + 1 && name.compare(0, base.size(), base) == 0 && name[base.size()] == '.' &&
            rotation_date(std::string_view(name).substr(base.size() + 1)) > earliest_date) {
            out.insert(prefix + name);
        }
    }
    return !out.empty();
}

bool purge_rotated(const std::string& first, const std::string& second, unsigned days, std::time_t now) {
    std::set<std::string> copies;
    if (!list_rotated(first, second, copies)) {
        return false;
    }
    const unsigned long limit = first_kept_day(now, days);
    const std::size_t stamp_offset = first.size() + second.size() + 1;
    bool due = false;
    for (const std::string& copy : copies) {
        if (rotation_date(std::string_view(copy).substr(stamp_offset)) < limit) {
            remove_file(copy);
            due = true;
        }
    }
    return due;
}

bool purge_rotated(const std::string& first, const std::string& second, unsigned days) {
    return purge_rotated(first, second, days, std::time(nullptr));
}

}  // namespace lar
