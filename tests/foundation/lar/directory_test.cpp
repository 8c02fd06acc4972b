/*
 * Tests wildcard matching and directory listing. Matching is checked from a table of pattern, name
 * and expected result. Listings run in a fresh TempDir that a fixture fills with plain files,
 * dot-names and subdirectories. Each listing is drained through next() and name() into a set, so
 * the order of entries does not matter.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <string>

#include "lar/directory.h"
#include "temp_dir.h"

namespace {

using test_support::TempDir;
using test_support::write_file;

// '*' matches any run of characters, including an empty one, and '?' matches exactly one
// character. Matching is case-sensitive and must cover the whole name.
TEST(WildcardMatch, Cases) {
    const struct {
        const char* pattern;
        const char* name;
        bool matches;
    } cases[] = {
        {"*.settings", "Main.settings", true},
        {"*.settings", "Main.Settings", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a?c", "abbc", false},
        {"*", "", true},
        {"*", "anything", true},
        {"", "", true},
        {"", "a", false},
        {"a", "", false},
        {"*a", "ba", true},
        {"*a", "ab", false},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXcYb", false},
        {"a**b", "ab", true},
        {"*.*", "noextension", false},
        {"*.*", "a.b", true},
        {"*ab", "aab", true},
        {"*aab", "aaab", true},
        {"*?", "", false},
        {"?*", "x", true},
        {"x*y*", "xay", true},
        {"ab", "abc", false},
        {"abc", "ab", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lar::wildcard_match(c.pattern, c.name), c.matches)
            << "pattern '" << c.pattern << "' name '" << c.name << "'";
    }
}

std::set<std::string> list(lar::Directory& directory) {
    std::set<std::string> names;
    // next() moves to the following matching entry and returns false once there are none left.
    while (directory.next()) {
        names.insert(directory.name());
    }
    return names;
}

class DirectoryListing : public ::testing::Test {
protected:
    void SetUp() override {
        // Names beginning with a dot, files and directories alike, must never be listed. The sub.d
        // directory must be.
        for (const char* name : {"Main.settings", "Router.data", "README", "a", "ab", ".hidden", ".x.settings"}) {
            write_file(dir / name, "");
        }
        ::mkdir((dir / "sub.d").c_str(), 0755);
        ::mkdir((dir / ".git").c_str(), 0755);
    }
    TempDir dir;
};

TEST_F(DirectoryListing, Patterns) {
    // For a listing, an empty pattern, "*" and "*.*" all give every visible name, even dotless
    // ones like README. wildcard_match alone rejects "*.*" against a dotless name.
    const std::set<std::string> visible = {"Main.settings", "Router.data", "README", "a", "ab", "sub.d"};
    const struct {
        const char* pattern;
        std::set<std::string> names;
    } cases[] = {
        {"", visible},
        {"*", visible},
        {"*.*", visible},
        {"?", {"a"}},
        {"a?", {"ab"}},
        {"*.settings", {"Main.settings"}},
        {"*.d*", {"Router.data", "sub.d"}},
        {"none", {}},
    };
    for (const auto& c : cases) {
        lar::Directory directory(dir.path(), c.pattern);
        EXPECT_EQ(list(directory), c.names) << "pattern '" << c.pattern << "'";
    }
    lar::Directory plain(dir.path());
    EXPECT_EQ(list(plain), visible);
}

TEST_F(DirectoryListing, CurrentEntryAndRewind) {
    lar::Directory directory(dir.path(), "README");
    // name() is empty before the first next() and after the end. rewind() starts again from before
    // the first entry.
    EXPECT_EQ(directory.name(), "");
    ASSERT_TRUE(directory.next());
    EXPECT_EQ(directory.name(), "README");
    EXPECT_FALSE(directory.next());
    EXPECT_EQ(directory.name(), "");
    EXPECT_FALSE(directory.next()) << "stays at the end";
    directory.rewind();
    EXPECT_EQ(directory.name(), "");
    ASSERT_TRUE(directory.next());
    EXPECT_EQ(directory.name(), "README");
}

TEST(Directory, UnopenableHasNoEntries) {
    TempDir dir;
    write_file(dir / "file", "");
    // A missing path, a regular file and an empty path all behave as an empty listing rather than
    // throwing, rewind() included.
    for (const std::string& path : {dir / "missing", dir / "file", std::string()}) {
        lar::Directory directory(path);
        EXPECT_FALSE(directory.next()) << path;
        EXPECT_EQ(directory.name(), "");
        directory.rewind();
        EXPECT_FALSE(directory.next());
    }
}

}  // namespace
