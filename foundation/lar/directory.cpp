#include "lar/directory.h"

#include <dirent.h>

namespace lar {

struct Directory::record {
    DIR* dir = nullptr;       // null when the directory could not be opened
    dirent* entry = nullptr;  // null when there is no current entry
    std::string pattern;      // empty: every name
};

bool wildcard_match(const char* pattern, const char* name) {
    const char* star_pattern = nullptr;  // pattern just after the last "*" seen
    const char* star_name = nullptr;     // where that star's run ends now
    while (*name != '\0') {
        if (*pattern == '*') {
            while (*pattern == '*') {
                ++pattern;
            }
            if (*pattern == '\0') {
                return true;
            }
            star_pattern = pattern;
            star_name = name;
        } else if (*pattern != '\0' && (*pattern == '?' || *pattern == *name)) {
            ++pattern;
            ++name;
        } else if (star_pattern != nullptr) {
            // The star takes one more byte and the rest is tried again.
            pattern = star_pattern;
            name = ++star_name;
        } else {
            return false;
        }
    }
    while (*pattern == '*') {
        ++pattern;
    }
    return *pattern == '\0';
}

Directory::Directory(const std::string& path) : state(std::make_unique<record>()) {
    state->dir = ::opendir(path.c_str());
}

Directory::Directory(const std::string& path, const std::string& pattern) : Directory(path) {
    if (pattern != "*" && pattern != "*.*") {
        state->pattern = pattern;
    }
}

Directory::~Directory() {
    if (state->dir != nullptr) {
        ::closedir(state->dir);
    }
}

bool Directory::next() {
    if (state->dir == nullptr) {
        return false;
    }
    while ((state->entry = ::readdir(state->dir)) != nullptr) {
        const char* name = state->entry->d_name;
        if (name[0] == '.') {
            continue;
        }
        if (state->pattern.empty() || wildcard_match(state->pattern.c_str(), name)) {
            return true;
        }
    }
    return false;
}

std::string Directory::name() const {
    return state->entry != nullptr ? std::string(state->entry->d_name) : std::string();
}

void Directory::rewind() {
    state->entry = nullptr;
    if (state->dir != nullptr) {
        ::rewinddir(state->dir);
    }
}

}  // namespace lar
