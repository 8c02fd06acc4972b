#pragma once

// Creating, removing and copying directory trees. Nothing here throws: every failure shows
// in the result. No shared state; relative paths are taken from the working directory.

#include <string>

namespace lar {

// Creates the directory path (mode 0755, owner and group set to the process's real user and
// group), with parents first its missing ancestors. path is normalised in place and loses
// one trailing "/". True when path is a directory afterwards; only directories this call
// created change owner.
bool make_directories(std::string& path, bool parents);

// Without recursion: rmdir(path). With recursion: first removes every entry whose name does
// not begin with "." (subdirectories recursively, anything else, symbolic links included,
// by unlink; a link is never followed, so nothing outside the tree is touched), then
// rmdir(path). True when path itself was removed; a directory holding a name beginning with
// "." therefore stays (with everything else in it removed). A path that is itself a symbolic
// link is not entered and not removed.
bool remove_tree(const std::string& path, bool recursive);

// Copies the tree from into the directory to (created with from's permission bits when
// missing; its parent must exist). Names beginning with "." are skipped; links are followed;
// existing files are overwritten (truncated) and keep their permission bits, new ones get
// the source's. Refuses (false, nothing done) when from is not a directory or when to is
// from or lies inside it. True when every entry was copied; an entry that cannot be copied
// (unreadable, not a regular file or directory, a directory already being copied higher up
// - a link loop - or one the copy itself made) is skipped and makes the result false.
bool copy_tree(const std::string& from, const std::string& to);

}  // namespace lar
