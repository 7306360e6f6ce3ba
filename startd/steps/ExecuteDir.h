#pragma once
// Removal of leftover files and trees in the execute directory, the start-up scan of that
// directory, and the environment the daemon's children inherit.
#include <functional>
#include <string>

namespace startd {

constexpr unsigned kOwnerOfPath = 0xFFFFFFFFu;

// Removes a directory tree without following symbolic links (a link is removed, never its
// target).  0 when the directory is gone, -1 otherwise.
int removeDir(const char* path);
// Removes one file (or link) as the given user; kOwnerOfPath means the owner that lstat reports.
void cleanup_file(const char* path, unsigned uid);
// Removes a directory tree as the given user; kOwnerOfPath means the directory's owner.
void cleanup_dir(const char* path, unsigned uid);

// Creates (or checks) the terminated directory: a real directory, not writable by others.
// 0 on success, else an errno value.
int make_terminated_dir(const std::string& path);

// The file of the execute directory whose lock the running execution daemon holds; the
// start-up scan leaves it (when it is the daemon's own file).
constexpr const char* kExecuteDirLockName = "startd_lock";

// Start-up scan of the execute directory.  Status files are handed to reconstruct (bare name),
// the terminated directory is created, left-over entries are removed as their owners, and at the
// end checkTerminated runs.  Returns 0, or 1 after logging when the daemon must exit.
int cleanup_execute_dir(const std::string& executeDir, std::string& terminatedDir,
                        const std::function<void(const char*)>& reconstruct,
                        const std::function<void()>& checkTerminated);

// Rebuilds environ: PATH entries get ":/etc:/usr/etc" appended, a default PATH is added when
// there is none.
void init_environ();

// Runs fn with the effective user id switched to uid (when we are root and uid is not root).
void asUser(unsigned uid, const std::function<void()>& fn);

}  // namespace startd
