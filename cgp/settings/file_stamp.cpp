/*
 * Fills a stamp from stat; any failure of stat gives the default stamp of no file.
 */
#include "cgp/settings/file_stamp.h"

#include <sys/stat.h>

namespace cgp {

file_stamp stamp_of(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    return {info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_size};
}

}  // namespace cgp
