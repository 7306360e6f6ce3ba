#pragma once
// The scheduler daemon's spool directory holds the job queue and every job's executable and
// job command file: whoever can write it can replace them. It is used only when it is a
// directory owned by root or an administrator that no one else can write.
#include <string>
#include <vector>

namespace sq {

// Why the spool directory at `path` must not be used, in words that follow its name ("is not
// a directory", ...); empty when it may be used. A symbolic link is judged by the directory it
// leads to. `admins` are the user names of the configured administrators.
std::string spoolDirectoryProblem(const std::string& path, const std::vector<std::string>& admins);

// Whether the spool directory holds files of jobs ("job" and a number, as the spool names
// them), the job queue's own files aside.
bool spoolHoldsJobFiles(const std::string& path);

}  // namespace sq
