/*
 * Fills the daemon's settings from the cluster configuration and tests the few that must be
 * usable. loadStartdParams has BvConfig read the configuration, then copies it keyword by keyword
 * into the caller's record, for a first read as for a later one. checkStartupParams takes a record
 * filled that way and answers with message text, for which accessFault words the prolog and epilog
 * failures. Its `startup` flag decides whether such a failure is returned or collected as a reason
 * to drain.
 */
#include "startd/StartdParams.h"

#include <algorithm>
#include <cstdlib>

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "config/BvCluster.h"
#include "config/BvConfig.h"

namespace startd {

static std::string s(const string& v) { return std::string(v.c_str()); }

// Both failures return before the record is touched, so after -1 it still holds what it held
// before the call.
int loadStartdParams(StartdParams& p, std::string& error) {
    string err;
    if (BvConfig::readConfiguration(err) != 0) {
        error = s(err);
        return -1;
    }
    BvCluster* c = BvConfig::this_cluster;
    if (!c) {
        error = "No configuration was read.";
        return -1;
    }
    using brev::DaemonKind;
    p.hostName = s(BvConfig::localHostName());
    p.address = c->localMachine() ? s(c->localMachine()->address()) : "";
    p.executeDir = s(c->executeDir());
    p.commDir = s(c->commDir());
    p.releaseDir = s(c->releaseDir());
    p.starterPath = s(c->program(DaemonKind::Starter));
    p.starterArgs = s(c->args(DaemonKind::Starter));
    p.logFile = s(c->logFile(DaemonKind::Startd));
    p.debugFlags = s(c->debugFlags(DaemonKind::Startd));
    p.starterLogFile = s(c->logFile(DaemonKind::Starter));
    p.starterLogMax = c->maxLogSize(DaemonKind::Starter);
    p.saveLogsDir = s(c->savelogsDir(c->localMachine()));
    p.prolog = s(c->value("JOB_PROLOG"));
    p.epilog = s(c->value("JOB_EPILOG"));
    p.startExpr = s(c->value("START", "T"));
    if (p.startExpr.empty()) p.startExpr = "T";
    struct {
        const char* keyword;
        const char* dflt;
        std::string* into;
    } policy[] = {{"SUSPEND", "F", &p.suspendExpr},
                  {"CONTINUE", "T", &p.continueExpr},
                  {"VACATE", "F", &p.vacateExpr},
                  {"KILL", "F", &p.killExpr}};
    // An expression that comes back empty takes its default too, as START does above: an empty
    // SUSPEND becomes "F".
    for (auto& k : policy) {
        *k.into = s(c->value(k.keyword, k.dflt));
        if (k.into->empty()) *k.into = k.dflt;
    }
    p.customMetricCommand = s(c->value("CUSTOM_METRIC_COMMAND"));
    p.customMetricTimeout = (int)c->intValue("CUSTOM_METRIC_TIMEOUT", 30);
    p.customMetricAsRoot = c->boolValue("CUSTOM_METRIC_AS_ROOT", false);
    // Only the first two devices are kept; a missing one clears the name an earlier read may have
    // set.
    std::vector<string> devs = c->listValue("KEYBOARD_IDLE_DEVICES");
    p.idleDevice1 = devs.size() > 0 ? s(devs[0]) : "";
    p.idleDevice2 = devs.size() > 1 ? s(devs[1]) : "";
    p.region = s(c->value("REGION"));
    p.actionOnSwitchTableError = s(c->value("ACTION_ON_SWITCH_TABLE_ERROR"));
    p.drainOnSwitchTableError = c->boolValue("DRAIN_ON_SWITCH_TABLE_ERROR", false) ? 1 : 0;
    p.resumeOnSwitchTableErrorClear = c->boolValue("RESUME_ON_SWITCH_TABLE_ERROR_CLEAR", false) ? 1 : 0;
    // Emptied first because a reread may pass a record that is already filled; the managers would
    // otherwise be listed twice.
    p.centralManagers.clear();
    for (const auto& m : c->centralManagers()) p.centralManagers.push_back(s(m));
    p.resourceManagers.clear();
    for (const auto& m : c->resourceManagers()) p.resourceManagers.push_back(s(m));
    p.streamPort = c->streamPort(DaemonKind::Startd);
    p.dgramPort = c->dgramPort(DaemonKind::Startd);
    p.negotiatorPort = c->streamPort(DaemonKind::Negotiator);
    p.resourceMgrPort = c->streamPort(DaemonKind::ResourceMgr);
    p.scheddPort = c->streamPort(DaemonKind::Schedd);
    p.maxStarters = (int)c->intValue("MAX_STARTERS", 1);
    {
        std::string v = s(c->value("SPEED"));
        char* end = nullptr;
        // `end` stays null for an empty value, which gives 1.0. Trailing text ("1.5x"), zero, a
        // negative number or NaN also gives 1.0; the test is written !(f > 0) because NaN fails
        // every comparison.
        double f = v.empty() ? 1.0 : std::strtod(v.c_str(), &end);
        p.speed = (end && *end) || !(f > 0) ? 1.0 : f;
    }
    p.classes.clear();
    p.classMax.clear();
    // "small(3)" gives the name "small" and the count 3, "small" alone the count 1, "small(-2)"
    // the count 0. A repeated name is dropped with its count, so the first entry wins. Both
    // vectors grow together: classMax[i] belongs to classes[i].
    for (const auto& cls : c->listValue("CLASS")) {
        std::string name = s(cls);
        int count = 1;
        size_t paren = name.find('(');
        if (paren != std::string::npos) {
            count = std::atoi(name.c_str() + paren + 1);
            if (count < 0) count = 0;
            name.resize(paren);
        }
        if (!name.empty() && std::find(p.classes.begin(), p.classes.end(), name) == p.classes.end()) {
            p.classes.push_back(name);
            p.classMax.push_back(count);
        }
    }
    p.prestartedStarters = (int)c->intValue("PRESTARTED_STARTERS", 1);
    p.poll.pollingFrequency = (int)c->intValue("POLLING_FREQUENCY", 5);
    p.poll.pollsPerUpdate = (int)c->intValue("POLLS_PER_UPDATE", 24);
    p.poll.jobAcctQPolicy = (int)c->intValue("JOB_ACCT_Q_POLICY", 300);
    p.poll.jobLimitPolicy = (int)c->intValue("JOB_LIMIT_POLICY", 0);
    p.poll.accountingOn = c->boolValue("ACCT", false);
    p.affinity = s(c->value("AFFINITY"));
    p.processTracking = c->boolValue("PROCESS_TRACKING", false);
    p.processTrackingExtension = s(c->value("PROCESS_TRACKING_EXTENSION"));
    p.processTrackingLoader = s(c->value("PROCESS_TRACKING_LOADER", "/sbin/insmod"));
    if (p.processTrackingLoader.empty()) p.processTrackingLoader = "/sbin/insmod";
    p.mailLogLines = (int)c->intValue("MAIL_LOG_LINES", 20);
    return 0;
}

static std::string accessFault(const char* what, const std::string& path, bool startup) {
    // errno is saved before any library call here can change it, so the caller must come straight
    // from the failed access().
    int e = errno;
    char text[129];
    std::strncpy(text, std::strerror(e), 128);
    // strncpy writes no terminator when the text fills all 128 characters.
    text[128] = '\0';
    char buf[1400];
    if (startup)
        std::snprintf(buf, sizeof buf,
                      std::strcmp(what, "prolog") == 0
                          ? "Access error for prolog program, %s. errno = %d: %s, aborting.\n"
                          : "Access error for epilog program, %s. errno = %d: %s, aborting\n",
                      path.c_str(), e, text);
    else
        std::snprintf(buf, sizeof buf, "Access error for %s program, %s. errno = %d: %s, draining node.\n",
                      what, path.c_str(), e, text);
    return buf;
}

// A missing starter path or release directory is returned whatever `startup` says. With `startup`
// false, a prolog or epilog failure goes only into `drains` and the result is still "", so the
// caller has to look at both; with a null `drains` that failure is not reported at all.
std::string checkStartupParams(const StartdParams& p, bool startup, std::vector<std::string>* drains) {
    if (p.starterPath.empty()) return "No Starter executable specified in config file, aborting\n";
    if (p.releaseDir.empty()) return "RELEASEDIR not specified in config file, aborting\n";
    for (int k = 0; k < 2; ++k) {
        const std::string& prog = k == 0 ? p.prolog : p.epilog;
        // An unset program passes. access() tests with the process's real user id, not its
        // effective one.
        if (prog.empty() || access(prog.c_str(), X_OK) == 0) continue;
        std::string msg = accessFault(k == 0 ? "prolog" : "epilog", prog, startup);
        if (startup) return msg;
        if (drains) drains->push_back(msg);
    }
    return "";
}

}  // namespace startd
