#pragma once

// Dated copies of a file: the file's path, a tag, "." and the UTC date and time as
// YYYYMMDD-hhmmss, then ".1" once for every such name that was already taken. Nothing here
// throws or logs: failures show in the result. No shared state; relative paths are taken
// from the working directory.
//
// REQUIRES: the rotations of one file are serialised by the caller. Two at once may pick
// the same free name, and the later rename then replaces the earlier copy.

#include <ctime>
#include <set>
#include <string>

namespace lar {

// Renames path to a free dated name for the time now (seconds since the epoch); returns the
// suffix added to the path, or the empty text when the rename failed (the file keeps its
// name). The overload without now uses the current time.
std::string rotate_file(const std::string& path, const std::string& tag, std::time_t now);
std::string rotate_file(const std::string& path, const std::string& tag);

// Fills out with the dated copies, made with an empty tag, of the file whose path is first
// followed by second: the names in its directory (the working directory when the path has
// none) that are exactly its base name, "." and a date and time after the year 2000, with
// any ".1" endings. Each is given as the path's directory part followed by the name. True
// when at least one was found.
bool list_rotated(const std::string& first, const std::string& second, std::set<std::string>& out);

// Removes the dated copies (as list_rotated finds them) whose date is before the UTC day that
// lies days days before now. True when at least one copy was due, whether or not its
// removal succeeded. The overload without now uses the current time.
bool purge_rotated(const std::string& first, const std::string& second, unsigned days, std::time_t now);
bool purge_rotated(const std::string& first, const std::string& second, unsigned days);

}  // namespace lar
