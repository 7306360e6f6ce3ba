#include "startd/steps/StarterProcess.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/UserCache.h"
#include "daemon/DaemonWorkers.h"

#include "startd/StartdLog.h"

extern char** environ;

namespace startd {

std::vector<std::string> starterArguments(StarterForm form, const std::string& stepId,
                                          const std::string& commDir, const std::string& cString) {
    std::vector<std::string> a;
    if (form == StarterForm::Recovery) a.push_back("-r");
    a.push_back("-p");
    a.push_back("204");
    if (form != StarterForm::Prestarted) {
        a.push_back("-s");
        a.push_back(stepId);
    }
    a.push_back("-c");
    a.push_back(commDir);
    if (!cString.empty()) {
        a.push_back("-C");
        a.push_back(cString);
    }
    return a;
}

std::string starterUnixPath(const std::string& commDir, int pid) {
    return commDir + "/." + std::to_string(pid) + "_startd_sun";
}

StarterProcess::StarterProcess(std::string program, std::string commDir, std::string cString, Reaper reaper)
    : program_(std::move(program)), commDir_(std::move(commDir)), cString_(std::move(cString)),
      reaper_(std::move(reaper)) {}

int StarterProcess::spawn(StarterForm form, const std::string& id, bool checkpointEnv, const std::string& ownerGroups) {
    std::vector<std::string> args = starterArguments(form, id, commDir_, cString_);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("Brev_starter"));
    for (auto& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    const std::string groupsPrefix = std::string(brev::kOwnerGroupsVariable) + "=";
    for (char** e = environ; e && *e; ++e) {
        if (checkpointEnv && !std::strncmp(*e, "MP_CHECKPOINT=", 14)) continue;
        if (!std::strncmp(*e, groupsPrefix.c_str(), groupsPrefix.size())) continue;  // only this step's own
        envp.push_back(*e);
    }
    static char ckpt[] = "MP_CHECKPOINT=yes";
    if (checkpointEnv) envp.push_back(ckpt);
    std::string groups = groupsPrefix + ownerGroups;
    if (!ownerGroups.empty()) envp.push_back(const_cast<char*>(groups.c_str()));
    envp.push_back(nullptr);

    // posix_spawn rather than fork(): the daemon is large and has many threads, and a fork
    // copies its page tables and then takes a copy-on-write fault for every page its threads
    // touch until the child executes. The child gets what a forked one got: the daemon's
    // descriptors without close-on-exec (only the standard ones), its process group and
    // session, an empty signal mask and every signal at its default; its effective ids are
    // the real ones (root's), whatever identity a thread of the daemon holds at that moment.
    posix_spawnattr_t attr;
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
        errno = rc;
        return -1;
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_RESETIDS);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program_.c_str(), nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;  // the program could not be executed (missing, not executable) or no process
        return -1;
    }
    pid_ = pid;
    stepId = id;
    Reaper reaper = reaper_;
    // The wait is a piece for the daemon's workers (a thread kept from one starter to the next),
    // or a thread of its own where the workers take no more work.
    auto wait = [pid, reaper] {
        // The ended starter stays a zombie until the reaper has taken it off every list: its
        // pid cannot be given to a new process meanwhile, which a signal this daemon sends to
        // a starter it still lists would otherwise reach.
        siginfo_t info{};
        int status = 0;
        int rc;
        while ((rc = waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT)) < 0 && errno == EINTR) {
        }
        if (rc == 0) {
            if (info.si_code == CLD_EXITED) status = (info.si_status & 0xff) << 8;
            else status = (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
        }
        if (reaper) reaper(pid, status);
        int reaped;
        while (waitpid(pid, &reaped, 0) < 0 && errno == EINTR) {
        }
    };
    if (brev::runOnWorker(wait) != 0) std::thread(wait).detach();
    return pid;
}

}  // namespace startd
