#pragma once

// Writing the whole content of a file so that a write that fails half way leaves the old
// content as it was, and the caller learns of the failure.

#include <string>

namespace cgp {

// Makes text the content of the file at path; true only when every byte was written and the
// file closed without an error.
//
// A regular file, or a path where no file is yet, is replaced: the text goes to a new hidden
// file in the same directory, which takes the old file's owner and permission bits (a file
// that did not exist gets the bits that creating it gives) and is renamed over the old file
// once it is written, synced and closed. When anything fails the new file is removed and the
// old one is untouched. A symbolic link is followed to the file it leads to, which is
// replaced; the link stays a link. Anything else (a device, a pipe) cannot be replaced and is
// written in place.
bool replace_file(const std::string& path, const std::string& text);

}  // namespace cgp
