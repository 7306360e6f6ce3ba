#pragma once
// One Brev_starter child of the daemon: its command line, the spawn, and the waiter thread
// that reaps it and hands its end to the starter table.
#include <functional>
#include <string>
#include <vector>

namespace startd {

enum class StarterForm { Prestarted, Step, Recovery };

// The argument vector after the program: "-p" "204" ["-s" id] "-c" COMM ["-C" value], with
// "-r" first for recovery.
std::vector<std::string> starterArguments(StarterForm form, const std::string& stepId,
                                          const std::string& commDir, const std::string& cString);

class StarterProcess {
public:
    // Called in the waiter thread with the child's pid and wait status once it ended.
    using Reaper = std::function<void(int pid, int status)>;

    StarterProcess(std::string program, std::string commDir, std::string cString, Reaper reaper);

    // Spawns the starter and starts its waiter thread; the child's pid, or -1 with errno set
    // when no process could be made or the program cannot be executed (the reaper is not
    // called then).
    // checkpointEnv puts MP_CHECKPOINT=yes into the child's environment.
    // `ownerGroups`, when given, goes to the starter in its environment (the step owner's groups,
    // StartdStep::ownerGroupsNow): the starter then does not load the group database's modules
    // to find them.
    int spawn(StarterForm form, const std::string& stepId, bool checkpointEnv, const std::string& ownerGroups = {});

    int pid() const { return pid_; }
    std::string stepId;

private:
    std::string program_, commDir_, cString_;
    Reaper reaper_;
    int pid_ = -1;
};

// The starter's Unix socket in the COMM directory: COMM "/." pid "_startd_sun".
std::string starterUnixPath(const std::string& commDir, int pid);

}  // namespace startd
