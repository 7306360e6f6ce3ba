#pragma once
// The starter's reading of the job model, the owner's identity and the step's status file,
// gathered in one place.
#include <sys/resource.h>
#include <sys/types.h>

#include <initializer_list>
#include <vector>

#include "core/String.h"

class BvStream;
class Environment;
class Job;
class JobMgrBase;
class OutboundTransAction;
struct StarterLink;
class Status;
class StatusFile;
class Step;
class StarterProcess;
class TaskInstance;
class TaskProcess;

struct ChildPlan;

namespace stepaccess {

// Status-file record codes of the starter.
enum {
    REC_EPILOG_OWED = 8,
    REC_UE_EPILOG_OWED = 9,
    REC_SWITCH_TABLE = 10,
    REC_RSET_ALLOCATED = 25,
    REC_USER_VAR = 102,
    REC_ENV_STRING = 103,
    REC_RSET_NAME = 106,
    REC_SCHEDD_HOST = 107,
};

// ---- jobs and steps ---------------------------------------------------------------------
Job* newJob();
void deleteJob(Job* job);
Step* firstStep(Job* job);
string stepId(Step* step);
// The scheduler host up to its first dot, the job number and the step number.
string composeStepId(Job* job);
int nodeCount(Step* step);
int stepType(Step* step);
int checkpointSetting(Step* step);
int networkCount(Step* step);
void setNetworkCount(Step* step, int n);
int notification(Step* step);
bool hasTracker(Step* step);
const string& umaskText(Step* step);
std::vector<string>* jobEnvironment(Step* step);
void cpuLimits(Step* step, long long& soft, long long& hard);
void fileLimits(Step* step, long long& soft, long long& hard);
int classNice(const string& className);
// This machine's status of the step, or null.
Status* localStatus(Step* step);
void setStarterRusage(Status* st);
void accumRusage(Status* st, const ::rusage& usage);
// A task instance holds its process from its start until the process ends, and the process
// id last recorded for it.
void setTaskProcess(TaskInstance* ti, TaskProcess* p, int pid);
void clearTaskProcess(TaskInstance* ti, TaskProcess* p);
void setTaskPid(TaskInstance* ti, int pid);
TaskProcess* taskProcess(const TaskInstance* ti);  // null when none runs
int taskPid(const TaskInstance* ti);                // -1 when none was recorded

// ---- configuration and peers ---------------------------------------------------------------
string configValue(const char* keyword);
// The execution daemon's own Unix stream socket in the COMM directory.
string startdUnixPath(const string& commDir);
void mailAdministrators(const char* subject, std::initializer_list<string> lines);

// ---- the owner ---------------------------------------------------------------------------
string ownerName(Job* job);
int ownerUid(Step* step);
int ownerGid(Step* step);
bool ownerIsPrivileged(Job* job);
int verifyUid(Job* job, string& detail);
int verifyGid(Job* job, string& detail);
bool credentialsFromSchedd(Job* job);
int receiveCredential(BvStream& s, Job* job);
void removeCredentials(Job* job);
string supplementalMsg(Job* job);
// The starter's effective user id becomes the owner's; 0 or a failure code.
int setUserEuid(Job* job, string& detail);
// Child side: the owner's groups (and group ids); 0 or -1.
int setOwnerGroups(Job* job);
// Child side: the owner's groups, group and user, for good; 0 or -1 (nothing then runs).
int setOwnerIdentity(Job* job);
// The owner's groups, group and user as a child started without a fork takes them; false where
// setOwnerIdentity would fail (the owner unknown here, or root). The job keeps the credential
// it looked up.
bool ownerIdentityPlan(Job* job, ChildPlan& plan);
// Child side: runs the program as the owner with the owner's login variables filled in.
// Returns the errno of the failure (the identity switch fails closed).
int execAsOwner(JobMgrBase* mgr, const char* user, const char* path, char** argv, char** env);

// ---- status file -----------------------------------------------------------------------------
StatusFile* newStatusFile(Step* step);
void deleteStatusFile(StatusFile* sf);
int saveInt(StatusFile* sf, int code, int value);
int saveString(StatusFile* sf, int code, const string& value);
// Several strings under one code, with one write.
int saveStrings(StatusFile* sf, int code, const std::vector<string>& values);
// Appends every string saved under code; 0, 4 when there is none, another code on a fault.
int restoreStrings(StatusFile* sf, int code, std::vector<string>& out);

}  // namespace stepaccess
