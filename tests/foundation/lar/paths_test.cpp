/*
 * Checks the lar file helpers against real entries made in a fresh TempDir for each test. It
 * covers existence and directory tests for each file kind, readability and writability probes, and
 * size and modification time by path and by FILE*. It also covers the wrappers over open, close,
 * rename and unlink, the path text helpers, absolute_path against its length limit, and
 * lar::ofstream. Failures show up as false from the probes, -1 from size, time, open and close,
 * and an empty string when absolute_path would not fit.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lar/files.h"
#include "lar/ofstream.h"
#include "temp_dir.h"

namespace {

using test_support::TempDir;
using test_support::WorkingDirectory;
using test_support::write_file;
using test_support::read_file;

// Each test gets its own temporary directory, and dir / name builds a path inside it.
class Paths : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(Paths, KindTests) {
    // Creates every kind of entry the cases need: a file, a directory, symlinks to both, a FIFO
    // and a socket.
    write_file(dir / "file", "abc");
    ::mkdir((dir / "sub").c_str(), 0755);
    ::symlink((dir / "sub").c_str(), (dir / "link-to-dir").c_str());
    ::symlink((dir / "file").c_str(), (dir / "link-to-file").c_str());
    ::mkfifo((dir / "fifo").c_str(), 0644);
    // A socket's file type shares a bit with the directory type.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = dir / "socket";
    // sun_path must keep room for a terminating byte; copy adds none, but the zero-initialized
    // address already holds it.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    // Binding creates the socket file on disk, and closing the descriptor leaves that file in
    // place.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(listener);

    // By these cases, file_exists is true only for entries that are not directories, symlinks are
    // followed, and a path below a regular file counts as neither.
    const struct {
        const char* name;
        bool exists;
        bool directory;
    } cases[] = {
        {"file", true, false},        {"sub", false, true},          {"missing", false, false},
        {"link-to-dir", false, true}, {"link-to-file", true, false}, {"fifo", true, false},
        {"file/below", false, false}, {"socket", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lar::file_exists(dir / c.name), c.exists) << c.name;
        EXPECT_EQ(lar::is_directory(dir / c.name), c.directory) << c.name;
    }
}

TEST_F(Paths, ReadableAndWritable) {
    write_file(dir / "file", "abc");
    EXPECT_TRUE(lar::is_readable(dir / "file"));
    EXPECT_TRUE(lar::is_writable(dir / "file"));
    EXPECT_EQ(read_file(dir / "file"), "abc") << "probing must write nothing";

    EXPECT_FALSE(lar::is_readable(dir / "missing"));
    EXPECT_FALSE(lar::is_writable(dir / "missing"));
    EXPECT_FALSE(lar::file_exists(dir / "missing")) << "probing must not create the file";

    // A directory can be read but not opened as a file for writing.
    EXPECT_TRUE(lar::is_readable(dir.path()));
    EXPECT_FALSE(lar::is_writable(dir.path()));

    if (::geteuid() != 0) {  // the superuser passes every permission check
        // Mode 0400 leaves the file readable but not writable. With 0200 both probes are expected
        // false, so a write-only file is not reported writable.
        write_file(dir / "locked", "x");
        ::chmod((dir / "locked").c_str(), 0400);
        EXPECT_TRUE(lar::is_readable(dir / "locked"));
        EXPECT_FALSE(lar::is_writable(dir / "locked"));
        ::chmod((dir / "locked").c_str(), 0200);
        EXPECT_FALSE(lar::is_readable(dir / "locked"));
        EXPECT_FALSE(lar::is_writable(dir / "locked"));
    }
}

TEST_F(Paths, SizeAndTime) {
    write_file(dir / "file", std::string(5000, 'x'));
    // utimes takes the access time first and the modification time second, so only 1234567890
    // should come back from file_mtime.
    const timeval times[2] = {{1000000000, 0}, {1234567890, 0}};
    ASSERT_EQ(::utimes((dir / "file").c_str(), times), 0);

    EXPECT_EQ(lar::file_size(dir / "file"), 5000);
    EXPECT_EQ(lar::file_mtime(dir / "file"), 1234567890);
    EXPECT_EQ(lar::file_mtime(dir / "missing"), -1);
    EXPECT_EQ(lar::file_size(dir / "missing"), -1);

    std::FILE* stream = std::fopen((dir / "file").c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    // The FILE* overloads report on the open stream's file and return -1 for a null stream.
    EXPECT_EQ(lar::file_size(stream), 5000);
    EXPECT_EQ(lar::file_mtime(stream), 1234567890);
    std::fclose(stream);
    EXPECT_EQ(lar::file_size(static_cast<std::FILE*>(nullptr)), -1);
    EXPECT_EQ(lar::file_mtime(static_cast<std::FILE*>(nullptr)), -1);
}

TEST_F(Paths, SystemCallWrappers) {
    // Clearing the umask lets the mode check below see exactly the permissions open_file asks for.
    const mode_t old_mask = ::umask(0);
    const int fd = lar::open_file(dir / "new", O_WRONLY | O_CREAT | O_EXCL);
    ::umask(old_mask);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "hello", 5), 5);
    EXPECT_EQ(lar::close_file(fd), 0);
    EXPECT_EQ(lar::close_file(fd), -1) << "already closed";
    struct stat info {};
    ASSERT_EQ(::stat((dir / "new").c_str(), &info), 0);
    // With no umask bits, the new file ends up with mode 0666.
    EXPECT_EQ(info.st_mode & 0777, 0666u);

    // O_EXCL makes a second create of the same name fail with -1.
    EXPECT_EQ(lar::open_file(dir / "new", O_WRONLY | O_CREAT | O_EXCL), -1);
    EXPECT_EQ(lar::open_file(dir / "missing", O_RDONLY), -1);

    EXPECT_TRUE(lar::rename_file(dir / "new", dir / "renamed"));
    // rename_file and remove_file report failure as false, here because the source name no longer
    // exists.
    EXPECT_FALSE(lar::rename_file(dir / "new", dir / "again"));
    EXPECT_EQ(read_file(dir / "renamed"), "hello");
    EXPECT_TRUE(lar::remove_file(dir / "renamed"));
    EXPECT_FALSE(lar::remove_file(dir / "renamed"));
    EXPECT_FALSE(lar::remove_file(dir.path())) << "unlink does not remove directories";
}

TEST(PathText, NormalizeAndDirectoryOf) {
    std::string path = "a\\b\\c";
    // normalize_path rewrites backslashes to slashes in place and returns a reference to the same
    // string.
    EXPECT_EQ(&lar::normalize_path(path), &path);
    EXPECT_EQ(path, "a/b/c");
    path = "a/b";
    EXPECT_EQ(lar::normalize_path(path), "a/b");

    // directory_of keeps the trailing slash, converts backslashes first, and answers "./" when the
    // path has no slash at all.
    const struct {
        const char* path;
        const char* directory;
    } cases[] = {
        {"/usr/local/bin/prog", "/usr/local/bin/"},
        {"dir\\sub\\prog", "dir/sub/"},
        {"prog", "./"},
        {"/prog", "/"},
        {"", "./"},
        {"dir/", "dir/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lar::directory_of(c.path), c.directory) << c.path;
    }
}

TEST_F(Paths, AbsolutePath) {
    EXPECT_EQ(lar::absolute_path("/etc"), "/etc");
    const WorkingDirectory in(dir.path());
    const std::string cwd = std::filesystem::current_path().string();
    // Relative paths are joined to the current directory with one slash; an empty path gives that
    // directory with a trailing slash.
    EXPECT_EQ(lar::absolute_path("logs"), cwd + "/logs");
    EXPECT_EQ(lar::absolute_path(""), cwd + "/");

    // The result, with its terminating byte, must fit in the limit.
    const std::size_t room = lar::absolute_path_limit - cwd.size() - 2;
    // With limit L and a cwd of length n, room is L - n - 2. The result then has n + 1 + room = L
    // - 1 characters, which fit in L with the terminating byte. One more x would need L + 1, so an
    // empty string comes back.
    EXPECT_EQ(lar::absolute_path(std::string(room, 'x')), cwd + "/" + std::string(room, 'x'));
    EXPECT_EQ(lar::absolute_path(std::string(room + 1, 'x')), "");
}

TEST_F(Paths, OutputStreamOpensAndClosesItsFile) {
    {
        // lar::ofstream takes a path and an open mode like std::ofstream, and closes the file in
        // its destructor.
        lar::ofstream out(dir / "out", std::ios::out | std::ios::binary);
        ASSERT_TRUE(out.is_open());
        out << "first";
    }
    EXPECT_EQ(read_file(dir / "out"), "first") << "destructor flushes and closes";
    {
        lar::ofstream out(dir / "out", std::ios::out | std::ios::app);
        out << "+more";
    }
    EXPECT_EQ(read_file(dir / "out"), "first+more");
    // Opening inside a missing directory does not throw; it leaves the stream closed with failbit
    // set.
    lar::ofstream bad(dir / "missing/out");
    EXPECT_FALSE(bad.is_open());
    EXPECT_TRUE(bad.fail());
    // lar::ofstream cannot be copied and can be passed wherever a std::ofstream is expected.
    static_assert(!std::is_copy_constructible_v<lar::ofstream>);
    static_assert(std::is_base_of_v<std::ofstream, lar::ofstream>);
}

}  // namespace
