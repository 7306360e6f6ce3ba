#include "starter/StepAccess.h"

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "model/Element.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"

namespace stepaccess {

// ---- jobs and steps ---------------------------------------------------------------------

Job* newJob() { return Job::createNew(); }

void deleteJob(Job* job) { delete job; }

Step* firstStep(Job* job) { return job ? job->firstStep() : nullptr; }

string stepId(Step* step) { return step ? step->id() : string(); }

string composeStepId(Job* job) {
    Step* s = firstStep(job);
    if (!job || !s) return Starter::step_id;
    string host = job->submitHost;
    int dot = host.find('.');
    if (dot >= 0) host = host.substr(0, dot);
    return host + "." + string(job->number) + "." + string(s->number());
}

int nodeCount(Step* step) { return step ? step->nodes().count() : 0; }
int stepType(Step* step) { return step ? step->stepType : -1; }
int checkpointSetting(Step* step) { return step ? step->stepVars()->checkpoint : 2; }
int networkCount(Step*) { return 0; }
void setNetworkCount(Step*, int) {}
int notification(Step* step) { return step ? step->stepVars()->notification : StepVars::NOTIFY_NEVER; }
bool hasTracker(Step*) { return false; }

const string& umaskText(Step*) {
    static const string none;
    return none;
}

std::vector<string>* jobEnvironment(Step* step) { return step ? &step->stepVars()->environment : nullptr; }

void cpuLimits(Step* step, long long& soft, long long& hard) {
    ProcessLimit* l = step ? step->stepVars()->processLimit(BV_LIMIT_CPU) : nullptr;
    soft = l ? l->soft : -1;
    hard = l ? l->hard : -1;
}

void fileLimits(Step* step, long long& soft, long long& hard) {
    ProcessLimit* l = step ? step->stepVars()->processLimit(BV_LIMIT_FILE) : nullptr;
    soft = l ? l->soft : -1;
    hard = l ? l->hard : -1;
}

int classNice(const string& className) {
    if (className.empty()) return 0;
    BvConfig* cls = BvConfig::get_stanza(className, BV_STANZA_CLASS);
    return cls ? (int)cls->intValue("NICE", 0) : 0;
}

Status* localStatus(Step* step) {
    if (!step) return nullptr;
    if (Status* st = step->findStatus(BvConfig::localHostName())) return st;
    if (step->machineCount() == 1) return step->statusAt(0);
    return nullptr;
}

void setStarterRusage(Status* st) {
    if (!st) return;
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    st->starterUsage.usage = rusage64::from(ru);
}

void accumRusage(Status* st, StarterProcess* p) {
    if (!st || !p) return;
    update_rusage(st->jobUsage.usage, rusage64::from(p->usage));
}

void setTaskProcess(TaskInstance*, TaskProcess*) {}
void clearTaskProcess(TaskInstance*, TaskProcess*) {}
void setTaskPid(TaskInstance*, int) {}

// ---- configuration and peers ---------------------------------------------------------------

string configValue(const char* keyword) {
    BvCluster* c = BvConfig::this_cluster;
    return c ? c->value(keyword) : string();
}

string startdUnixPath(const string& commDir) { return commDir + "/startd_sun"; }

void queueToSchedd(Job* job, OutboundTransAction* tx) {
    Machine* m = job ? Machine::get_machine(job->scheddHost) : nullptr;
    BvMachine* bm = dynamic_cast<BvMachine*>(m);
    if (!bm) {
        dprintfx(1, 0, "%s Cannot find the scheduler daemon's machine %s.\n", Starter::step_id.c_str(),
                 job ? job->scheddHost.c_str() : "");
        if (Starter::theStarter) Starter::theStarter->transactionResult = Starter::TX_FAILED;
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
        return;
    }
    BvCluster* c = BvConfig::this_cluster;
    int port = c ? (int)c->intValue("SCHEDD_STREAM_PORT", 9605) : 9605;
    bm->queueTransaction("schedd", port, tx, BV_SOCK_STREAM);
}

void mailAdministrators(const char*, std::initializer_list<string>) {}

// ---- the owner ---------------------------------------------------------------------------

string ownerName(Job* job) { return job ? job->owner : string(); }

static struct passwd* ownerPw(Job* job) { return job ? ::getpwnam(job->owner.c_str()) : nullptr; }

int ownerUid(Step* step) {
    Job* job = step ? step->job() : nullptr;
    if (!job) return -1;
    if (job->uid >= 0) return job->uid;
    struct passwd* pw = ownerPw(job);
    return pw ? (int)pw->pw_uid : -1;
}

int ownerGid(Step* step) {
    Job* job = step ? step->job() : nullptr;
    if (!job) return -1;
    if (job->gid >= 0) return job->gid;
    struct passwd* pw = ownerPw(job);
    return pw ? (int)pw->pw_gid : -1;
}

static uid_t uidOf(Job* job) { return (uid_t)ownerUid(firstStep(job)); }
static gid_t gidOf(Job* job) { return (gid_t)ownerGid(firstStep(job)); }

bool ownerIsPrivileged(Job* job) {
    struct passwd* pw = ownerPw(job);
    return (job && job->uid == 0) || (pw && pw->pw_uid == 0);
}

int verifyUid(Job* job, string& detail) {
    struct passwd* pw = ownerPw(job);
    if (!pw) {
        detail = string::format("The user %s is not known on this machine.\n", ownerName(job).c_str());
        return 1;
    }
    if (job->uid >= 0 && (uid_t)job->uid != pw->pw_uid) {
        detail = string::format("The user %s has uid %d here, not %d.\n", job->owner.c_str(), (int)pw->pw_uid, job->uid);
        return 1;
    }
    return 0;
}

int verifyGid(Job* job, string& detail) {
    gid_t gid = gidOf(job);
    if (gid == (gid_t)-1 || !::getgrgid(gid)) {
        detail = string::format("The group %d of user %s is not known on this machine.\n", (int)gid,
                                ownerName(job).c_str());
        return 1;
    }
    return 0;
}

bool credentialsFromSchedd(Job*) { return false; }

int receiveCredential(BvStream& s, Job*) {
    Element* e = nullptr;
    int ok = Element::route_decode(s, e);
    delete e;
    return ok;
}

void removeCredentials(Job*) {}
string supplementalMsg(Job*) { return string(); }

int setUserEuid(Job* job, string& detail) {
    uid_t uid = uidOf(job);
    if (uid == (uid_t)-1) {
        detail = "unknown user\n";
        return 1;
    }
    if (::geteuid() == uid) return 0;
    if (::geteuid() != 0 && ::seteuid(0) != 0) {
        detail = string::format("seteuid(0) failed: errno=%d\n", errno);
        return 1;
    }
    if (::seteuid(uid) != 0) {
        detail = string::format("seteuid(%d) failed: errno=%d\n", (int)uid, errno);
        return 1;
    }
    return 0;
}

int setOwnerGroups(Job* job) {
    uid_t uid = uidOf(job);
    gid_t gid = gidOf(job);
    if (uid == (uid_t)-1 || gid == (gid_t)-1) return -1;
    if (::geteuid() != 0 && ::seteuid(0) != 0) return -1;
    if (::initgroups(ownerName(job).c_str(), gid) != 0) return -1;
    if (::setregid(gid, gid) != 0) return -1;
    return 0;
}

int setOwnerIdentity(Job* job) {
    uid_t uid = uidOf(job);
    if (uid == (uid_t)-1 || uid == 0) return -1;
    if (::getuid() == uid && ::geteuid() == uid) return 0;
    if (setOwnerGroups(job) != 0) return -1;
    if (::setreuid(uid, uid) != 0) return -1;
    // Fail closed: never run the program with anything left of root.
    if (::getuid() != uid || ::geteuid() != uid || ::setreuid(-1, 0) == 0) return -1;
    return 0;
}

int execAsOwner(JobMgr* mgr, const char* user, const char* path, char** argv, char** env) {
    Job* job = mgr ? mgr->job : nullptr;
    struct passwd* pw = user ? ::getpwnam(user) : nullptr;
    if (!pw || !job || pw->pw_uid != uidOf(job)) return EPERM;
    if (setOwnerIdentity(job) != 0) return errno ? errno : EPERM;
    // The owner's login variables fill the empty USER, HOME and SHELL entries.
    std::vector<std::string> filled;
    std::vector<char*> out;
    for (char** e = env; e && *e; ++e) {
        if (std::strcmp(*e, "USER=") == 0)
            filled.push_back(std::string("USER=") + pw->pw_name);
        else if (std::strcmp(*e, "HOME=") == 0)
            filled.push_back(std::string("HOME=") + pw->pw_dir);
        else if (std::strcmp(*e, "SHELL=") == 0)
            filled.push_back(std::string("SHELL=") + pw->pw_shell);
        else
            filled.push_back(*e);
    }
    filled.push_back(std::string("LOGNAME=") + pw->pw_name);
    for (auto& f : filled) out.push_back(f.data());
    out.push_back(nullptr);
    ::execve(path, argv, out.data());
    return errno;
}

// ---- status file ---------------------------------------------------------------------------------

StatusFile* newStatusFile(Step*) { return nullptr; }
void deleteStatusFile(StatusFile*) {}
int saveInt(StatusFile*, int, int) { return 0; }
int saveString(StatusFile*, int, const string&) { return 0; }
int restoreStrings(StatusFile*, int, std::vector<string>&) { return 4; }

}  // namespace stepaccess
