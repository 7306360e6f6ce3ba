#include "starter/StepAccess.h"
#include "starter/StarterLog.h"

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "model/Credential.h"
#include "daemon/LocalMailer.h"
#include "daemon/StatusFile.h"
#include "daemon/BvNetProcess.h"
#include "core/Log.h"
#include "wire/Element.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "daemon/MachineQueue.h"
#include "starter/JobMgrBase.h"
#include "starter/StarterLink.h"
#include "thread/Process.h"

namespace stepaccess {

// ---- jobs and steps ---------------------------------------------------------------------

Job* newJob() { return Job::createNew(); }

void deleteJob(Job* job) { delete job; }

Step* firstStep(Job* job) { return job ? job->firstStep() : nullptr; }

string stepId(Step* step) { return step ? step->id() : string(); }

string composeStepId(Job* job) {
    Step* s = firstStep(job);
    if (!job || !s) return StarterLog::step_id;
    string host = job->submitHost;
    int dot = host.find('.');
    if (dot >= 0) host = host.substr(0, dot);
    return host + "." + string(job->number) + "." + string(s->number());
}

int nodeCount(Step* step) { return step ? step->nodes().count() : 0; }
int stepType(Step* step) { return step ? step->stepType : -1; }
int checkpointSetting(Step* step) { return step ? step->stepVars()->checkpoint : 2; }
int networkCount(Step* step) { return step ? step->numberOfNetworks : 0; }
void setNetworkCount(Step* step, int n) {
    if (step) step->numberOfNetworks = n;
}
int notification(Step* step) { return step ? step->stepVars()->notification : StepVars::NOTIFY_NEVER; }
bool hasTracker(Step* step) { return step && !step->stepVars()->tracker.empty(); }

const string& umaskText(Step* step) {
    static const string none;
    return step ? step->stepVars()->umask : none;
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

void accumRusage(Status* st, const ::rusage& usage) {
    if (!st) return;
    update_rusage(st->jobUsage.usage, rusage64::from(usage));
}

// What the starter knows of each task instance's process: the TaskProcess while it runs, and
// the process id last recorded for it (kept after the process has ended).
namespace {
struct TaskRecord {
    TaskProcess* process = nullptr;
    int pid = -1;
};
std::map<const TaskInstance*, TaskRecord>& taskRecords() {
    static std::map<const TaskInstance*, TaskRecord> records;
    return records;
}
}  // namespace

void setTaskProcess(TaskInstance* ti, TaskProcess* p, int pid) {
    if (!ti) return;
    TaskRecord& r = taskRecords()[ti];
    r.process = p;
    if (p && pid > 0) r.pid = pid;
}

void clearTaskProcess(TaskInstance* ti, TaskProcess* p) {
    if (!ti) return;
    auto it = taskRecords().find(ti);
    // Only the instance's own process is taken off it.
    if (it != taskRecords().end() && it->second.process == p) it->second.process = nullptr;
}

void setTaskPid(TaskInstance* ti, int pid) {
    if (ti) taskRecords()[ti].pid = pid;
}

TaskProcess* taskProcess(const TaskInstance* ti) {
    auto it = taskRecords().find(ti);
    return it == taskRecords().end() ? nullptr : it->second.process;
}

int taskPid(const TaskInstance* ti) {
    auto it = taskRecords().find(ti);
    return it == taskRecords().end() ? -1 : it->second.pid;
}

// ---- configuration and peers ---------------------------------------------------------------

string configValue(const char* keyword) {
    BvCluster* c = BvConfig::this_cluster;
    return c ? c->value(keyword) : string();
}

string startdUnixPath(const string& commDir) { return commDir + "/startd_sun"; }

void mailAdministrators(const char* subject, std::initializer_list<string> lines) {
    BvCluster* c = BvConfig::this_cluster;
    string to;
    if (c)
        for (const string& a : c->admins()) {
            to += a;
            to += " ";
        }
    LocalMailer mail;
    mail.initialize(to, string(), string(subject));
    for (const string& l : lines) mail.append_line("%s", l.c_str());
    mail.send();
}

// ---- the owner ---------------------------------------------------------------------------

string ownerName(Job* job) { return job ? job->owner : string(); }

// The owner's credential: the one that came with the job, else the owner's identity here.
static Credential* cred(Job* job) {
    if (!job) return nullptr;
    if (!job->credential()) {
        Credential* c = Credential::fromName(job->owner);
        if (!c) c = new Credential(job->owner);
        job->credential(*c);
    }
    return job->credential();
}

int ownerUid(Step* step) {
    Job* job = step ? step->job() : nullptr;
    if (!job) return -1;
    if (brev::isId(job->uid)) return job->uid;
    Credential* c = cred(job);
    return c ? c->uid() : -1;
}

int ownerGid(Step* step) {
    Job* job = step ? step->job() : nullptr;
    if (!job) return -1;
    if (brev::isId(job->gid)) return job->gid;
    Credential* c = cred(job);
    return c ? c->gid() : -1;
}

bool ownerIsPrivileged(Job* job) {
    Credential* c = cred(job);
    return (job && job->uid == 0) || (c && c->isPrivileged());
}

int verifyUid(Job* job, string& detail) {
    Credential* c = cred(job);
    int rc = c ? c->verifyUid() : (int)Credential::CRED_NO_USER;
    if (rc == 0 && brev::isId(job->uid) && job->uid != c->uid()) rc = Credential::CRED_UID_MISMATCH;
    if (rc != 0) Credential::errorMsg(rc, dprintf_command(), detail);
    return rc;
}

int verifyGid(Job* job, string& detail) {
    Credential* c = cred(job);
    int rc = c ? c->verifyGid() : (int)Credential::CRED_NO_GROUP;
    if (rc != 0) Credential::errorMsg(rc, dprintf_command(), detail);
    return rc;
}

// The credential carries no flag word asking for the scheduler daemon's copy: the owner's
// identity is taken from this machine's databases.
bool credentialsFromSchedd(Job*) { return false; }

int receiveCredential(BvStream& s, Job*) {
    Element* e = nullptr;
    int ok = Element::route_decode(s, e);
    if (e) e->deallocate();
    return ok;
}

void removeCredentials(Job* job) {
    if (Credential* c = cred(job)) c->removeCredentials();
}

string supplementalMsg(Job* job) {
    string out;
    if (Credential* c = cred(job)) c->getSupplimentalMsg(dprintf_command(), out);
    return out;
}

int setUserEuid(Job* job, string& detail) {
    Credential* c = cred(job);
    if (!c) return Credential::CRED_NO_USER;
    if (::geteuid() != 0 && ::seteuid(0) != 0) {
        detail = string::format("seteuid(0) failed: errno=%d\n", errno);
        return Credential::CRED_SETUID;
    }
    int rc = c->setUserEuid();
    if (rc != 0) Credential::errorMsg(rc, dprintf_command(), detail);
    return rc;
}

int setOwnerGroups(Job* job) {
    Credential* c = cred(job);
    if (!c || !c->known()) return -1;
    if (::geteuid() != 0 && ::seteuid(0) != 0) return -1;
    if (c->setUserRgidEgid() != 0) return -1;
    if (c->setGroups() != 0) return -1;
    return 0;
}

int setOwnerIdentity(Job* job) {
    Credential* c = cred(job);
    if (!c || !c->known() || c->isPrivileged()) return -1;
    if ((int)::getuid() == c->uid() && (int)::geteuid() == c->uid()) return 0;
    if (::geteuid() != 0 && ::seteuid(0) != 0) return -1;
    return c->setProcessCredentials(0) == 0 ? 0 : -1;
}

bool ownerIdentityPlan(Job* job, ChildPlan& plan) {
    Credential* c = cred(job);
    if (!c || !c->known() || c->isPrivileged() || !brev::isId(c->gid())) return false;
    plan.setIdentity = true;
    plan.uid = static_cast<uid_t>(c->uid());
    plan.gid = static_cast<gid_t>(c->gid());
    plan.groups = c->groups();
    return true;
}

int execAsOwner(JobMgrBase* mgr, const char* user, const char* path, char** argv, char** env) {
    Job* job = mgr ? mgr->job : nullptr;
    Credential* c = cred(job);
    if (!c || !user || c->userName() != user || c->isPrivileged()) return EPERM;
    bvsetpenv(user, 0, env, argv, path && *path ? path : (argv ? argv[0] : nullptr));
    return errno ? errno : EPERM;
}

// ---- status file ---------------------------------------------------------------------------------

StatusFile* newStatusFile(Step* step) {
    if (!step) return nullptr;
    StatusFile* sf = new StatusFile(configValue("EXECUTE").c_str(), step->id());
    NetProcess::setEuid(0);
    sf->create();
    NetProcess::unsetEuid();
    return sf;
}

void deleteStatusFile(StatusFile* sf) { delete sf; }

int saveInt(StatusFile* sf, int code, int value) {
    if (!sf) return StatusFile::IO_ERROR;
    NetProcess::setEuid(0);
    int rc = sf->save(code, &value);
    NetProcess::unsetEuid();
    return rc;
}

int saveString(StatusFile* sf, int code, const string& value) { return saveStrings(sf, code, {value}); }

int saveStrings(StatusFile* sf, int code, const std::vector<string>& values) {
    if (!sf) return StatusFile::IO_ERROR;
    NetProcess::setEuid(0);
    int rc = sf->saveAll(code, values);
    NetProcess::unsetEuid();
    return rc;
}

int restoreStrings(StatusFile* sf, int code, std::vector<string>& out) {
    if (!sf) return StatusFile::IO_ERROR;
    NetProcess::setEuid(0);
    int rc = sf->restoreAll(code, out);
    NetProcess::unsetEuid();
    return rc;
}

}  // namespace stepaccess
