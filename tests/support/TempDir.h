#pragma once
// A temporary directory for one test, removed with everything below it when the object goes.
#include <sys/types.h>

#include <string>

namespace brevtest {

// Whether `path` names something (a link is followed), and the owner of what it names
// ((uid_t)-1 when nothing).
bool exists(const std::string& path);
uid_t ownerOf(const std::string& path);

// Removes `path` and what is below it without following a symbolic link anywhere (a link is
// removed, never what it names) and without a shell; false when something could not go.
bool removeTree(const std::string& path);

class TempDir {
public:
    // Made below $TMPDIR (or /tmp) as "<prefix>.XXXXXX", mode 0700.
    explicit TempDir(const std::string& prefix = "brevtest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // A name in the directory.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // False when the directory could not be made (path() is then empty).
    bool made() const { return !path_.empty(); }

private:
    std::string path_;
};

}  // namespace brevtest
