/*
 * Judges a spool directory by its path, type, owner and mode, in that order, and the first check
 * that fails gives the answer. A separate scan looks for job files; neither function keeps state
 * between calls.
 */
#include "schedd/arrival/SpoolDirectory.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sq {

std::string spoolDirectoryProblem(const std::string& path, const std::vector<std::string>& admins) {
    if (path.empty()) return "is not set";
    if (path[0] != '/') return "is not an absolute path";
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::string("cannot be found (") + std::strerror(errno) + ")";
    std::string via;
    struct stat lst;
    // stat above followed the link, so st describes its target; lstat here only adds the target's
    // path to the message.
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        char* real = ::realpath(path.c_str(), nullptr);
        via = std::string(" (it leads to ") + (real ? real : "another place") + ")";
        std::free(real);
    }
    if (!S_ISDIR(st.st_mode)) return "is not a directory" + via;
    bool owner = st.st_uid == 0;
    for (const std::string& a : admins) {
        // Once the owner is accepted, root included, no further names are looked up; an unknown
        // name is passed over.
        struct passwd* pw = owner ? nullptr : ::getpwnam(a.c_str());
        if (pw && pw->pw_uid == st.st_uid) owner = true;
    }
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", (unsigned)(st.st_mode & 07777));
    if (!owner) {
        struct passwd* pw = ::getpwuid(st.st_uid);
        std::string who = pw ? std::string(pw->pw_name) : "user id " + std::to_string(st.st_uid);
        return "is owned by " + who + via + ", who is neither root nor an administrator";
    }
    // Mode 0775 is reported as its group, 0777 as every user; a sticky 1777 is refused too.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return std::string("can be written by ") + ((st.st_mode & S_IWOTH) ? "every user" : "its group") + via +
               " (mode " + mode + ")";
    return std::string();
}

bool spoolHoldsJobFiles(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return false;
    bool found = false;
    while (struct dirent* e = ::readdir(d)) {
        // "job000012" counts, "job_queue.dir" does not: its fourth character is no digit. A bare
        // "job" ends there with the null.
        if (std::strncmp(e->d_name, "job", 3) == 0 && std::isdigit(static_cast<unsigned char>(e->d_name[3]))) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace sq
