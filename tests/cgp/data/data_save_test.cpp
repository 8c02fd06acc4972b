// Saving a value to a file: the answer says whether the file holds the value, a save that
// fails leaves the old file as it was, and a save that works keeps the file's bits, its owner
// and the links that lead to it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cgp/data/data_set.h"
#include "data_builders.h"
#include "temp_dir.h"

using cgp::DataSet;
using test_support::dictionary_of;

namespace {

// These are the exact texts the printer produces for a one-entry dictionary: a leading newline and
// no newline after the closing brace.
const std::string old_text = "\n{\n  a = old;\n}";
const std::string new_text = "\n{\n  a = new;\n}";
DataSet new_value() { return dictionary_of({{"a", DataSet("new")}}); }

// A user without rights of its own, for saves that root's rights would let through.
constexpr uid_t unprivileged_id = 65534;

// The names are sorted because directory_iterator gives no fixed order; that lets the results be
// compared with literal vectors.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t permission_bits_of(const std::string& path) {
    struct stat status {};
    // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type;
    // a failed stat gives 0.
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Hands the directory and what is in it to the unprivileged user, when the test runs as root.
void give_to_unprivileged_user(const test_support::TempDir& dir) {
    // Without root, the test's own user already owns the directory, so nothing is handed over.
    if (::geteuid() != 0) return;
    // lchown changes the owner of a link itself rather than that of its target; only the top-level
    // names are handed over.
    ASSERT_EQ(::chown(dir.path().c_str(), unprivileged_id, unprivileged_id), 0);
    for (const std::string& name : names_in(dir.path()))
        ASSERT_EQ(::lchown(dir.file(name).c_str(), unprivileged_id, unprivileged_id), 0);
}

bool become_unprivileged_user() {
    if (::geteuid() != 0) return true;
    // setgroups and setgid must come before setuid, because once the user id is dropped the
    // process can no longer change its groups.
    return ::setgroups(0, nullptr) == 0 && ::setgid(unprivileged_id) == 0 && ::setuid(unprivileged_id) == 0;
}

// The values double as the child's exit codes; lost covers a failed fork, death by a signal and a
// timeout.
enum child_outcome { saved = 0, not_saved = 1, not_limited = 2, lost = 3 };

// Saves in a child process after limit has narrowed what the child may do, so that the
// limits stay out of the test's own process.
child_outcome save_in_child(const std::function<bool()>& limit, const DataSet& value, const std::string& path) {
    const pid_t child = ::fork();
    if (child < 0) return lost;
    if (child == 0) {
        // _exit skips the parent's exit handlers in the child, and not_limited keeps a failed
        // setup apart from a refused save.
        if (!limit()) ::_exit(not_limited);
        ::_exit(DataSet::save_file(value, path) ? saved : not_saved);
    }
    // The loop polls up to 3000 times at 10 ms, about 30 seconds, before killing and reaping the
    // child, so a hanging save cannot stall the run.
    for (int i = 0; i < 3000; ++i) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? static_cast<child_outcome>(WEXITSTATUS(status)) : lost;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return lost;
}

TEST(DataSaveTest, AFullDeviceIsNoSave) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // Writes to /dev/full fail for lack of space, so the save must report false.
    EXPECT_FALSE(DataSet::save_file(new_value(), "/dev/full"));
}

TEST(DataSaveTest, APipeIsWrittenInPlace) {
    // What is no regular file cannot be replaced: the text goes into it as it is.
    test_support::TempDir dir;
    const std::string path = dir.file("pipe");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // A non-blocking read-only open returns at once without a writer; once this reader is open, an
    // open of the FIFO for writing does not wait.
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(DataSet::save_file(new_value(), path));
    // The buffer is one byte longer than expected, so any extra output shows up as a mismatch.
    std::string received(new_text.size() + 1, '\0');
    const ssize_t got = ::read(reader, received.data(), received.size());
    ::close(reader);
    // read may return -1 or 0; clamping keeps the negative count out of substr.
    EXPECT_EQ(received.substr(0, got > 0 ? got : 0), new_text);
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    // No temporary file may be left beside the pipe.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pipe"});
}

TEST(DataSaveTest, AFailedSaveLeavesTheOldFile) {
    struct Case {
        const char* name;
        bool as_unprivileged_user;
        mode_t directory_bits;
        mode_t file_bits;
        std::function<bool()> limit;
    };
    // A value far larger than the file size limit below.
    const DataSet large = dictionary_of({{"a", DataSet(std::string(256 * 1024, 'x'))}});
    const rlim_t file_size_limit = 4096;
    const Case cases[] = {
        {"directory where no new file can be made", true, 0555, 0644, [] { return true; }},
        {"file that may not be written", true, 0755, 0444, [] { return true; }},
        {"write that fails half way", false, 0755, 0644,
         [&] {
             const rlimit limit{file_size_limit, file_size_limit};
             // With SIGXFSZ ignored, exceeding RLIMIT_FSIZE makes the write fail with an error
             // instead of killing the child, which would be reported as lost rather than
             // not_saved; both the soft and the hard limit are set.
             return ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const std::string path = dir.write("Main.settings", old_text);
        // Ownership is handed over before the chmod calls, so 0555 denies new files and 0444
        // denies writes even to the owner the child becomes.
        if (c.as_unprivileged_user) give_to_unprivileged_user(dir);
        ASSERT_EQ(::chmod(path.c_str(), c.file_bits), 0);
        ASSERT_EQ(::chmod(dir.path().c_str(), c.directory_bits), 0);
        // Runs only in the child: first it drops to the unprivileged user when the case asks for
        // that, then it applies the case's own limit.
        const auto limit = [&] { return (!c.as_unprivileged_user || become_unprivileged_user()) && c.limit(); };
        EXPECT_EQ(save_in_child(limit, large, path), not_saved);
        // Owner rights on the directory are restored once the child has finished, whatever the
        // case had set.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
        const std::string kept = test_support::read_file(path);
        // Only the size and the first 20 bytes are printed, because a partly written file could
        // hold up to 256 KiB.
        EXPECT_TRUE(kept == old_text) << "the file holds " << kept.size() << " bytes: " << kept.substr(0, 20)
                                      << "...";
        EXPECT_EQ(permission_bits_of(path), c.file_bits);
        // A failed save must leave no temporary file behind.
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"Main.settings"});
    }
}

TEST(DataSaveTest, ASaveKeepsTheFilesBitsAndOwner) {
    // 0604 and 0400 lack the owner write bit, and 0604 grants others more than the group.
    for (const mode_t bits : {0640, 0600, 0604, 0664, 0400}) {
        SCOPED_TRACE(bits);
        test_support::TempDir dir;
        const std::string path = dir.write("Main.settings", old_text);
        ASSERT_EQ(::chmod(path.c_str(), bits), 0);
        // The chmod has already happened; only the save is skipped for such bits when not running
        // as root.
        if (::geteuid() != 0 && (bits & S_IWUSR) == 0) continue;  // only root writes such a file
        ASSERT_TRUE(DataSet::save_file(new_value(), path));
        EXPECT_EQ(test_support::read_file(path), new_text);
        // The bits come back exactly, so 0604 stays 0604 and is not replaced by a default.
        EXPECT_EQ(permission_bits_of(path), bits);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"Main.settings"});
    }
    // Only root may give a file to another user, so the ownership check runs only as root.
    if (::geteuid() == 0) {
        test_support::TempDir dir;
        const std::string path = dir.write("Main.settings", old_text);
        ASSERT_EQ(::chown(path.c_str(), unprivileged_id, unprivileged_id), 0);
        ASSERT_TRUE(DataSet::save_file(new_value(), path));
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, unprivileged_id);
        EXPECT_EQ(status.st_gid, unprivileged_id);
    }
}

TEST(DataSaveTest, ANewFileGetsTheBitsTheUmaskLeaves) {
    for (const mode_t mask : {022, 027, 077}) {
        SCOPED_TRACE(mask);
        test_support::TempDir dir;
        // The umask is changed only around the save and is restored before the assertion, so a
        // failure cannot leave it changed.
        const mode_t saved_mask = ::umask(mask);
        const bool saved = DataSet::save_file(new_value(), dir.file("new.settings"));
        ::umask(saved_mask);
        ASSERT_TRUE(saved);
        EXPECT_EQ(test_support::read_file(dir.file("new.settings")), new_text);
        // For example, mask 027 gives 0666 & ~027 = 0640.
        EXPECT_EQ(permission_bits_of(dir.file("new.settings")), 0666 & ~mask);
    }
}

TEST(DataSaveTest, ASaveThroughALinkReplacesTheFileItLeadsTo) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // name in the directory, target
        std::string saved_through;
        std::string written;  // the name in the directory that holds the text afterwards
    };
    // One outside directory serves all cases; its file is written afresh each round and removed at
    // the end.
    test_support::TempDir outside;
    const Case cases[] = {
        {"link beside its file", {{"Main.settings", "real.settings"}}, "Main.settings", "real.settings"},
        {"link into a subdirectory",
         {{"Main.settings", "sub/real.settings"}},
         "Main.settings",
         "sub/real.settings"},
        {"link to another directory", {{"Main.settings", outside.file("real.settings")}}, "Main.settings", ""},
        {"chain of links",
         {{"Main.settings", "middle"}, {"middle", "real.settings"}},
         "Main.settings",
         "real.settings"},
        {"link to no file yet", {{"Main.settings", "absent.settings"}}, "Main.settings", "absent.settings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        dir.write("real.settings", old_text);
        dir.write("sub/real.settings", old_text);
        test_support::write_file(outside.file("real.settings"), old_text);
        // Relative targets resolve from the directory that holds the link.
        for (const auto& [name, target] : c.links) ASSERT_EQ(::symlink(target.c_str(), dir.file(name).c_str()), 0);
        const std::vector<std::string> names_before = names_in(dir.path());

        ASSERT_TRUE(DataSet::save_file(new_value(), dir.file(c.saved_through)));
        // An empty written field names the file in the outside directory.
        const std::string written = c.written.empty() ? outside.file("real.settings") : dir.file(c.written);
        EXPECT_EQ(test_support::read_file(written), new_text);
        for (const auto& [name, target] : c.links) {
            // Each link must still be a link with the same target: the save replaced the file at
            // the end of the chain, not the link.
            EXPECT_TRUE(std::filesystem::is_symlink(dir.file(name))) << name;
            EXPECT_EQ(std::filesystem::read_symlink(dir.file(name)), target) << name;
        }
        std::vector<std::string> names_after = names_in(dir.path());
        if (c.written == "absent.settings")
            names_after.erase(std::find(names_after.begin(), names_after.end(), c.written));
        EXPECT_EQ(names_after, names_before);
        // No temporary file may be left in the outside directory either.
        EXPECT_EQ(names_in(outside.path()), std::vector<std::string>{"real.settings"});
        std::filesystem::remove(outside.file("real.settings"));
    }
}

TEST(DataSaveTest, LinksInALoopAreNoSave) {
    test_support::TempDir dir;
    ASSERT_EQ(::symlink("b", dir.file("a").c_str()), 0);
    ASSERT_EQ(::symlink("a", dir.file("b").c_str()), 0);
    // A loop of links resolves to no file, so the save fails and creates no name.
    EXPECT_FALSE(DataSet::save_file(new_value(), dir.file("a")));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
