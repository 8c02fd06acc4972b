#pragma once

// Guards the walks through nested ".sub" directories: a walk descends at most max_sub_depth
// levels and never enters the same directory twice, so a link that points back up the tree
// cannot make it run for ever.

#include <sys/types.h>

#include <set>
#include <string>
#include <utility>

namespace cgp::settings_detail {

class DirectoryWalk {
public:
    // True the first time a directory is entered within the depth limit; the caller then
    // calls leave when done with it.
    bool enter(const std::string& directory);
    void leave() { --depth; }

private:
    std::set<std::pair<dev_t, ino_t>> visited;
    unsigned depth = 0;
};

// An account name that stays inside its directory when made into a path.
bool is_safe_name(const std::string& name);

}  // namespace cgp::settings_detail
