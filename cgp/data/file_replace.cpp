#include "cgp/data/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <vector>

#include "lar/files.h"

namespace cgp {

namespace {

// As many links as the kernel follows in one path before it reports a loop.
constexpr int max_link_hops = 40;
// Names of new files tried before giving up (each taken name is another file's).
constexpr int max_name_tries = 100;
// The longest part of the old name that the new file's name repeats, so that the new name
// stays within the length a directory entry allows.
constexpr std::size_t max_name_part = 200;
// A file that does not exist yet is created with these bits, narrowed by the umask as for any
// new file.
constexpr mode_t created_file_mode = 0666;
// The new file beside an old one is readable by its owner alone until it has the old bits.
constexpr mode_t private_file_mode = 0600;
constexpr mode_t permission_bits = 07777;

std::string name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The directory part of path, with its final "/"; "" for a name in the working directory.
// (lar::directory_of would read a backslash as a separator: not so in a file name here.)
std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::optional<std::string> link_target(const std::string& link) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (length < 0) return std::nullopt;
        if (static_cast<std::size_t>(length) < buffer.size()) return std::string(buffer.data(), length);
        buffer.resize(buffer.size() * 2);
    }
}

// The file that writing to path reaches: path with the symbolic links at its end followed
// (the file need not exist); nothing when the links go round in a loop.
std::optional<std::string> followed_links(std::string path) {
    for (int hop = 0; hop < max_link_hops; ++hop) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return path;
        const std::optional<std::string> target = link_target(path);
        if (!target || target->empty()) return std::nullopt;
        path = (*target)[0] == '/' ? *target : directory_of(path) + *target;
    }
    return std::nullopt;
}

bool write_all(int fd, const std::string& text) { return lar::write_all(fd, text.data(), text.size()); }

bool write_in_place(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, created_file_mode);
    if (fd < 0) return false;
    const bool written = write_all(fd, text);
    return ::close(fd) == 0 && written;
}

// A new file beside a target, removed again unless it has taken the target's place.
class NewFile {
public:
    NewFile(const std::string& target, mode_t mode) {
        static std::atomic<unsigned long> counter{0};
        const std::string stem = directory_of(target) + "." + name_of(target).substr(0, max_name_part) + "." +
                                 std::to_string(::getpid()) + ".";
        for (int attempt = 0; attempt < max_name_tries; ++attempt) {
            const std::string name = stem + std::to_string(counter++);
            fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            if (fd_ >= 0) {
                name_ = name;
                return;
            }
            if (errno != EEXIST) return;
        }
    }
    ~NewFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!name_.empty()) ::unlink(name_.c_str());
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

    bool take_place_of(const std::string& target) {
        if (::rename(name_.c_str(), target.c_str()) != 0) return false;
        name_.clear();
        return true;
    }

private:
    std::string name_;
    int fd_ = -1;
};

// The permission bits are always the saver's to give; the owner only when the saver may give
// it away (otherwise the saver stays the owner, as of any file it creates).
bool take_owner_and_bits(int fd, const struct stat& old) {
    [[maybe_unused]] const bool owner_given = ::fchown(fd, old.st_uid, old.st_gid) == 0;
    return ::fchmod(fd, old.st_mode & permission_bits) == 0;
}

// Whether the old file could be written in place: a file that its bits or its file system
// keep from being written is not replaced either.
bool writable(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

}  // namespace

bool replace_file(const std::string& path, const std::string& text) {
    const std::optional<std::string> target = followed_links(path);
    if (!target) return false;
    struct stat old {};
    const bool exists = ::stat(target->c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode)) return write_in_place(*target, text);
    if (exists && !writable(*target)) return false;

    NewFile file(*target, exists ? private_file_mode : created_file_mode);
    if (!file.is_open()) return false;
    if (exists && !take_owner_and_bits(file.fd(), old)) return false;
    if (!write_all(file.fd(), text) || ::fsync(file.fd()) != 0) return false;
    if (!file.close()) return false;
    return file.take_place_of(*target);
}

}  // namespace cgp
