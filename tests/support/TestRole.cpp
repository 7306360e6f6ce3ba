/*
 * Lets one test program double as its own helper process. RoleRegistration objects fill a map from
 * name to function during static initialization, and runRoleIfAsked() looks the requested role up
 * there and exits with its result. On the other side, RoleProcess forks and executes this same
 * program with the role as its argument.
 */
#include "TestRole.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "Wait.h"

extern char** environ;

namespace brevtest {

namespace {
// The map is built on first use, so registrations in other source files work in whatever order
// their static constructors run.
std::map<std::string, RoleMain>& roles() {
    static std::map<std::string, RoleMain> r;
    return r;
}
const char kRoleArg[] = "--brev-role=";
}  // namespace

RoleRegistration::RoleRegistration(const char* name, RoleMain fn) { roles()[name] = fn; }

void runRoleIfAsked(int argc, char** argv) {
    std::string role;
    int skip = 0;
    if (argc > 1 && strncmp(argv[1], kRoleArg, sizeof kRoleArg - 1) == 0) {
        // The prefix is 12 characters long without its terminator, so "--brev-role=server" leaves
        // "server".
        role = argv[1] + sizeof kRoleArg - 1;
        skip = 1;
    } else if (const char* r = getenv("BREV_TEST_ROLE"); r && *r) {
        role = r;
    }
    if (role.empty()) return;
    auto it = roles().find(role);
    if (it == roles().end()) {
        fprintf(stderr, "%s: no helper role \"%s\" in this test program\n", argv[0], role.c_str());
        _exit(99);
    }
    // The role sees its own arguments after the program's name.
    std::vector<char*> av{argv[0]};
    for (int i = 1 + skip; i < argc; ++i) av.push_back(argv[i]);
    av.push_back(nullptr);
    int rc = it->second((int)av.size() - 1, av.data());
    // _exit() runs no exit handlers and flushes no stdio buffers, so the role's pending output
    // would be lost without this.
    fflush(nullptr);
    _exit(rc);
}

std::string selfExe() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink() adds no terminator; the buffer keeps one byte free for it. A failed call gives an
    // empty string.
    self[n > 0 ? n : 0] = 0;
    return self;
}

RoleProcess::RoleProcess(const std::string& role, const std::string& logFile, const std::vector<std::string>& env) {
    // The caller's entries are not filtered and come first, so glibc's getenv() in the helper
    // finds them before an inherited duplicate.
    std::vector<std::string> envs = env;
    for (char** e = environ; *e; e++) {
        if (strncmp(*e, "BREV_HELPER_", 12) == 0 || strncmp(*e, "BREV_TEST_ROLE=", 15) == 0 ||
            strncmp(*e, "BREV_HOSTNAME=", 14) == 0)
            continue;
        envs.push_back(*e);
    }
    // These pointers refer into envs, which must not change from here to the exec. All of it is
    // prepared before fork(), so the child allocates nothing.
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    std::string self = selfExe();
    std::string arg = kRoleArg + role;
    char* argv[] = {self.data(), arg.data(), nullptr};
    int logFd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // The helper goes with the test process, also when that one crashes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the test process died before prctl() took effect, no signal would ever come; the
        // changed parent pid reveals that.
        if (getppid() != parent) _exit(126);
        if (logFd >= 0) {
            dup2(logFd, 1);
            dup2(logFd, 2);
        }
        execve(self.c_str(), argv, envp.data());
        _exit(127);
    }
    if (logFd >= 0) close(logFd);
}

RoleProcess::~RoleProcess() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int RoleProcess::waitExit(std::chrono::milliseconds deadline) {
    int st = 0;
    if (reaped_ || pid_ <= 0) return -1;
    if (!waitUntil([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, deadline)) return -1;
    // Once collected, the pid may be given to another process; the flag keeps the destructor from
    // killing that one. The status returned is the raw one: exit code 3 arrives as 768, to be read
    // with WEXITSTATUS.
    reaped_ = true;
    return st;
}

bool RoleProcess::alive() { return pid_ > 0 && !reaped_ && kill(pid_, 0) == 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

}  // namespace brevtest
