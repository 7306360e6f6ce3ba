#include "startd/StarterProcess.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

int StarterProcess::spawn(StarterForm form, const std::string& id, bool checkpointEnv) {
    std::vector<std::string> args = starterArguments(form, id, commDir_, cString_);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("Brev_starter"));
    for (auto& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    // The environment is built before the fork: the child only executes.
    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e) {
        if (checkpointEnv && !std::strncmp(*e, "MP_CHECKPOINT=", 14)) continue;
        envp.push_back(*e);
    }
    static char ckpt[] = "MP_CHECKPOINT=yes";
    if (checkpointEnv) envp.push_back(ckpt);
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // A starter that cannot be root cannot run a step: the reaper sees the exit status.
        if (geteuid() != 0 && getuid() == 0 && seteuid(0) != 0) _exit(126);
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        execve(program_.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    pid_ = pid;
    stepId = id;
    Reaper reaper = reaper_;
    std::thread([pid, reaper] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (reaper) reaper(pid, status);
    }).detach();
    return pid;
}

}  // namespace startd
