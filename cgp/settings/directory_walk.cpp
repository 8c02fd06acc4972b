/*
 * Keeps nested directory walks finite, and keeps account names inside their directory when they
 * are joined into paths.
 */
#include "cgp/settings/directory_walk.h"

#include <sys/stat.h>

#include "cgp/settings/settings_lookups.h"

namespace cgp::settings_detail {

bool DirectoryWalk::enter(const std::string& directory) {
    if (depth > max_sub_depth) return false;
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0) return false;
    // A directory is known by its device and inode, so a link back to one already seen is refused.
    if (!visited.emplace(status.st_dev, status.st_ino).second) return false;
    ++depth;
    return true;
}

bool is_safe_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace cgp::settings_detail
