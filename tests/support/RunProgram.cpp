#include "RunProgram.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace brevtest {

int runProgram(const std::vector<std::string>& argv, const std::string& output,
               const std::map<std::string, std::string>& env, const std::string& user) {
    if (argv.empty()) return -1;
    struct passwd* pw = user.empty() ? nullptr : getpwnam(user.c_str());
    if (!user.empty() && !pw) return -1;
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    std::string out = output.empty() ? "/dev/null" : output;
    pid_t p = fork();
    if (p < 0) return -1;
    if (p == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        if (pw && (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)) _exit(126);
        execv(av[0], av.data());
        _exit(127);
    }
    int st = 0;
    while (waitpid(p, &st, 0) < 0)
        if (errno != EINTR) return -1;
    return st;
}

bool ranOk(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace brevtest
