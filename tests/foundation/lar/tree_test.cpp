/*
 * Checks three lar directory helpers, make_directories, remove_tree and copy_tree, against the
 * real file system inside a temporary directory. Each fixture builds its tree in SetUp or at the
 * start of a test, then calls one helper and inspects the result. The inspection uses lstat, so
 * links are examined themselves rather than followed. The make_directories fixture runs in the
 * temporary directory as working directory so relative paths land there. The copy_tree fixture
 * pins the umask so expected permission bits do not depend on the caller's environment.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lar/file_tree.h"
#include "lar/files.h"
#include "temp_dir.h"

namespace {

using test_support::TempDir;
using test_support::WorkingDirectory;
using test_support::write_file;
using test_support::read_file;

// Uses lstat so a symbolic link reports its own mode and owner; a failing call is recorded as a
// test failure naming the path, but the zeroed struct is still returned.
struct stat stat_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// True for anything lstat can see, including a dangling link, which stat would report as missing.
bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Sets the process umask for its lifetime and restores the previous one on destruction; umask
// returns the old mask, which is what the constructor stores.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(saved_); }

private:
    mode_t saved_;
};

// ---- make_directories --------------------------------------------------------------------

class MakeDirectories : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir so the directory exists before the working directory moves into it, and
    // cwd is destroyed first because members are destroyed in reverse order.
    WorkingDirectory cwd{dir.path()};
};

// Expects all three levels to be made with the real user and group ids, and exactly one trailing
// slash to be removed from the caller's string, which make_directories changes in place.
TEST_F(MakeDirectories, WithParentsCreatesEveryLevelOwnedByTheRealIds) {
    std::string path = "a/b/c/";
    EXPECT_TRUE(lar::make_directories(path, true));
    EXPECT_EQ(path, "a/b/c") << "one trailing separator is dropped in place";
    for (const char* level : {"a", "a/b", "a/b/c"}) {
        const struct stat info = stat_of(level);
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << level;
        EXPECT_EQ(info.st_uid, ::getuid()) << level;
        EXPECT_EQ(info.st_gid, ::getgid()) << level;
    }
    // Calling again on a directory that already exists succeeds both with and without parents.
    EXPECT_TRUE(lar::make_directories(path, true)) << "an existing directory is fine";
    EXPECT_TRUE(lar::make_directories(path, false));
}

// Each row gives the input, the parents flag, the expected return and the string afterwards;
// is_directory must agree with the return, so a false result also means nothing was made there.
// Backslashes become slashes before the trailing one is dropped, e.g. "win\\dows\\path\\" turns
// into "win/dows/path"; an existing file, a path below it and the empty string all fail.
TEST_F(MakeDirectories, Cases) {
    write_file("file", "");
    const struct {
        const char* path;
        bool parents;
        bool result;
        const char* afterwards;  // what the path reads after the call
    } cases[] = {
        {"logs", true, true, "logs"},
        {"single", false, true, "single"},
        {"missing/child", false, false, "missing/child"},
        {"win\\dows\\path\\", true, true, "win/dows/path"},
        {"file", true, false, "file"},
        {"file/below", true, false, "file/below"},
        {"", true, false, ""},
    };
    for (const auto& c : cases) {
        std::string path = c.path;
        EXPECT_EQ(lar::make_directories(path, c.parents), c.result) << c.path;
        EXPECT_EQ(path, c.afterwards);
        EXPECT_EQ(lar::is_directory(path), c.result) << c.path;
    }
    // The failed "missing/child" without parents must not leave its first level behind.
    EXPECT_FALSE(exists("missing"));
    // An absolute path with a missing parent is created just like a relative one.
    std::string absolute = dir / "abs/olute";
    EXPECT_TRUE(lar::make_directories(absolute, true));
    EXPECT_TRUE(lar::is_directory(dir / "abs/olute"));
}

// Needs root so chown can hand the prepared entries to another user and group; make_directories
// must not change the owner of a file it rejects or of an existing parent it passes through, while
// the new child still gets the real ids.
TEST_F(MakeDirectories, LeavesTheOwnerOfWhatItDidNotCreate) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing owners needs the superuser";
    }
    constexpr uid_t other_user = 65534;
    constexpr gid_t other_group = 65534;
    write_file("taken", "");
    ASSERT_EQ(::chown("taken", other_user, other_group), 0);
    ASSERT_EQ(::mkdir("theirs", 0755), 0);
    ASSERT_EQ(::chown("theirs", other_user, other_group), 0);

    std::string file = "taken";
    EXPECT_FALSE(lar::make_directories(file, false));
    std::string below = "theirs/mine";
    EXPECT_TRUE(lar::make_directories(below, true));

    for (const char* path : {"taken", "theirs"}) {
        EXPECT_EQ(stat_of(path).st_uid, other_user) << path;
        EXPECT_EQ(stat_of(path).st_gid, other_group) << path;
    }
    EXPECT_EQ(stat_of("theirs/mine").st_uid, ::getuid());
}

// ---- remove_tree -------------------------------------------------------------------------

class RemoveTree : public ::testing::Test {
protected:
    // Builds plain files, nested directories, links to a directory and a file outside the tree and
    // a dangling link, so removal can be checked not to follow links out of the tree.
    void SetUp() override {
        ::mkdir((dir / "outside").c_str(), 0755);
        write_file(dir / "outside/keep", "precious");
        ::mkdir((dir / "tree").c_str(), 0755);
        ::mkdir((dir / "tree/sub").c_str(), 0755);
        ::mkdir((dir / "tree/sub/deeper").c_str(), 0755);
        write_file(dir / "tree/file", "x");
        write_file(dir / "tree/sub/deeper/file", "y");
        ::symlink((dir / "outside").c_str(), (dir / "tree/link-to-dir").c_str());
        ::symlink((dir / "outside/keep").c_str(), (dir / "tree/sub/link-to-file").c_str());
        ::symlink("nowhere", (dir / "tree/dangling").c_str());
    }
    // The content of outside/keep is what proves no link target was deleted.
    void expect_outside_intact() { EXPECT_EQ(read_file(dir / "outside/keep"), "precious"); }
    TempDir dir;
};

// Recursive removal deletes the links themselves, the dangling one included, and leaves their
// targets alone.
TEST_F(RemoveTree, RecursiveRemovesLinksNotTheirTargets) {
    EXPECT_TRUE(lar::remove_tree(dir / "tree", true));
    EXPECT_FALSE(exists(dir / "tree"));
    expect_outside_intact();
}

// Without recursion a non-empty directory is refused and left whole, an empty one with a trailing
// slash is removed, and a missing path fails in both modes.
TEST_F(RemoveTree, WithoutRecursionOnlyAnEmptyDirectory) {
    EXPECT_FALSE(lar::remove_tree(dir / "tree", false));
    EXPECT_TRUE(exists(dir / "tree/file"));
    ::mkdir((dir / "empty").c_str(), 0755);
    EXPECT_TRUE(lar::remove_tree(dir / "empty/", false));
    EXPECT_FALSE(exists(dir / "empty"));
    EXPECT_FALSE(lar::remove_tree(dir / "missing", false));
    EXPECT_FALSE(lar::remove_tree(dir / "missing", true));
}

// A name starting with a dot is left in place by the recursive walk, so the directories holding it
// cannot go and the call reports false, while every other entry, the link included, is removed.
TEST_F(RemoveTree, HiddenNamesStayAndTheDirectoryWithThem) {
    write_file(dir / "tree/sub/.hidden", "");
    EXPECT_FALSE(lar::remove_tree(dir / "tree", true));
    EXPECT_TRUE(exists(dir / "tree/sub/.hidden"));
    EXPECT_FALSE(exists(dir / "tree/file"));
    EXPECT_FALSE(exists(dir / "tree/sub/deeper"));
    EXPECT_FALSE(exists(dir / "tree/link-to-dir"));
    expect_outside_intact();
}

// The top path is itself a link to outside; with zero, one or two trailing slashes the call must
// fail without deleting the link or anything behind it.
TEST_F(RemoveTree, ALinkGivenAsTheTreeIsNotEntered) {
    ::symlink((dir / "outside").c_str(), (dir / "alias").c_str());
    for (const std::string& path : {dir / "alias", dir / "alias/", dir / "alias//"}) {
        EXPECT_FALSE(lar::remove_tree(path, true)) << path;
        expect_outside_intact();
        EXPECT_TRUE(exists(dir / "alias"));
    }
}

// ---- copy_tree ---------------------------------------------------------------------------

class CopyTree : public ::testing::Test {
protected:
    // Gives src 0750, sub 0700 and small 0640 so the copied modes can be compared with distinct
    // values.
    void SetUp() override {
        ::mkdir((dir / "src").c_str(), 0750);
        ::mkdir((dir / "src/sub").c_str(), 0700);
        write_file(dir / "src/small", "short");
        ::chmod((dir / "src/small").c_str(), 0640);
        // Appends two bytes per step, 20000 in all: a letter from i * 7 % 26 and the raw byte i %
        // 256, e.g. i = 1 gives 'h' then byte 1, so the content includes NUL and high bytes.
        for (std::size_t i = 0; i < 10000; ++i) {
            big += static_cast<char>('a' + i * 7 % 26);
            big += static_cast<char>(i % 256);
        }
        write_file(dir / "src/sub/big", big);
        // A dot file in src checks that copy_tree skips hidden names.
        write_file(dir / "src/.hidden", "");
    }
    // Declared first so the umask is already 022 when dir is made and is restored only after dir
    // is destroyed.
    UmaskGuard mask{022};
    TempDir dir;
    std::string big;
};

// Modes are masked with 07777 to drop the file type bits before comparing with the source
// permissions.
TEST_F(CopyTree, CopiesContentsAndPermissions) {
    EXPECT_TRUE(lar::copy_tree(dir / "src", dir / "dst"));
    EXPECT_EQ(read_file(dir / "dst/small"), "short");
    EXPECT_EQ(read_file(dir / "dst/sub/big"), big);
    EXPECT_FALSE(exists(dir / "dst/.hidden"));
    EXPECT_EQ(stat_of(dir / "dst").st_mode & 07777, 0750u);
    EXPECT_EQ(stat_of(dir / "dst/sub").st_mode & 07777, 0700u);
    EXPECT_EQ(stat_of(dir / "dst/small").st_mode & 07777, 0640u);
}

// A shorter source file over a longer existing one must leave no tail of the old content; trailing
// slashes on both paths are accepted and the existing dst is copied into.
TEST_F(CopyTree, OverwritesALongerFileCompletely) {
    ::mkdir((dir / "dst").c_str(), 0755);
    write_file(dir / "dst/small", "a much longer existing content");
    EXPECT_TRUE(lar::copy_tree(dir / "src/", dir / "dst/"));
    EXPECT_EQ(read_file(dir / "dst/small"), "short");
    EXPECT_EQ(read_file(dir / "dst/sub/big"), big);
}

// Every target that lies inside src, directly, with a trailing slash, through the alias link or
// via "..", is refused; the checks afterwards show nothing was written inside src.
TEST_F(CopyTree, RefusesToCopyIntoItself) {
    ::symlink((dir / "src").c_str(), (dir / "alias").c_str());
    for (const std::string& target : {dir / "src", dir / "src/", dir / "src/sub", dir / "src/new",
                                      dir / "alias/new", dir / "src/sub/../new", dir / "alias"}) {
        EXPECT_FALSE(lar::copy_tree(dir / "src", target)) << target;
    }
    EXPECT_FALSE(exists(dir / "src/new"));
    EXPECT_FALSE(exists(dir / "src/sub/small"));
    EXPECT_FALSE(exists(dir / "src/sub/sub"));
}

// up points to src and self to src/sub, so following links blindly would never end; copy_tree must
// stop, return false and still copy the other entries.
TEST_F(CopyTree, LinkLoopsEndAndAreReported) {
    ::symlink("..", (dir / "src/sub/up").c_str());
    ::symlink((dir / "src/sub").c_str(), (dir / "src/sub/self").c_str());
    EXPECT_FALSE(lar::copy_tree(dir / "src", dir / "dst"));
    EXPECT_EQ(read_file(dir / "dst/sub/big"), big) << "the rest is copied";
    // dst/sub/up/sub would exist had the loop through up been followed one level.
    EXPECT_FALSE(exists(dir / "dst/sub/up/sub"));
}

// A link in src to dst would copy dst into itself; it is skipped and reported by false while the
// rest still arrives.
TEST_F(CopyTree, ALinkIntoTheTargetIsNotCopiedIntoItself) {
    ::symlink((dir / "dst").c_str(), (dir / "src/to-target").c_str());
    EXPECT_FALSE(lar::copy_tree(dir / "src", dir / "dst"));
    EXPECT_EQ(read_file(dir / "dst/small"), "short");
    EXPECT_FALSE(exists(dir / "dst/to-target"));
}

// Links inside src are followed: the directory link becomes a real directory holding the target's
// file, and the file link becomes a copy of small.
TEST_F(CopyTree, FollowsLinksToFilesAndDirectories) {
    ::mkdir((dir / "elsewhere").c_str(), 0755);
    write_file(dir / "elsewhere/f", "far");
    ::symlink((dir / "elsewhere").c_str(), (dir / "src/dirlink").c_str());
    ::symlink((dir / "src/small").c_str(), (dir / "src/filelink").c_str());
    EXPECT_TRUE(lar::copy_tree(dir / "src", dir / "dst"));
    EXPECT_EQ(read_file(dir / "dst/dirlink/f"), "far");
    EXPECT_EQ(read_file(dir / "dst/filelink"), "short");
    EXPECT_TRUE(S_ISDIR(stat_of(dir / "dst/dirlink").st_mode));
}

// Opening a fifo for reading could block, so it must be reported instead of copied, as is the
// dangling link, while the regular files are still copied.
TEST_F(CopyTree, ReportsWhatCannotBeCopied) {
    ASSERT_EQ(::mkfifo((dir / "src/fifo").c_str(), 0644), 0);
    ::symlink("nowhere", (dir / "src/dangling").c_str());
    EXPECT_FALSE(lar::copy_tree(dir / "src", dir / "dst")) << "must not block on the pipe";
    EXPECT_EQ(read_file(dir / "dst/small"), "short");
    EXPECT_FALSE(exists(dir / "dst/fifo"));

    // A missing source, a source that is a file, a target whose parent is missing and a target
    // that is an existing file all fail, and the file source must create nothing.
    EXPECT_FALSE(lar::copy_tree(dir / "missing", dir / "other"));
    EXPECT_FALSE(lar::copy_tree(dir / "src/small", dir / "other"));
    EXPECT_FALSE(exists(dir / "other"));
    EXPECT_FALSE(lar::copy_tree(dir / "src", dir / "no/parent"));
    write_file(dir / "plain", "");
    EXPECT_FALSE(lar::copy_tree(dir / "src", dir / "plain"));
}

// dst/small is a link to /dev/full, where every write fails for lack of space; the failed write is
// reported while the other files are still copied.
TEST_F(CopyTree, ReportsAFailedWrite) {
    if (::access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    ::mkdir((dir / "dst").c_str(), 0755);
    ::symlink("/dev/full", (dir / "dst/small").c_str());
    EXPECT_FALSE(lar::copy_tree(dir / "src", dir / "dst"));
    EXPECT_EQ(read_file(dir / "dst/sub/big"), big);
}

}  // namespace
