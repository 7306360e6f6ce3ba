#pragma once
// The execution daemon's settings, read from the cluster configuration.
#include <string>
#include <vector>

#include "startd/TimerPlan.h"

namespace startd {

struct StartdParams {
    std::string hostName;
    std::string address;  // the configured address of this machine, when there is one
    std::string executeDir;
    std::string commDir;
    std::string releaseDir;
    std::string starterPath;
    std::string starterArgs;  // -C string for starters
    std::string logFile;
    std::string debugFlags;
    std::string starterLogFile;
    // MAX_STARTER_LOG: the size at which the starter log moves to "<log>.old" (0: no limit).
    long long starterLogMax = 0;
    // SAVELOGS: the directory full logs are moved into (empty: they become "<log>.old").
    std::string saveLogsDir;
    std::string prolog, epilog;
    std::string startExpr = "T";
    // The run policy of the steps with a starter: suspend a running step, continue a
    // suspended one, vacate a suspended one, kill one that is being vacated.
    std::string suspendExpr = "F";
    std::string continueExpr = "T";
    std::string vacateExpr = "F";
    std::string killExpr = "F";
    std::string customMetricCommand;
    int customMetricTimeout = 30;  // seconds
    bool customMetricAsRoot = false;
    std::string idleDevice1, idleDevice2;
    std::string region;
    std::string actionOnSwitchTableError;
    int drainOnSwitchTableError = 0;
    int resumeOnSwitchTableErrorClear = 0;
    std::vector<std::string> centralManagers;
    std::vector<std::string> resourceManagers;
    int streamPort = 9611;
    int dgramPort = 9615;
    int negotiatorPort = 9614;
    int resourceMgrPort = 9618;
    int scheddPort = 9605;
    int maxStarters = 1;
    // The machine's processor speed (SPEED): the CPU time its processes use is counted times
    // this factor, against the limits and in the accounting.
    double speed = 1.0;
    // The classes this machine runs (CLASS): a name, or a name and its count in parentheses.
    std::vector<std::string> classes;
    std::vector<int> classMax;  // each class's maximum of starters: its count, else 1
    int prestartedStarters = 1;
    PollSettings poll;
    // Processor affinity, process tracking and the administrator mails.
    std::string affinity;  // AFFINITY: "PHYSICAL", "LOGICAL", else off
    bool processTracking = false;
    std::string processTrackingExtension;
    std::string processTrackingLoader = "/sbin/insmod";
    int mailLogLines = 20;
};

// Reads the configuration (first read or reread).  Returns 0, or -1 with `error` set.
int loadStartdParams(StartdParams& p, std::string& error);

// Checks that stop the start-up ("No Starter executable ...", "RELEASEDIR not specified ...",
// prolog/epilog access); returns the message of the first failed check or "".
std::string checkStartupParams(const StartdParams& p, bool startup, std::vector<std::string>* drainReasons);

}  // namespace startd
