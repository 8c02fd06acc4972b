/*
 * Tests log rotation. rotate_file renames a file to a free name carrying a UTC date-and-time
 * suffix, list_rotated collects the copies whose names match that pattern exactly, and
 * purge_rotated deletes copies older than a number of days. Passing fixed times makes the suffixes
 * predictable, while the overloads without a time read the clock. Each test works in its own
 * temporary directory, and present() reads back what is left in it.
 */
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <set>
#include <string>

#include "lar/files.h"
#include "lar/rotated_files.h"
#include "temp_dir.h"

namespace {

using test_support::TempDir;
using test_support::WorkingDirectory;
using test_support::write_file;
using test_support::read_file;

constexpr std::time_t new_years_eve = 1293839999;  // 2010-12-31 23:59:59 UTC
constexpr std::time_t late_january = 1296388800;   // 2011-01-30 12:00:00 UTC

class RotatedFiles : public ::testing::Test {
protected:
    // Each file's content is its own name, so a renamed copy can still be identified by reading
    // it.
    void create(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            write_file(dir / name, name);
        }
    }
    // Holds bare file names in a sorted set, so comparisons ignore the order the directory returns
    // them in.
    std::set<std::string> present() {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }
    TempDir dir;
};

TEST_F(RotatedFiles, RotateTakesAFreeDatedName) {
    const std::string log = dir / "x.log";
    // When the dated name is taken, ".1" is appended to the last taken name rather than a counter
    // being raised. A third rotation within the same second therefore gets ".1.1", not ".2".
    const char* expected[] = {".20101231-235959", ".20101231-235959.1", ".20101231-235959.1.1"};
    for (const char* suffix : expected) {
        write_file(log, suffix);
        // Only the added suffix is returned, and the original path no longer exists afterwards.
        EXPECT_EQ(lar::rotate_file(log, "", new_years_eve), suffix);
        EXPECT_FALSE(lar::file_exists(log));
        EXPECT_EQ(read_file(log + suffix), suffix);
    }
    write_file(log, "tagged");
    // The tag goes between the file name and the date.
    EXPECT_EQ(lar::rotate_file(log, "-old", new_years_eve), "-old.20101231-235959");
    EXPECT_EQ(read_file(dir / "x.log-old.20101231-235959"), "tagged");

    // With no file left at the path, rotate_file returns an empty string and creates nothing. The
    // next line checks that no further ".1" name appeared.
    EXPECT_EQ(lar::rotate_file(log, "", new_years_eve), "") << "nothing left to rotate";
    EXPECT_EQ(present().count("x.log.20101231-235959.1.1.1"), 0u);
}

TEST_F(RotatedFiles, ListFindsOnlyExactRotationNames) {
    // Every name after the comment must be left out of the result, including tagged copies and
    // names with a wrong separator, base, digit count or trailing text.
    create({"x.log", "x.log.20101231-235959", "x.log.20101231-235959.1", "x.log.20101231-235959.1.1",
            "x.log.20110101-000000",
            // look-alikes and other files
            "x.log.old", "x.log.19991231-000000", "x.log-old.20101231-235959", "x.logX20101231-235959",
            "x.logs.20101231-235959", "x.log.20101231-235959.bak", "x.log.20101231-235959.2", "x.log.20101231",
            "x.log.20101231-2359590", "x.log.2010123a-235959", "x.log.20101231_235959", "y.log.20101231-235959",
            ".x.log.20101231-235959", "x.log.20101231-235959.1x"});

    // found starts non-empty to prove that list_rotated clears it before adding matches.
    std::set<std::string> found = {"stale entry"};
    // The directory is given with a trailing slash and the results are full paths built from that
    // prefix.
    EXPECT_TRUE(lar::list_rotated(dir.path() + "/", "x.log", found));
    const std::string prefix = dir.path() + "/";
    EXPECT_EQ(found,
              (std::set<std::string>{prefix + "x.log.20101231-235959", prefix + "x.log.20101231-235959.1",
                                     prefix + "x.log.20101231-235959.1.1", prefix + "x.log.20110101-000000"}));

    // A call that matches nothing returns false and leaves found empty. A missing directory also
    // returns false, as does a base name of "/", which leaves no file name at all.
    EXPECT_FALSE(lar::list_rotated(dir.path() + "/", "none.log", found));
    EXPECT_TRUE(found.empty());
    EXPECT_FALSE(lar::list_rotated(dir / "missing/", "x.log", found));
    EXPECT_FALSE(lar::list_rotated(dir.path(), "/", found)) << "no base name";
}

TEST_F(RotatedFiles, PurgeRemovesOnlyOldCopiesNeverLookAlikes) {
    // The old-dated look-alikes here must all survive the purge, as they are not exact rotation
    // names.
    create({"x.log", "x.log.20101230-235959", "x.log.20101230-235959.1", "x.log.20101231-000000",
            "x.log.20110130-115959", "x.log.20000101-000000.bak", "x.logs.20000101-000000",
            "x.log-old.20000101-000000", "x.log_20000101-000000", "x.log.txt"});
    const std::string prefix = dir.path() + "/";

    // 30 days before 2011-01-30 is 2010-12-31: copies of that day and later stay.
    EXPECT_TRUE(lar::purge_rotated(prefix, "x.log", 30, late_january));
    EXPECT_EQ(present(),
              (std::set<std::string>{"x.log", "x.log.20101231-000000", "x.log.20110130-115959",
                                     "x.log.20000101-000000.bak", "x.logs.20000101-000000",
                                     "x.log-old.20000101-000000", "x.log_20000101-000000", "x.log.txt"}));
    // The return value says whether anything was deleted, so a second purge with nothing old
    // enough returns false.
    EXPECT_FALSE(lar::purge_rotated(prefix, "x.log", 30, late_january)) << "nothing due";
    // Zero days keeps only copies dated on the given day. The copy from 11:59:59 that day stays,
    // even though the time given is 12:00.
    EXPECT_TRUE(lar::purge_rotated(prefix, "x.log", 0, late_january));
    EXPECT_EQ(present().count("x.log.20101231-000000"), 0u);
    EXPECT_EQ(present().count("x.log.20110130-115959"), 1u) << "today's copy stays";
}

TEST_F(RotatedFiles, LongAgesNeverWrapAround) {
    create({"x.log.20010101-000000", "x.log.20110101-000000"});
    // Each of these ages reaches back before both copies, so nothing may go. For example, 3700
    // days back from late January 2011 lands in December 2000.
    for (const unsigned days : {3700u, 20000u, 24856u, 30000u, 49711u, 50000u, UINT_MAX}) {
        EXPECT_FALSE(lar::purge_rotated(dir.path() + "/", "x.log", days, late_january)) << days;
        EXPECT_EQ(present().size(), 2u) << days;
    }
    // 3600 days back lands in early 2001, which is past the older copy only, so exactly that one
    // is purged.
    EXPECT_TRUE(lar::purge_rotated(dir.path() + "/", "x.log", 3600, late_january));
    EXPECT_EQ(present(), std::set<std::string>{"x.log.20110101-000000"});
}

TEST_F(RotatedFiles, APathWithoutDirectoryWorksInTheWorkingDirectory) {
    // Switches into the temporary directory for this scope, so bare relative names resolve there.
    const WorkingDirectory in(dir.path());
    write_file("app.log", "content");
    EXPECT_EQ(lar::rotate_file("app.log", "", new_years_eve), ".20101231-235959");
    create({"app.log.20100101-000000", "app.logger.20000101-000000"});

    std::set<std::string> found;
    // The prefix here is just a leading part of the name rather than a directory, so the results
    // carry no directory. "app.logger..." does not match the pattern and is not listed.
    EXPECT_TRUE(lar::list_rotated("app", ".log", found));
    EXPECT_EQ(found, (std::set<std::string>{"app.log.20100101-000000", "app.log.20101231-235959"}));

    // The 2010-01-01 copy is more than 30 days old and is removed; the look-alike stays.
    EXPECT_TRUE(lar::purge_rotated("app", ".log", 30, late_january));
    EXPECT_EQ(present(), (std::set<std::string>{"app.log.20101231-235959", "app.logger.20000101-000000"}));
}

TEST_F(RotatedFiles, TheClockOverloadsUseTheCurrentTime) {
    const std::string log = dir / "now.log";
    write_file(log, "");
    // The rotation may cross a second boundary, so any second between the two clock reads is
    // accepted.
    const std::time_t before = std::time(nullptr);
    const std::string suffix = lar::rotate_file(log, "");
    const std::time_t after = std::time(nullptr);
    bool matches = false;
    for (std::time_t t = before; t <= after; ++t) {
        std::tm calendar{};
        char text[32];
        ::gmtime_r(&t, &calendar);
        // Formats the time in UTC with the same pattern the suffix uses.
        std::strftime(text, sizeof text, ".%Y%m%d-%H%M%S", &calendar);
        matches = matches || suffix == text;
    }
    EXPECT_TRUE(matches) << suffix;
    // A one-day purge must keep the copy that was rotated a moment ago.
    EXPECT_FALSE(lar::purge_rotated(dir.path() + "/", "now.log", 1)) << "today's copy stays";
    EXPECT_TRUE(lar::file_exists(log + suffix));
}

}  // namespace
