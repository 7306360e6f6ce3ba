/*
 * Creates, changes and removes system accounts by running the system's own tools, one process at a
 * time through a lock on a file in /tmp. The two ensure functions look without the lock first and
 * again once they hold it, since another process may have done the work while they waited. What
 * the tools return is not used: a function that reports success reads the databases again.
 */
#include "tests/support/TestUsers.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include "tests/support/RunProgram.h"

namespace brevtest {
namespace {

// Held while the databases are read and changed.
class UsersLock {
public:
    UsersLock() : fd_(::open("/tmp/.brevtest-users.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~UsersLock() {
        // Closing the descriptor releases the lock. It is opened close-on-exec, so the tools
        // started meanwhile do not keep the lock alive.
        if (fd_ >= 0) ::close(fd_);
    }
    UsersLock(const UsersLock&) = delete;
    UsersLock& operator=(const UsersLock&) = delete;

private:
    int fd_;
};

// The caller must already hold UsersLock. Taking it again here would open the file a second time,
// and flock() would then wait on this same process forever.
bool groupLocked(const std::string& name) {
    if (::getgrnam(name.c_str())) return true;
    runProgram({"/usr/sbin/groupadd", name});
    return ::getgrnam(name.c_str()) != nullptr;
}

}  // namespace

bool ensureUser(const std::string& name, const std::string& home, const std::string& shell,
                const std::vector<std::string>& groups) {
    // Looks only at whether the names exist; the home, shell and memberships of a user already
    // there are not compared.
    auto complete = [&] {
        if (!::getpwnam(name.c_str())) return false;
        for (const std::string& g : groups)
            if (!::getgrnam(g.c_str())) return false;
        return true;
    };
    if (complete()) return true;
    UsersLock lock;
    if (complete()) return true;
    if (::geteuid() != 0) return false;
    std::string list;
    for (const std::string& g : groups) {
        if (!groupLocked(g)) return false;
        // Groups "a" and "b" become "a,b", the form that useradd -G takes.
        list += (list.empty() ? "" : ",") + g;
    }
    if (!::getpwnam(name.c_str())) {
        std::vector<std::string> argv{"/usr/sbin/useradd", "-M", "-d", home, "-s", shell};
        if (!list.empty()) argv.insert(argv.end(), {"-G", list});
        argv.push_back(name);
        runProgram(argv);
    }
    return complete();
}

bool ensureUserWithId(const std::string& name, unsigned long id) {
    auto complete = [&] {
        struct passwd* pw = ::getpwnam(name.c_str());
        return pw && pw->pw_uid == id && pw->pw_gid == id;
    };
    if (complete()) return true;
    UsersLock lock;
    if (complete()) return true;
    // A name that exists at this point has other ids, as complete() has just failed, and it is
    // left as it is.
    if (::geteuid() != 0 || ::getpwnam(name.c_str())) return false;
    std::string n = std::to_string(id);
    // The group comes first because useradd -g needs an existing one. If the name already stands
    // for a group with another id, the last complete() returns false.
    if (!::getgrnam(name.c_str())) runProgram({"/usr/sbin/groupadd", "-g", n, name});
    runProgram({"/usr/sbin/useradd", "-M", "-d", "/tmp", "-s", "/bin/sh", "-u", n, "-g", name, name});
    return complete();
}

namespace {

bool memberOf(const std::string& user, const std::string& group) {
    struct group* g = ::getgrnam(group.c_str());
    if (!g) return false;
    // gr_mem lists supplementary members; a user who has the group only as primary group is
    // normally not in it.
    for (char** m = g->gr_mem; m && *m; ++m)
        if (user == *m) return true;
    return false;
}

}  // namespace

bool addToGroup(const std::string& user, const std::string& group) {
    UsersLock lock;
    if (::geteuid() != 0 || !groupLocked(group)) return false;
    if (!memberOf(user, group)) runProgram({"/usr/sbin/usermod", "-a", "-G", group, user});
    return memberOf(user, group);
}

bool removeFromGroup(const std::string& user, const std::string& group) {
    UsersLock lock;
    if (memberOf(user, group)) runProgram({"/usr/bin/gpasswd", "-d", user, group});
    // Also true when the user was no member to begin with or the group does not exist.
    return !memberOf(user, group);
}

void removeUser(const std::string& name) {
    UsersLock lock;
    if (::getpwnam(name.c_str())) runProgram({"/usr/sbin/userdel", name});
}

}  // namespace brevtest
