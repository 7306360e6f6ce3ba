// The scheduler daemon's side of bvuserproxy: the child, its identity, the re-parse of a job's
// command file and the merge of the re-parsed job (SqUserProxy.h); SqJob::startUserProxy.
#include "schedd/SqUserProxy.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/BvError.h"
#include "core/Log.h"
#include "core/Version.h"
#include "model/ClusterInfo.h"
#include "model/Credential.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskVars.h"
#include "schedd/SqDaemon.h"
#include "schedd/records/ScheddRecords.h"
#include "thread/Event.h"
#include "thread/Thread.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/PipedNetFile.h"
#include "wire/UserProxyMessages.h"

namespace {

constexpr int kSet = 56;
constexpr uint64_t kFlags = 0x83;
// Seconds the daemon waits for the child's next message, and for the rest of its standard
// error once it has ended or was told to end.
constexpr int kPipeTimeout = 120;
constexpr int kStdErrTimeout = 5;
// A child that has sent its last message ends by itself: it is given this long before it is
// told to end (so that its standard error holds no line about the signal).
constexpr int kOwnEndMs = 2000;

const char* kMerge = "int UserProxyProcess::mergeJobObjects(const string&, int)";
const char* kGetJob = "int UserProxyProcess::getJobObject()";
const char* kRouteJob = "int UserProxyProcess::routeJobObject()";

string proxyProgram() {
    BvCluster* c = BvConfig::this_cluster;
    return (c ? c->binDir() : string()) + "/bvuserproxy";
}

// Every task of a step, in node and task order.
std::vector<Task*> tasksOf(Step* st) {
    std::vector<Task*> out;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = st->nodes().next(nc); n; n = st->nodes().next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* t = n->tasks().next(tc); t; t = n->tasks().next(tc)) out.push_back(t);
    }
    return out;
}

std::vector<Step*> stepsOf(Job* j) {
    std::vector<Step*> out;
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c))
        if (Step* st = dynamic_cast<Step*>(js)) out.push_back(st);
    return out;
}

// The programs of a task as `from` holds them: the fields the task variables' copy takes.
void setPrograms(TaskVars& to, TaskVars& from) {
    to.executable(from.executable());
    to.execArgs = from.execArgs;
    to.taskExecutable(from.taskExecutable());
    to.taskExecArgs = from.taskExecArgs;
    to.execSize = from.execSize;
    to.spoolIndex = from.spoolIndex;
}

// Copies what the re-parsed step carries into the daemon's step object, in this release's
// encoding with the re-parse's route word: the step keeps its place in the daemon's trees and
// its identifier, and takes its variables, nodes and tasks from the re-parse.
bool copyStep(Step& parsed, Step& mine, unsigned word) {
    int number = mine.stepNumber();
    datum bytes{nullptr, 0};
    BvStream out(&bytes, XDR_ENCODE);
    out.setRouteWord(word);
    out.setPeerVersion(brev::kProtocolVersion);
    if (!out.route(parsed) || !out.endofrecord(TRUE)) return false;
    bool ok;
    {
        BvStream in(&bytes, XDR_DECODE);
        in.setRouteWord(word);
        in.setPeerVersion(brev::kProtocolVersion);
        ok = in.route(mine) != 0;
    }
    mine.number(number);
    return ok;
}

// The credential of the owner of a job that carries none (one read back from the job queue
// or adopted from a spool), from this machine's users: nothing (logged for `fn`) for a name of
// no user here, or for root unless root's jobs are allowed. The caller owns it.
Credential* ownerCredential(const Job& job, const char* fn) {
    Credential* owner = Credential::fromName(job.owner);
    BvCluster* c = BvConfig::this_cluster;
    if (owner && owner->known() && (!owner->isPrivileged() || (c && c->allowRootJobs()))) return owner;
    dprintfx(D_ALWAYS, "%s: The owner %s of job %s is not a user who may run jobs here.\n", fn, job.owner.c_str(),
             job.id().c_str());
    delete owner;  // made for this check, held by nobody
    return nullptr;
}

}  // namespace

UserProxyProcess::UserProxyProcess(SqDaemon& d, BvStream* stream, const char* arguments, SqJob* job,
                                   string& errorText, int routeNumber)
    : daemon_(d), errorText_(errorText), program_(proxyProgram()), arguments_(arguments ? arguments : ""),
      pipes_(new FileDesc*[3]{nullptr, nullptr, nullptr}), job_(job), routeNumber_(routeNumber), stream_(stream) {
    localMachine_ = d.ownMachine();
    localName_ = d.localNameCopy();
}

UserProxyProcess::UserProxyProcess(SqDaemon& d, const char* arguments, SqJob* job, string& errorText)
    : UserProxyProcess(d, nullptr, arguments, job, errorText, 0) {}

UserProxyProcess::~UserProxyProcess() {
    delete writer_;
    delete reader_;
    delete exitEvent_;
    for (int i = 0; i < 3; i++) delete pipes_[i];
    delete[] pipes_;
}

int UserProxyProcess::get_ref(const char*) {
    std::lock_guard<std::mutex> g(refLock_);
    return ++refs_;
}

int UserProxyProcess::rel_ref(const char*) {
    int n;
    {
        std::lock_guard<std::mutex> g(refLock_);
        n = --refs_;
    }
    if (n < 0) {
        dprintfx(D_ALWAYS, "%s: User proxy process reference count is %d.\n", "int UserProxyProcess::rel_ref(const char*)", n);
        abort();
    }
    if (n == 0) delete this;
    return n;
}

int UserProxyProcess::display_ref() {
    std::lock_guard<std::mutex> g(refLock_);
    return refs_;
}


// ---- the child -----------------------------------------------------------------------

void UserProxyProcess::initialize() {
    if (geteuid() != 0 && seteuid(0) != 0) {
        char line[256];
        int n = snprintf(line, sizeof line, "%s: Unable to SET_EFFECTIVE_ID(%d)\n", "UserProxyProcess::initialize", 0);
        ssize_t w = ::write(2, line, (size_t)n);
        (void)w;
        _exit(-1);
    }
}

void UserProxyProcess::exec_failure() {
    char line[1200];
    int n = snprintf(line, sizeof line, "%s: Error: exec of %s process failed, errno = %d.\n",
                     "UserProxyProcess::exec_failure", program_.c_str(), errno);
    ssize_t w = ::write(2, line, (size_t)n);
    (void)w;
}

int UserProxyProcess::spawnChild() {
    static const char* fn = "int UserProxyProcess::spawnChild()";
    if (program_.empty() || arguments_.empty()) {
        string m;
        dprintfToBuf(m, 3, "%s The Schedd on %s cannot prepare arguments necessary to spawn the user proxy child process.\n",
                     "", localName_.c_str());
        errorText_ += m;
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fn, m.c_str());
        return -2;
    }
    std::string path = program_.str(), dashI = "-i", args = arguments_.str();
    char* argv[] = {path.data(), dashI.data(), args.data(), nullptr};
    exitEvent_ = new Event();
    int rc = open(exitEvent_, pipes_, path.c_str(), argv);
    if (rc != 0) {
        int e = rc < 0 ? -rc : errno;
        char b[128];
        message(59, "%s2539-884 The Schedd on %s cannot spawn the process to call %s, errno = %d [%s].\n", "",
                localName_.c_str(), program_.c_str(), e, strerror_r(e, b, sizeof b));
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fn, errorText_.c_str());
        return -2;
    }
    started_ = true;
    pipes_[1]->setReadTimeout(kPipeTimeout);
    writer_ = new BvStream(pipes_[0], false, 4096, 4096);
    writer_->setPeerVersion(brev::kProtocolVersion);
    writer_->encode();
    reader_ = new BvStream(pipes_[1], false, 4096, 4096);
    reader_->setPeerVersion(brev::kProtocolVersion);
    reader_->decode();
    return 0;
}

bool UserProxyProcess::childIsReady() {
    dprintfx(D_MUSTER, "Receiving ready flag from bvuserproxy child.\n");
    reader_->decode();
    // The first message of a fresh stream is read where it stands.
    bool at = firstRead_ || reader_->skiprecord();
    firstRead_ = false;
    int ready = 0;
    if (!at || !reader_->route(ready)) {
        message(61, "%s2539-886 The Schedd on %s cannot read the ready flag from the bvuserproxy child process.\n", "",
                localName_.c_str());
        return false;
    }
    if (ready != 0) return true;
    message(62, "%s2539-887 The bvuserproxy child process cannot continue on %s.\n", "", localName_.c_str());
    string reason;
    if (reader_->route(reason)) {
        errorText_ += reason;
    } else {
        message(63, "%s2539-888 The Schedd on %s cannot read the error message from the bvuserproxy child process.\n", "",
                localName_.c_str());
    }
    return false;
}

int UserProxyProcess::giveChildIdentity() {
    static const char* fn = "int UserProxyProcess::giveChildIdentity()";
    Credential* c = job_ ? job_->credential() : nullptr;
    // A job read back from the job queue carries no credential: its owner's is taken here.
    std::unique_ptr<Credential> own;
    if (job_ && !c) {
        own.reset(ownerCredential(*job_, fn));
        c = own.get();
    }
    string user = c ? c->userName() : string();
    dprintfx(D_MUSTER, "(MUSTER) %s: Writing user %s credential to bvuserproxy child process.\n", fn, user.c_str());
    WithoutControl free;
    writer_->encode();
    if (!c || !writer_->route(*c) || !writer_->endofrecord(TRUE)) {
        message(60, "%s2539-885 The Schedd on %s cannot write the user %s credentials to the bvuserproxy child process.\n",
                "", localName_.c_str(), user.c_str());
        return -2;
    }
    dprintfx(D_MUSTER, "(MUSTER) %s: Reading ready to read list flag from bvuserproxy process.\n", fn);
    return childIsReady() ? 0 : -2;
}

int UserProxyProcess::sendUsersJCF(const string& path) {
    static const char* fn = "int UserProxyProcess::sendUsersJCF(string&)";
    FileDesc* file = FileDesc::open(path.c_str(), O_RDONLY, 0);
    if (!file) {
        message(51, "%s2539-876 The Schedd on %s cannot start the bvuserproxy process.\n", "", localName_.c_str());
        dprintfx(D_ALWAYS, "%s: Schedd on %s is unable to create FileDesc object for JCF %s\n", fn, localName_.c_str(),
                 path.c_str());
        return -1;
    }
    int result = 0;
    {
        WithoutControl free;
        int ready = 0;
        reader_->decode();
        bool read = reader_->skiprecord() && reader_->route(ready);
        dprintfx(D_MUSTER, "(MUSTER) %s: Received ready = %d\n", fn, ready);
        if (read && ready != 0) {
            try {
                PipedNetFile(path.c_str(), file, *reader_, *writer_).sendFile();
            } catch (BvError& e) {
                dprintfx(D_ALWAYS, "%s: Caught error from sendFile.\n", fn);
                message(52, "%s2539-877 The Schedd on %s encountered the following error while attempting to transmit the file %s:",
                        "", localName_.c_str(), path.c_str());
                e.explain(errorText_);
                result = -1;
            }
        } else {
            dprintfx(D_ALWAYS, "(MUSTER) %s: Error occured reading the ready flag from bvuserproxy. Received ready = %d\n", fn,
                     ready);
            message(51, "%s2539-876 The Schedd on %s cannot start the bvuserproxy process.\n", "", localName_.c_str());
        }
    }
    delete file;
    return result;
}

int UserProxyProcess::mergeJobObjects(const string& jobCommandFile, int keepChild) {
    dprintfx(D_MUSTER, "(MUSTER) %s: calling giveChildIdentity, users_jcf = %s\n", kMerge, jobCommandFile.c_str());
    int rc = giveChildIdentity();
    dprintfx(D_MUSTER, "(MUSTER) %s: giveChildIdentity returned rc = %d\n", kMerge, rc);
    if (rc != 0) {
        message(51, "%s2539-876 The Schedd on %s cannot start the bvuserproxy process.\n", "", localName_.c_str());
    } else {
        dprintfx(D_MUSTER, "(MUSTER) %s: calling sendUsersJCF\n", kMerge);
        rc = sendUsersJCF(jobCommandFile);
        if (rc == 0) {
            dprintfx(D_MUSTER, "(MUSTER) %s: calling getJobObject\n", kMerge);
            if (getJobObject() != 0) rc = -3;
        }
    }
    if (!keepChild) {
        dprintfx(D_MUSTER, "(MUSTER) %s: Calling childTermination.\n", kMerge);
        childTermination();
    }
    return rc;
}

int UserProxyProcess::getJobObject() {
    dprintfx(D_MUSTER, "(MUSTER) %s: Reading ready to receive job object flag from bvuserproxy process.\n", kGetJob);
    int flag = 0;
    bool read;
    {
        WithoutControl free;
        reader_->decode();
        bool skipped = reader_->skiprecord();
        dprintfx(D_XDR, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", pipes_[1] ? pipes_[1]->fd() : -1);
        read = skipped && reader_->route(flag);
    }
    if (!read) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error occurred reading ready flag from bvuserproxy process.\n", kGetJob);
        message(53, "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n", "",
                localName_.c_str());
        return -1;
    }
    dprintfx(D_MUSTER, "(MUSTER) %s: Received ready = %d\n", kGetJob, flag);
    switch (flag) {
    case 1:
        return routeJobObject();
    case 2:
        dprintfx(D_ALWAYS, "(MUSTER) %s: bvuserproxy process returned ready flag %d indicating an error occurred during parse.\n",
                 kGetJob, flag);
        reportStdErr(kStdErrTimeout);
        return -1;
    case 3:
        dprintfx(D_ALWAYS,
                 "(MUSTER) %s: bvuserproxy process returned ready flag %d indicating the step counts do not match between "
                 "reparsed job object and submitting cluster's job object.\n",
                 kGetJob, flag);
        message(53, "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n", "",
                localName_.c_str());
        return -1;
    default:
        // No flag of the exchange: there is no re-parsed job, so the job cannot be taken as
        // re-parsed by its owner.
        dprintfx(D_ALWAYS, "(MUSTER) %s: bvuserproxy process returned the unknown ready flag %d.\n", kGetJob, flag);
        message(53, "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n", "",
                localName_.c_str());
        return -1;
    }
}

int UserProxyProcess::routeJobObject() {
    bool remote = routeNumber_ == kRouteRemoteJob;
    if (remote)
        dprintfx(D_MUSTER,
                 "(MUSTER) %s: Walking each step in the job: clearing the environment variable vector, saving the master "
                 "tasks TaskVars and resetting the blocking value.\n",
                 kRouteJob);
    dprintfx(D_MUSTER, "(MUSTER) %s: Reading job object over stdout.\n", kRouteJob);
    Job* parsed = Job::createNew();
    parsed->get_ref(kRouteJob);
    int ok;
    {
        WithoutControl free;
        reader_->decode();
        bool skipped = reader_->skiprecord();
        dprintfx(D_XDR, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", pipes_[1] ? pipes_[1]->fd() : -1);
        ok = skipped && brev::wire::decodeRoutedObject(*reader_, routeWordFor(routeNumber_), *parsed);
    }
    int result = 0;
    if (!ok) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Error occurred during transmission of Job object from the bvuserproxy process.\n",
                 kRouteJob);
        message(53, "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n", "",
                localName_.c_str());
        result = -1;
    } else {
        result = mergeInto(parsed);
    }
    dprintfx(D_MUSTER, "(MUSTER) %s: Done reading job object for job %s\n", kRouteJob, job_ ? job_->id().c_str() : "");
    parsed->rel_ref(kRouteJob);
    return result;
}

int UserProxyProcess::mergeInto(Job* parsed) {
    if (!job_) return -1;
    bool remote = routeNumber_ == kRouteRemoteJob;
    std::vector<Step*> mine = stepsOf(job_), theirs = stepsOf(parsed);
    if (mine.size() != theirs.size()) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: The re-parsed job has %d steps, job %s has %d.\n", kRouteJob, (int)theirs.size(),
                 job_->id().c_str(), (int)mine.size());
        message(53, "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n", "",
                localName_.c_str());
        return -1;
    }
    // The daemon's job is changed under its lock; the child is not waited for meanwhile.
    ScheddJob* sj = daemon_.findJob(job_->id());
    if (sj) sj->Lock(kRouteJob);
    int result = 0;
    unsigned word = routeWordFor(routeNumber_);
    for (size_t i = 0; i < mine.size() && result == 0; i++) {
        Step* st = mine[i];
        auto* sq = dynamic_cast<SqStep*>(st);
        ScheddStep* rec = sq ? daemon_.findStep(sq, kRouteJob) : nullptr;
        if (remote) {
            // The environment and the blocking come from the re-parse in the owner's login
            // environment; each task's programs are kept as this daemon received them (the
            // re-parse only knew a temporary copy of the job command file).
            if (StepVars* v = st->stepVars()) {
                v->environment.clear();
                v->blocking = 0;
            }
            if (rec) {
                for (TaskVars* v : rec->savedTaskVars) delete v;
                rec->savedTaskVars.clear();
                for (Task* t : tasksOf(st))
                    if (t->taskVars()) rec->savedTaskVars.push_back(new TaskVars(*t->taskVars()));
            }
        }
        // What no job command file statement says is kept as the sender gave it: whether the
        // step is a scale-across step, whether this job is a distributing copy, and whether the
        // step is checkpointed through the checkpoint/restart product, with its job id there.
        // The checkpoint file's name is kept as well, as the sender settled it from the file:
        // by default it is named after the step, whose id the re-parse does not know (every
        // step it parsed would share one checkpoint file).
        // (A job from another cluster whose steps this daemon keeps takes its scale-across mark
        // from its cluster option again below, once its tasks' programs are back.)
        constexpr int kSent = StepVars::SV_SCALE_ACROSS | StepVars::SV_DISTRIBUTING | StepVars::SV_SNAPWELL;
        int sentFlags = st->stepVars() ? st->stepVars()->flags & kSent : 0;
        string sentOption = st->stepVars() ? st->stepVars()->clusterOption : string();
        string sentProductJobId = st->snapwellJobId;
        string sentCkptFile = st->stepVars() ? st->stepVars()->ckptFile : string();
        bool copied = copyStep(*theirs[i], *st, word);
        if (copied) {
            st->snapwellJobId = sentProductJobId;
            if (StepVars* v = st->stepVars()) {
                v->flags = (v->flags & ~kSent) | sentFlags;
                if (v->clusterOption.empty()) v->clusterOption = sentOption;
                if (!sentCkptFile.empty()) v->ckptFile = sentCkptFile;
            }
        } else {
            dprintfx(D_ALWAYS, "(MUSTER) %s: Error occurred during transmission of Job object from the bvuserproxy process.\n",
                     kRouteJob);
            message(53, "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n", "",
                    localName_.c_str());
            result = -1;
        }
        if (result == 0 && remote && rec) {
            if (i == 0)
                dprintfx(D_MUSTER, "(MUSTER) %s: Walking each step in the updated job and restoring the TaskVars.\n",
                         kRouteJob);
            std::vector<Task*> tasks = tasksOf(st);
            if (rec->savedTaskVars.empty() && !tasks.empty()) {
                message(53, "%s2539-878 The Schedd on %s encountered an error during remote job submission parsing.\n", "",
                        localName_.c_str());
                result = -1;
            } else {
                // Each task gets its own programs back; a task the daemon's step did not
                // have takes the master task's (the first saved copy).
                for (size_t k = 0; k < tasks.size(); k++) {
                    TaskVars* from = k < rec->savedTaskVars.size() ? rec->savedTaskVars[k] : rec->savedTaskVars[0];
                    if (!tasks[k]->taskVars()) tasks[k]->taskVars(new TaskVars());
                    setPrograms(*tasks[k]->taskVars(), *from);
                }
                if (StepVars* v = st->stepVars()) v->flagFromClusterOption();
            }
        }
        if (rec) rec->rel_stepRef(kRouteJob);
    }
    if (sj) {
        sj->UnLock(kRouteJob);
        int n = sj->rel_ref(kRouteJob);
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", kRouteJob, job_->id().c_str(), n);
    }
    return result;
}

void UserProxyProcess::reportStdErr(int seconds) {
    if (!pipes_[2]) return;
    WithoutControl free;
    int fd = pipes_[2]->fd();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string text;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, (size_t)n);
    }
    if (!text.empty()) errorText_ += string(text.c_str());
}

void UserProxyProcess::childTermination() {
    static const char* fn = "void UserProxyProcess::childTermination()";
    if (!started_) return;
    {
        WithoutControl free;
        int code = 0;
        if (!exitEvent_->posted()) exitEvent_->wait_for(kOwnEndMs, code);
    }
    if (!exitEvent_->posted()) kill(SIGTERM);
    reportStdErr(kStdErrTimeout);
    int n = get_ref(fn);
    dprintfx(D_REFCOUNT, "%s: User proxy process reference count incremented to %d\n", fn, n);
    int rc = Thread::start(Thread::default_attrs, &UserProxyProcess::waitAndDeRef, this, 0,
                           "UserProxyProcess::waitAndDeRef");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Cannot start new thread to de-reference UserProxyProcess object. rc = %d.\n", rc);
        rel_ref(fn);
    }
}

void UserProxyProcess::waitAndDeRef(void* process) {
    static const char* fn = "static void UserProxyProcess::waitAndDeRef(void*)";
    auto* p = static_cast<UserProxyProcess*>(process);
    if (p->exitEvent_) p->exitEvent_->wait();
    int n = p->rel_ref(fn);
    dprintfx(D_REFCOUNT, "%s: User proxy process reference count decremented to %d\n", fn, n);
}

// ---- SqJob::startUserProxy -------------------------------------------------------------

int SqJob::startUserProxy(SqDaemon& d, BvStream& stream, string& errorText, UserProxyProcess** proxy,
                          const string& copyMode) {
    static const char* fn = "int SqJob::startUserProxy(BvStream&, string&, UserProxyProcess**, string&)";
    *proxy = nullptr;
    string jcf = d.jcfPath(clusterNumber());
    Step* first = firstStep();
    StepVars* fv = first ? first->stepVars() : nullptr;
    int route = fv && (fv->flags & StepVars::SV_DISTRIBUTING) ? UserProxyProcess::kRouteDistributing
                                                              : UserProxyProcess::kRouteRemoteJob;
    ClusterInfo* ci = clusterInfo();
    // The submission directory and the executable name as the submitting cluster gave them;
    // bvuserproxy reads the blank-separated words back in this order.
    string submitDir = fv && !fv->iwd.empty() ? fv->iwd : string("/");
    Task* master = first ? first->masterTask() : nullptr;
    string exe = master && master->taskVars() && !master->taskVars()->executable().empty()
                     ? master->taskVars()->executable()
                     : string("none");
    string args = string::format("-p %s %d %s %d %s %d", submitDir.c_str(), number,
                                 ci && !ci->submittingScheddHost.empty() ? ci->submittingScheddHost.c_str() : "unknown",
                                 stepCount(), exe.c_str(), route);
    int keep = 0;
    if (hasClusterInputFiles()) {
        args += " " + copyMode;
        keep = 1;
    }
    dprintfx(D_MUSTER, "(MUSTER) startUserProxy: Creating UserProxyProcess args_ptr = %s and calling spawnChild.\n",
             args.c_str());
    *proxy = new UserProxyProcess(d, &stream, args.c_str(), this, errorText, route);
    int n = (*proxy)->get_ref(fn);
    dprintfx(D_REFCOUNT, "%s: User proxy process reference count incremented to %d\n", fn, n);
    int rc = (*proxy)->spawnChild();
    if (rc != 0) return rc;
    dprintfx(D_MUSTER, "(MUSTER) startUserProxy: Calling mergeJobObjects.\n");
    rc = (*proxy)->mergeJobObjects(jcf, keep);
    if (rc != 0) return rc;
    first = firstStep();
    fv = first ? first->stepVars() : nullptr;
    if (!fv || !(fv->flags & StepVars::SV_SCALE_ACROSS)) return 0;
    BvCluster* c = BvConfig::this_cluster;
    bool main = c && c->isScaleAcrossMain();
    UiLink<JobStep>* cur = nullptr;
    for (JobStep* js = getFirstJobStep(cur); js; js = getNextJobStep(cur)) {
        auto* st = dynamic_cast<SqStep*>(js);
        if (!st) continue;
        ScheddStep* rec = d.findStep(st, fn);
        if (rec) rec->ShareLock(fn);
        StepVars* v = st->stepVars();
        bool distributing = v && (v->flags & StepVars::SV_DISTRIBUTING);
        int result = 0;
        if ((main || distributing) && !st->validClass(errorText)) result = -4;
        if (result == 0 && distributing && !st->validWallClockLimit(errorText)) result = -5;
        if (rec) rec->UnLock(fn);
        // The class's default resources change the step: under its write lock.
        if (result == 0 && distributing) {
            if (rec) rec->Lock(fn);
            st->applyClassDefaultResources();
            if (rec) rec->UnLock(fn);
        }
        if (rec) rec->rel_stepRef(fn);
        if (result != 0) return result;
    }
    return 0;
}
