#pragma once
// A configuration file written again whole: the new text goes to a temporary file beside the
// file, synced, then renamed over it, so that a reader sees the old text or the new one and a
// crash leaves no part file. Where the path is a symbolic link (an administrator's file kept in
// a shared place), the file it leads to is the one replaced, and the link stays.
#include <sys/types.h>

#include <string>

namespace brev {

// The file that `path` leads to through its symbolic links; `path` itself when it is none or
// when the link leads nowhere yet.
std::string fileBehindLinks(const std::string& path);

// Replaces the file at `path` (through its links) by `text` with `mode`, keeping the old file's
// owner and group where it had one (as root). false with errno set when it could not be
// written; the old file is then as it was.
bool replaceFile(const std::string& path, const std::string& text, mode_t mode);

}  // namespace brev
