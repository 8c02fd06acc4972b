#include "lar/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "lar/directory.h"
#include "lar/files.h"

namespace lar {

namespace {

constexpr mode_t new_directory_mode = 0755;
constexpr mode_t permission_bits = 07777;
constexpr std::size_t copy_block = 4096;

// ---- removal -----------------------------------------------------------------------------

// Owns one descriptor; closes it when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports close's result (a late write error shows here).
    bool close() {
        const int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in the open directory fd that do not begin with "."; fd stays open.
std::vector<std::string> visible_names(int fd) {
    std::vector<std::string> names;
    const int own = ::dup(fd);
    if (own < 0) {
        return names;
    }
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(own));
    if (!dir) {
        ::close(own);
        return names;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    return names;
}

// Removes what it can below the open directory fd. Every step works relative to an open
// descriptor and never follows a link, so a link (or a directory swapped for one meanwhile)
// cannot lead the removal out of the tree.
void remove_contents(int fd) {
    for (const std::string& name : visible_names(fd)) {
        struct stat info {};
        if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            const Descriptor child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.valid()) {
                remove_contents(child.get());
            }
            ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(fd, name.c_str(), 0);
        }
    }
}

// path without its trailing "/" (a lone "/" stays), so that a final link is not resolved.
std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// ---- copying -----------------------------------------------------------------------------

using Identity = std::pair<dev_t, ino_t>;

Identity identity_of(const struct stat& info) { return {info.st_dev, info.st_ino}; }

bool copy_file(const std::string& from, const std::string& to, mode_t mode) {
    // Non-blocking so that a special file swapped in meanwhile cannot stall the open.
    Descriptor in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat source {};
    if (!in.valid() || ::fstat(in.get(), &source) != 0 || !S_ISREG(source.st_mode)) {
        return false;
    }
    struct stat existing {};
    if (::stat(to.c_str(), &existing) == 0 && identity_of(existing) == identity_of(source)) {
        return false;  // truncating the target would destroy the source
    }
    Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & permission_bits));
    if (!out.valid()) {
        return false;
    }
    std::array<char, copy_block> block{};
    for (;;) {
        const ssize_t got = ::read(in.get(), block.data(), block.size());
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (!write_all(out.get(), block.data(), static_cast<std::size_t>(got))) {
            return false;
        }
    }
    return out.close();
}

class TreeCopy {
public:
    // Both directories end with "/".
    bool copy_directory(const std::string& from, const std::string& to) {
        struct stat source {};
        if (::stat(from.c_str(), &source) != 0 || !S_ISDIR(source.st_mode)) {
            return false;
        }
        const Identity id = identity_of(source);
        if (ancestors.count(id) != 0 || made.count(id) != 0) {
            return false;  // a link loop, or a directory this copy wrote
        }
        const std::string target = to.substr(0, to.size() - 1);
        if (::mkdir(target.c_str(), source.st_mode & permission_bits) != 0 && errno != EEXIST) {
            return false;
        }
        struct stat written {};
        if (::stat(target.c_str(), &written) != 0 || !S_ISDIR(written.st_mode)) {
            return false;
        }
        made.insert(identity_of(written));
        if (made.count(id) != 0) {
            return false;  // the target is the source itself
        }

        ancestors.insert(id);
        bool complete = true;
        Directory directory(from);
        while (directory.next()) {
            const std::string name = directory.name();
            struct stat entry {};
            if (::stat((from + name).c_str(), &entry) != 0) {
                complete = false;
            } else if (S_ISDIR(entry.st_mode)) {
                complete = copy_directory(from + name + "/", to + name + "/") && complete;
            } else if (S_ISREG(entry.st_mode)) {
                complete = copy_file(from + name, to + name, entry.st_mode) && complete;
            } else {
                complete = false;  // devices, pipes and sockets are not copied
            }
        }
        ancestors.erase(id);
        return complete;
    }

private:
    std::set<Identity> ancestors;  // source directories being copied, outermost first
    std::set<Identity> made;       // target directories of this copy
};

// The canonical form of path, which need not exist as long as its parent does.
std::string canonical_target(const std::string& path) {
    std::array<char, PATH_MAX> resolved{};
    if (::realpath(path.c_str(), resolved.data()) != nullptr) {
        return resolved.data();
    }
    const std::string trimmed = without_trailing_slashes(path);
    const auto slash = trimmed.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : trimmed.substr(0, slash));
    const std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (last.empty() || last == "." || last == ".." || ::realpath(parent.c_str(), resolved.data()) == nullptr) {
        return {};
    }
    std::string result = resolved.data();
    if (result != "/") {
        result += '/';
    }
    return result + last;
}

bool is_same_or_inside(const std::string& path, const std::string& directory) {
    return path == directory || directory == "/" ||
           (path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
            path[directory.size()] == '/');
}

}  // namespace

bool make_directories(std::string& path, bool parents) {
    normalize_path(path);
    if (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    if (is_directory(path)) {
        return true;
    }
    if (parents) {
        const auto slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            std::string parent = path.substr(0, slash);
            if (!make_directories(parent, true)) {
                return false;
            }
        }
    }
    if (::mkdir(path.c_str(), new_directory_mode) != 0) {
        // Someone else may have made it meanwhile; then it is not ours to change.
        return errno == EEXIST && is_directory(path);
    }
    if (::chown(path.c_str(), ::getuid(), ::getgid()) != 0) {
        // Best effort: the directory exists, which is what the caller asked for.
    }
    return true;
}

bool remove_tree(const std::string& path, bool recursive) {
    const std::string directory = without_trailing_slashes(path);
    if (recursive) {
        const Descriptor top(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (top.valid()) {
            remove_contents(top.get());
        }
    }
    return ::rmdir(directory.c_str()) == 0;
}

bool copy_tree(const std::string& from, const std::string& to) {
    std::string source = from;
    std::string target = to;
    normalize_path(source);
    normalize_path(target);
    if (source.empty() || target.empty() || !is_directory(source)) {
        return false;
    }
    const std::string real_source = canonical_target(source);
    const std::string real_target = canonical_target(target);
    if (real_source.empty() || real_target.empty() || is_same_or_inside(real_target, real_source)) {
        return false;
    }
    if (source.back() != '/') {
        source += '/';
    }
    if (target.back() != '/') {
        target += '/';
    }
    TreeCopy copy;
    return copy.copy_directory(source, target);
}

}  // namespace lar
