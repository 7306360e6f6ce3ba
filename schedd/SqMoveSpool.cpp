/*
 * Lets this scheduler daemon adopt a job that belonged to another one. The inbound handler
 * receives the job and its files, gives it a number and a place in the job tree, stores it, and
 * then waits while a companion transaction tells the job's manager. Once the manager accepts the
 * new host, or cannot be reached, the execution daemons of the active steps are told. Counts on
 * the job and its steps show when the last of them is settled, and only then is success reported
 * to the command. Lookups hand out references that must be given back, and job and step records
 * are changed under their locks.
 */
#include "schedd/SqMoveSpool.h"

#include <unistd.h>

#include <vector>

#include "core/Log.h"
#include "daemon/BvNetProcess.h"
#include "daemon/HierarchicalCommunique.h"
#include "daemon/JobQueue.h"
#include "daemon/MachineQueue.h"
#include "model/Machine.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqForce.h"
#include "schedd/arrival/ArrivalFiles.h"
#include "thread/Thread.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/FileDesc.h"
#include "wire/ManagerMessages.h"
#include "wire/MoveSpoolMessages.h"

using brev::wire::MoveSpoolAnswer;

namespace sqmovespool {

const char* const kCmdName = "bvrmovespool";

// The first result wins and later calls change nothing, so a transaction may signal after its work
// and again when it is destroyed.
void Completion::signal(int result) {
    std::lock_guard<std::mutex> g(mu_);
    if (done_) return;
    done_ = true;
    result_ = result;
    cv_.notify_all();
}

// The test of `done_` under the mutex covers a signal that came before the wait as well as a
// wakeup without one.
int Completion::wait() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [this] { return done_; });
    return result_;
}

}  // namespace sqmovespool

namespace {

using sqmovespool::kCmdName;

const char* const kInbound = "virtual void MoveSpoolJobsInboundTransaction::do_command()";
// The most of the job record read ahead of its decoding, as the listener reads a request.
constexpr size_t kJobReadAhead = 8u << 20;

// Builds a message from its set, number and text. The arguments reach a printf-style call, so
// strings have to be passed as c_str(). The warnings are switched off because the format is a
// parameter, which leaves the compiler unable to check the arguments against it.
template <class... A>
string catalogue(int set, int number, const char* text, A... args) {
    string m;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    dprintfToBuf(m, (uint64_t)0x83, set, number, text, args...);
#pragma GCC diagnostic pop
    return m;
}

// The resource-manager identifier of a job, and of a step: its identifier, an at sign and the
// job's scheduler host.
string rmId(const string& id, const string& host) { return id + "@" + host; }
// Replaces the host part of a step's identifier. With a stored "a.7.0@old" and the host "new" the
// result is "a.7.0@new". When nothing stands before the at sign, or nothing is stored, the step's
// own identifier is used.
string stepRmId(Step* st, const string& host) {
    string id = st->resmgrid();
    int at = id.find('@');
    if (at >= 0) id = id.substr(0, at);
    if (id.empty()) id = st->id();
    return rmId(id, host);
}

// Lists the identifiers in step order, built with the job's present scheduler host. Calling it
// before and after that host changes gives two lists whose entries match by position.
std::vector<string> stepRmIds(SqDaemon& d, SqJob* job) {
    std::vector<string> ids;
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c)) {
        Step* st = dynamic_cast<Step*>(js);
        if (!st) continue;
        ScheddStep* s = d.findStep(st->id(), kInbound);
        ids.push_back(stepRmId(st, job->scheddHost));
        if (s) s->rel_stepRef(kInbound);
    }
    return ids;
}

// Gives back one reference on a job record and returns the count that is left. The identifier is
// copied first, because the record is deleted when the count reaches 0.
int dropJobRef(ScheddJob* sj, const char* label) {
    string id = sj->jobId;
    int n = sj->rel_ref(label);
    dprintfx(n ? D_LOCKING : D_ALWAYS,
             n ? "%s: Job %s, jobRef count decremented to %d.\n" : "%s: Job %s, jobRef count decremented to %d. Job deleted.\n",
             label, id.c_str(), n);
    return n;
}

// The job is gone from the job tree: reported, its files and its record removed.
void jobVanished(SqDaemon& d, SqJob* job, const string& jobId, bool prefixed) {
    // The caller needs its own reference on `job`, since it is used through all three calls below.
    // The report goes first because it reads the command's host and port from the job.
    string text = prefixed ? catalogue(56, 18,
                                       "%s2539-843 The Schedd cannot find the recently arrived job %s in the job tree. "
                                       "No further processing of the job will occur.\n",
                                       (string(kCmdName) + ": ").c_str(), jobId.c_str())
                           : catalogue(56, 18,
                                       "2539-843 The Schedd cannot find the recently arrived job %s in the job tree. "
                                       "No further processing of the job will occur.\n",
                                       jobId.c_str());
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", __PRETTY_FUNCTION__, text.c_str());
    d.moveSpoolReport(job, -33, text, 0);
    d.clearSpoolDirectory(job, 1);
    d.terminateJob(job, 0, 0);
}

}  // namespace

// ---------------------------------------------------------------- the daemon's part

void SqDaemon::moveSpoolReport(SqJob* job, int rc, const string& text, int final) {
    // Sends a result to the command whose host and port the inbound handler stored in the job. In
    // this code `final` is 1 for a completed move and for a duplicate job, and 0 for the other
    // results.
    if (!job) return;
    sendMoveSpoolReturnData(job, 1, rc, text, job->movespoolCommandPort, job->movespoolCommandHost, final);
}

// Queues one update for each machine of each step that is in an active state, and counts what is
// outstanding. A job with two active steps on 2 and 1 machines ends with a step count of 2 and
// machine counts of 2 and 1. The callers hold the job's lock, and they check for completion
// afterwards because the count may still be 0.
void SqDaemon::sendMoveSpoolStartdUpdates(SqJob* job, int lastJob) {
    static const char* fn = "void SqDaemon::sendMoveSpoolStartdUpdates(SqJob*, int)";
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c)) {
        Step* base = dynamic_cast<Step*>(js);
        if (!base) continue;
        dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Processing step %s.\n", fn, base->id().c_str());
        ScheddStep* s = findStep(base->id(), fn);
        if (!s) continue;
        s->Lock(fn);
        SqStep* st = s->step;
        // These are the states in which machines are contacted. A step in another state is not
        // counted, so it does not delay the end of the move.
        switch (st->state()) {
        case Step::PENDING:
        case Step::STARTING:
        case Step::RUNNING:
        case Step::COMPLETE_PENDING:
        case Step::REJECT_PENDING:
        case Step::REMOVE_PENDING:
        case Step::VACATE_PENDING:
        case Step::PREEMPTED:
        case Step::PREEMPT_PENDING:
        case Step::RESUME_PENDING: {
            dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Need to contact %d machines for step %s\n", fn,
                     st->machineCount(), s->stepId.c_str());
            bool counted = false;
            for (int i = 0; i < st->machineCount(); i++) {
                BvMachine* at = st->machineAt(i);
                // A machine without a name, without a record or without a port for its execution
                // daemon cannot be told. It is skipped before any count is raised.
                string name = at ? at->name() : string();
                auto* m = name.empty() ? nullptr : dynamic_cast<BvMachine*>(Machine::get_machine(name));
                int port = m ? HierarchicalCommunique::portOf(m->name(), BV_STARTD) : 0;
                if (!m || port <= 0) {
                    dprintfx(D_ALWAYS, "%s: Unable to queue MoveSpoolJobsStartdOutbound to %s.\n", fn, name.c_str());
                    continue;
                }
                // A step is counted once an update of it is on its way: one whose machines all
                // lack a record would keep the job's count up for ever.
                if (!counted) {
                    job->incrementMoveSpoolStepCount();
                    counted = true;
                }
                // Raised before the transaction is queued, and taken back below if queueing fails.
                st->incrementMoveSpoolMachineCount();
                dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Sending MoveSpoolJobsStartdOutbound to %s.\n", fn,
                         name.c_str());
                auto* tx = new MoveSpoolJobsStartdOutboundTransaction(*this, job, s->stepId, st->dispatchTime, lastJob);
                if (queueTransaction(m, "startd", port, tx, BV_SOCK_STREAM, 0) != 1) {
                    dprintfx(D_ALWAYS, "%s: Unable to queue MoveSpoolJobsStartdOutbound to %s.\n", fn, name.c_str());
                    st->decrementMoveSpoolMachineCount();
                    // When the failed machine was the only one counted so far, the step is taken
                    // off the job's count again. Clearing `counted` lets a later machine of the
                    // same step put it back.
                    if (st->movespoolMachineCount == 0) {
                        job->decrementMoveSpoolStepCount();
                        counted = false;
                    }
                }
            }
            if (!counted)
                dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: No machine of step %s can be told; it is not waited for.\n", fn,
                         s->stepId.c_str());
            break;
        }
        default:
            dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: No need to contact machines for step %s.\n", fn,
                     s->stepId.c_str());
            break;
        }
        s->UnLock(fn);
        s->rel_stepRef(fn);
    }
}

void SqDaemon::checkMoveSpoolStartdCompletion(SqJob* job, int lastJob) {
    static const char* fn = "void SqDaemon::checkMoveSpoolStartdCompletion(SqJob*, int)";
    // Goes on only when no step is outstanding and the end was not reported yet. Several
    // transactions can find the count at 0, and the flag lets just the first of them report.
    if (job->movespoolStepCount != 0 || job->movespoolReported) return;
    job->movespoolReported = true;
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Step Count is zero.\n", fn);
    // Resets asked for along the way wait until the command's last job is through. Each request is
    // cleared once carried out, so it is not repeated.
    if (lastJob == 1) {
        if (doISendResetCM()) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Processed last job now calling resetCM.\n", fn);
            resetCM();
            resetSendResetCM();
        }
        if (doISendResetResmgr()) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Processed last job now calling resetResmgr.\n", fn);
            resetResMgr();
            resetSendResetResmgr();
        }
    }
    // An interactive job has a process of its own waiting at the submitting host, and it is told
    // the new scheduler host on its API port. Without a machine record this is only logged, and
    // success is still reported.
    if (job->kind == Job::JOB_API) {
        auto* m = job->submitHost.empty() ? nullptr : dynamic_cast<BvMachine*>(Machine::get_machine(job->submitHost));
        if (!m) {
            dprintfx(D_ALWAYS,
                     "(MOVE_SPOOL_JOBS)%s: Could not find machine object for job's submitHost in order to contact PEXA "
                     "process.\n",
                     fn);
        } else {
            dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS)%s: Sending transaction to PEXA on port %d on machine %s \n", fn,
                     job->apiPort, m->name().c_str());
            queueTransaction(m, "API", job->apiPort, new MoveSpoolJobsAPIOutboundTransaction(*this, job),
                             BV_SOCK_STREAM, 0);
        }
    }
    string text = catalogue(58, 2, "The records for job %1$s were successfully transferred.\n",
                            rmId(job->id(), job->scheddHost).c_str());
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", fn, text.c_str());
    moveSpoolReport(job, 0, text, 1);
}

// Settles a step whose execution daemon does not know it or could not be reached. The step is
// forced on for that machine, and the machine is then taken off the counts as if it had answered.
// The function takes the job's and the step's lock itself, and the caller checks for completion
// afterwards.
void SqDaemon::moveSpoolStartdRecovery(const string& stepId, BvMachine* machine) {
    static const char* fn = "void SqDaemon::moveSpoolStartdRecovery(const string&, BvMachine*)";
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Performing recovery on step %s.\n", fn, stepId.c_str());
    ScheddStep* s = findStep(stepId, fn);
    if (!s) {
        dprintfx(D_ALWAYS, "%s: Could not obtain step in order to change it's state.\n", fn);
        return;
    }
    int index = -1;
    // The machine may be represented by another object with the same name, so both the pointer and
    // the name are compared. If nothing matches, the index stays -1 and no state is forced, but
    // the counts below still go down.
    for (int i = 0; i < s->step->machineCount() && index < 0; i++) {
        BvMachine* at = s->step->machineAt(i);
        if (at && machine && (at == machine || at->name() == machine->name())) index = i;
    }
    if (index >= 0) {
        SqForce::forceByState(s, index, s->step->machineAt(index),
                              string::format("The update of schedd_host for step %s on %s failed.", stepId.c_str(),
                                             machine->name().c_str()));
    }
    SqJob* job = s->step->job() ? dynamic_cast<SqJob*>(s->step->job()) : nullptr;
    ScheddJob* sj = job ? findJob(job->id()) : nullptr;
    // The job is locked before the step, the same order as in the transaction that handles an
    // execution daemon's answer.
    if (sj) sj->Lock(fn);
    s->Lock(fn);
    s->step->decrementMoveSpoolMachineCount();
    // The step leaves the job's count only with its last machine. For a step on 2 machines the
    // first call leaves 1 and changes nothing on the job; the second reaches 0 and lowers the
    // job's count by one.
    if (s->step->movespoolMachineCount == 0 && job) job->decrementMoveSpoolStepCount();
    s->UnLock(fn);
    if (sj) {
        sj->UnLock(fn);
        dropJobRef(sj, fn);
    }
    s->rel_stepRef(fn);
}

// ---------------------------------------------------------------- the handler

void MoveSpoolJobsInboundTransaction::do_command() {
    SqDaemon& d = *SqDaemon::of(arg);
    const string local = d.localName();
    const string from = peer ? peer->name() : string();
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s:  Processing job.\n", kInbound);
    // Sends one int and leaves in `status` whether that worked. It switches the stream to sending,
    // so the handler has to call decode() before it reads again.
    auto answer = [&](int a) {
        stream.encode();
        int v = a;
        status = stream.route(v) && stream.endofrecord(TRUE) ? 1 : 0;
    };

    // The header.
    stream.decode();
    brev::wire::MoveSpoolHeader h;
    if (!stream.route(h.lastJob)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving last_job from API.\n");
        return answer(-1);
    }
    dprintfx(D_TRANSACTION, "@@@ MoveSpoolJobsCmd lastjob %d\n", h.lastJob);
    if (h.lastJob == 1) dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Received last_job.\n", kInbound);
    // The port is where later results are sent, so a value outside 0 to 65535 is refused like one
    // that could not be read.
    if (!stream.route(h.apiPort) || h.apiPort < 0 || h.apiPort > 65535) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving api_port from API.\n");
        return answer(-1);
    }
    if (!stream.route(h.originalScheddHost)) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Error receiving original_schedd_host of jobs from API.\n");
        return answer(-1);
    }
    stream.skiprecord();
    answer(1);

    // The job. Its record comes at the sender's pace: it is awaited without the control
    // (nothing is held yet), so that a command that stops halfway holds only its own
    // connection, and decoded under the control once it came.
    {
        WithoutControl free;
        stream.readRecordAhead(kJobReadAhead);
    }
    stream.decode();
    Element* e = nullptr;
    SqJob* job = nullptr;
    // An element of another type gives a null `job` while `e` still points to it, so the failure
    // branch disposes of `e`.
    if (Element::route_decode(stream, e) && e) job = dynamic_cast<SqJob*>(e);
    if (!job) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Cannot receive job from bvr_move_spool API %s.\n", kInbound,
                 from.c_str());
        disposeElement(e);
        return answer(-1);
    }
    // The handler's own reference keeps the job usable after it has been taken out of the trees.
    // Each return from here on has to give it back.
    job->get_ref(kInbound);
    const string jobId = job->id();
    const bool interactive = job->kind == Job::JOB_API;
    if (!interactive) stream.skiprecord();
    // Every later result for the job goes to the command that sent it.
    job->movespoolCommandPort = h.apiPort;
    job->movespoolCommandHost = from;
    // The counting starts from zero for this move, whatever the received record held.
    job->movespoolStepCount = 0;
    job->movespoolReported = false;
    // The spool keeps no owner's credential: what later runs as the owner (the bvuserproxy of
    // its cluster files) takes it from this machine's users, as for a job read back after a
    // restart (UserProxyProcess::giveChildIdentity).
    auto refuse = [&](int a, const string& text, int rc, int final, const char* form) {
        // `form` must take exactly two strings, the handler's label and the text. The answer ends
        // the exchange on this connection, while the report carries the reason to the command's
        // port.
        answer(a);
        dprintfx(D_ALWAYS, form, kInbound, text.c_str());
        d.moveSpoolReport(job, rc, text, final);
    };

    // A drained daemon takes no jobs. The job is not in the tree yet, so dropping the reference is
    // all the cleanup there is.
    int state = d.schedulerState.load();
    if (state == 1 || state == 2) {
        refuse(2, catalogue(58, 7, "%1$s: 2512-726 The Brev_schedd on host %2$s is in the drained state.\n", kCmdName,
                            local.c_str()),
               -38, 0, "(MOVE_SPOOL_JOBS) %s: %s");
        job->rel_ref(kInbound);
        return;
    }
    // Until the move goes through, the job is the lost daemon's to the resource manager: a
    // move undone here must not take it out of the resource manager's jobs.
    job->knownToResourceManager = false;
    // Insertion is also the test for a duplicate. When it fails, the job that is already here
    // stays as it is and only the newcomer is dropped.
    if (d.insertJob(job, 0) != 0) {
        refuse(3, catalogue(58, 11,
                            "%1$s: 2512-731 The Brev_schedd on host %2$s is already managing a job that has the same "
                            "job identifier as job %3$s.\n",
                            kCmdName, local.c_str(), jobId.c_str()),
               -1, 1, "(MOVE_SPOOL_JOBS) %s %s");
        job->rel_ref(kInbound);
        return;
    }
    ScheddJob* sj = d.findJob(jobId);
    if (!sj) {
        refuse(4, catalogue(56, 18,
                            "%s2539-843 The Schedd cannot find the recently arrived job %s in the job tree. No further "
                            "processing of the job will occur.\n",
                            (string(kCmdName) + ": ").c_str(), jobId.c_str()),
               -33, 0, "(MOVE_SPOOL_JOBS) %s: %s");
        d.deleteJob(job);
        job->rel_ref(kInbound);
        return;
    }
    // The record stays locked while the job is given its number and host. The lock is let go while
    // the files arrive and taken again before the job is stored.
    sj->Lock(kInbound);

    // Undoing the adoption: the job's files, its record and its place in the trees. Before
    // the job has a number of this daemon's, nothing of it is in the spool or the job queue,
    // and the number its files and records would go by is still its own, which may be
    // another job's here: only its place in the trees is undone.
    bool numbered = false;
    // Reports the failure and then gives back what the handler holds: the record's lock, its
    // reference and the job's reference. The handler has to return right after it, since `sj` may
    // be gone.
    auto undo = [&](int rc, const string& text) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", kInbound, text.c_str());
        d.moveSpoolReport(job, rc, text, 0);
        if (!numbered) {
            d.deleteJob(job);
        } else {
            d.clearSpoolDirectory(job, 1);
            d.terminateJob(job, 0, 0);
        }
        sj->UnLock(kInbound);
        dropJobRef(sj, kInbound);
        job->rel_ref(kInbound);
    };
    auto storeFailure = [&] {
        return catalogue(2, 185, "%1$s: 2512-373 Failure storing job %2$s in JobQueue.\n", kCmdName, jobId.c_str());
    };

    int cluster = d.createCluster();
    // Without a number `numbered` is still false, so the undo only takes the job out of the trees.
    if (cluster < 0) {
        answer(-1);
        return undo(-34, storeFailure());
    }
    // From this point files and records can go by a number that belongs to this job, so an undo
    // has to clear the spool and end the job.
    job->clusterNumber(cluster);
    numbered = true;

    // This daemon becomes the job's scheduler host; the job keeps its identifier.
    const string oldRm = rmId(jobId, job->scheddHost);
    // The old identifiers must be read before scheddHost changes, as they are built from it. Both
    // lists are needed later for the event that announces the change.
    std::vector<string> oldSteps = stepRmIds(d, job);
    job->scheddHost = local;
    const string newRm = rmId(jobId, job->scheddHost);
    std::vector<string> newSteps = stepRmIds(d, job);
    answer(1);

    // Receives the open files together with the job's data. The Closer deletes the descriptors on
    // each way out of the handler, which is why they are still open for the fsync below.
    sq::SpooledFiles spooled;
    struct Closer {
        sq::SpooledFiles& f;
        ~Closer() {
            for (auto& x : f) delete x.first;
        }
    } closer{spooled};
    if (!interactive) {
        // The files come at the sender's pace. As a submission's, they are awaited without the
        // job's lock and the control (a thread that waits for the control holds no job lock);
        // both are taken again before the job goes on, and it goes on only while it is still
        // the job tree's.
        enum { Came, NoExecutables, NoCommandFile, NoFlag } files = Came;
        // The lock goes before the control is given up, and is taken again only after the control
        // is back. The reverse order could leave a thread waiting for the control with a job lock
        // that others need.
        sj->UnLock(kInbound);
        {
            WithoutControl free;
            // The job's record was skipped before its answer: the executables follow at once.
            stream.decode();
            // The executables go to paths made from the job's new number, so the number has to be
            // assigned before this point.
            if (!sq::receiveExecutables(
                    stream, job, [&d](int n, int index) { return d.executablePath(n, index); }, spooled)) {
                files = NoExecutables;
            } else {
                answer(1);
                stream.decode();
                stream.skiprecord();
                // The sender says first whether a command file follows. If none does, `files`
                // stays Came and the job goes on without one.
                brev::wire::CommandFileFlag flag;
                if (!flag.decode(stream)) {
                    files = NoFlag;
                } else if (flag.follows) {
                    stream.skiprecord();
                    if (!sq::receiveCommandFile(stream, job, d.jcfPath(cluster), spooled)) files = NoCommandFile;
                }
            }
        }
        sj->Lock(kInbound);
        // Comparing pointers is enough: the handler still holds a reference on `sj`, so its
        // address cannot have been given to another record. A job removed and inserted again under
        // the same identifier counts as a different one.
        ScheddJob* now = d.findJob(jobId);
        const bool kept = now == sj;
        if (now) dropJobRef(now, kInbound);
        if (!kept) {
            // Taken out of the job tree while its files came: nothing of it stays here.
            answer(-1);
            jobVanished(d, job, jobId, true);
            sj->UnLock(kInbound);
            dropJobRef(sj, kInbound);
            job->rel_ref(kInbound);
            return;
        }
        // The failure was only noted while the control was away. The answer, the report and the
        // undo come now, with the control and the job's lock held again.
        if (files != Came) {
            answer(-1);
            if (files == NoExecutables)
                return undo(-6, catalogue(58, 14,
                                          "%1$s: 2512-727 The Brev_schedd on host %2$s cannot receive the executables "
                                          "for job %3$s into the spool directory %4$s.\n",
                                          kCmdName, local.c_str(), jobId.c_str(), d.spoolDir().c_str()));
            if (files == NoFlag)
                return undo(-6, catalogue(58, 9,
                                          "%1$s: 2512-728 The Brev_schedd on host %2$s cannot receive the user's job "
                                          "command file for job %3$s.\n",
                                          kCmdName, local.c_str(), jobId.c_str()));
            return undo(-6, catalogue(58, 9,
                                      "%1$s: 2512-728 The Schedd %2$s cannot receive the user's job command file "
                                      "for job %3$s.\n",
                                      kCmdName, local.c_str(), jobId.c_str()));
        }
    }
    // The files are on disk before the job that names them is.
    bool synced = true;
    // After the first failed fsync the remaining files are not tried, because the job is refused
    // anyway.
    for (auto& f : spooled) synced = synced && ::fsync(f.first->fd()) == 0;
    if (!synced || !d.jobQueue || d.jobQueue->store(*job, 1) < 0) {
        string text = storeFailure();
        // Here the report goes out before the answer, and the job already has its number, so its
        // files and records are cleared as well.
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", kInbound, text.c_str());
        d.moveSpoolReport(job, -34, text, 0);
        answer(-1);
        d.clearSpoolDirectory(job, 1);
        d.terminateJob(job, 0, 0);
        sj->UnLock(kInbound);
        dropJobRef(sj, kInbound);
        job->rel_ref(kInbound);
        return;
    }
    answer(1);
    // Remembers whether the last answer went out. That decides the handler's status in the end,
    // not the result from the manager.
    int answered = status;
    // Must be released before the wait below: the companion takes this job's lock when the manager
    // has answered.
    sj->UnLock(kInbound);
    dropJobRef(sj, kInbound);

    // The job's manager learns of its new scheduler daemon.
    auto done = std::make_shared<sqmovespool::Completion>();
    MoveSpoolJobsManagerOutboundTransaction* tx;
    int queued;
    // A job without a scheduler identifier, or with this system's own, belongs to the central
    // manager; others belong to the resource manager.
    if (job->schedulerId.empty() || job->schedulerId == kOwnSchedulerId) {
        dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS): Update the Central Manager daemon for Brev jobs.\n");
        tx = new MoveSpoolJobsCMOutboundTransaction(d, job, h.originalScheddHost, h.lastJob, done);
        // The extra reference keeps the transaction alive for the release and the log line after
        // the wait, even when its queue has already dropped it.
        int n = tx->get_ref(kInbound);
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", kInbound, (void*)tx, n);
        queued = d.queueNegotiator(tx);
    } else {
        dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS): Update the Resource Manager daemon for non-Brev jobs.\n");
        tx = new MoveSpoolJobsResmgrOutboundTransaction(d, job, h.originalScheddHost, h.lastJob, done);
        int n = tx->get_ref(kInbound);
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", kInbound, (void*)tx, n);
        queued = d.queueResourceManager(tx);
    }
    int result = 0;
    // Nothing is waited for when the transaction was not queued; the result then stays 0 and no
    // event is sent. Waiting with the control held would block for good, because the companion
    // needs the control to finish.
    if (queued) {
        // The companion runs under the thread control on its queue's thread.
        WithoutControl w;
        result = done->wait();
    }
    int n = tx->rel_ref(kInbound);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", kInbound, (void*)tx, n);
    // The event is sent only when the manager knew the job and updated it. With a manager that did
    // not recognise the job or could not be reached the move goes on, but a reset is requested
    // instead.
    if (result) {
        dprintfx(D_FULLDEBUG, "Send BVR_JOB_ID_CHANGE_EVENT for job %s, the new job manager is %s.\n", oldRm.c_str(),
                 local.c_str());
        auto* ev = new JobIdChangedRmEvent();
        ev->schedulerId = job->schedulerId;
        ev->oldJobId = oldRm;
        ev->newJobId = newRm;
        ev->newJobMgr = local;
        ev->oldStepIds = oldSteps;
        ev->newStepIds = newSteps;
        d.queueRmEvent(ev, kInbound);
    }
    job->rel_ref(kInbound);
    status = answered;
}

// ---------------------------------------------------------------- the manager companions

MoveSpoolJobsManagerOutboundTransaction::MoveSpoolJobsManagerOutboundTransaction(
    SqDaemon& d, SqJob* job, const string& originalHost, int lastJob, std::shared_ptr<sqmovespool::Completion> done,
    int to)
    : OutboundTransAction(Trans::MoveSpoolJobsCmd, BV_SOCK_STREAM),
      _d(d),
      _job(job),
      _jobId(job->id()),
      _originalHost(originalHost),
      _lastJob(lastJob),
      _done(std::move(done)) {
    senderKind = BV_SCHEDD;
    receiverKind = to;
    // The transaction can outlive the handler's own reference on the job, so it holds one until it
    // is destroyed.
    _job->get_ref("MoveSpoolJobsManagerOutboundTransaction");
}

MoveSpoolJobsCMOutboundTransaction::MoveSpoolJobsCMOutboundTransaction(
    SqDaemon& d, SqJob* job, const string& originalHost, int lastJob, std::shared_ptr<sqmovespool::Completion> done)
    : MoveSpoolJobsManagerOutboundTransaction(d, job, originalHost, lastJob, std::move(done), BV_NEGOTIATOR) {}

MoveSpoolJobsResmgrOutboundTransaction::MoveSpoolJobsResmgrOutboundTransaction(
    SqDaemon& d, SqJob* job, const string& originalHost, int lastJob, std::shared_ptr<sqmovespool::Completion> done)
    : MoveSpoolJobsManagerOutboundTransaction(d, job, originalHost, lastJob, std::move(done), BV_RESOURCE_MGR) {}

MoveSpoolJobsManagerOutboundTransaction::~MoveSpoolJobsManagerOutboundTransaction() {
    // Never sent, or its queue gave it up: the handler does not wait for ever.
    finish();
    _job->rel_ref("MoveSpoolJobsManagerOutboundTransaction");
}

// Runs when the outcome is known and again on destruction. Completion keeps the first value, so
// `result` has to be set before the first call.
void MoveSpoolJobsManagerOutboundTransaction::finish() {
    if (_done) _done->signal(result);
}

void MoveSpoolJobsManagerOutboundTransaction::do_command() {
    static const char* fn = "virtual void MoveSpoolJobsManagerOutboundTransaction::do_command()";
    const string local = _d.localNameCopy();
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Job: %s original schedd: %s target schedd: %s.\n", fn,
             _jobId.c_str(), _originalHost.c_str(), local.c_str());
    BvStream& s = *stream;
    s.encode();
    brev::wire::MoveSpoolCheck req{_jobId, _originalHost, local};
    MoveSpoolAnswer a{1};
    bool ok = req.encode(s) && s.endofrecord(TRUE);
    if (ok) {
        s.decode();
        ok = a.decode(s);
        s.skiprecord();
    }
    // Nothing of the job has been touched at this point, so the same exchange can be repeated.
    if (!ok) {
        // The queue tries again (reInit), and signals after its last attempt.
        status = 0;
        return;
    }
    // The job may have been removed while the manager was answering, so it is looked up again
    // before anything is changed.
    ScheddJob* sj = _d.findJob(_jobId);
    if (!sj) {
        jobVanished(_d, _job, _jobId, true);
        finish();
        return;
    }
    const char* who = central() ? "CM" : "RESD";
    switch (a.code) {
    case 1:
    case 2:
        if (a.code == 1) {
            dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: %s found job and updated successfully.\n", fn, who);
        } else if (central()) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: CM did not recognize the job, setting sendResetCM.\n", fn);
            // The central manager did not know the job, so both managers are marked for a reset;
            // when the resource manager did not, only its own reset is asked for. The move itself
            // goes on either way.
            _d.pleaseSendResetCM();
            _d.pleaseSendResetResmgr();
        } else {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Resmgr did not recognize the job, setting sendResetResmgr.\n",
                     fn);
            _d.pleaseSendResetResmgr();
        }
        // The updates are queued first, which raises the counts, and the check follows. For a job
        // without active steps the count is still 0 and the check reports success at once;
        // otherwise the last execution daemon to be settled does that.
        sj->Lock(fn);
        _job->knownToResourceManager = true;
        _d.sendMoveSpoolStartdUpdates(_job, _lastJob);
        _d.checkMoveSpoolStartdCompletion(_job, _lastJob);
        sj->UnLock(fn);
        // Code 2 leaves the result alone, so the waiting handler announces no changed identifiers
        // for it.
        if (a.code == 1) result = 1;
        break;
    // The manager refused the move. The job is already stored here, so after the report its spool
    // files are cleared and the job is ended.
    default: {
        string text;
        const char* form = "(MOVE_SPOOL_JOBS) %s %s";
        int rc;
        if (a.code == MoveSpoolAnswer::PREVIOUS_NOT_FENCED) {
            text = catalogue(58, 10, "%1$s: 2512-730 The Brev_schedd on host %2$s is not fenced.\n", kCmdName,
                             _originalHost.c_str());
            rc = -44;
        } else if (a.code == MoveSpoolAnswer::TARGET_FENCED) {
            text = catalogue(58, 12, "%1$s: 2512-732 The Brev_schedd on host %2$s is fenced.\n", kCmdName,
                             local.c_str());
            rc = -1;
        } else {
            // The code stays 0; the final flag 0 tells the command the job was not moved.
            text = catalogue(9, 11, "%1$s: 2512-200 Errors encountered, processing halted.\n", kCmdName);
            form = "(MOVE_SPOOL_JOBS) %s: %s";
            rc = 0;
        }
        dprintfx(D_ALWAYS, form, fn, text.c_str());
        _d.moveSpoolReport(_job, rc, text, 0);
        _d.clearSpoolDirectory(_job, 1);
        _d.terminateJob(_job, 0, 0);
        break;
    }
    }
    dropJobRef(sj, fn);
    finish();
}

OutboundTransAction::_reinit_rc MoveSpoolJobsManagerOutboundTransaction::reInit(int) {
    static const char* fn = "virtual int MoveSpoolJobsManagerOutboundTransaction::reInit(int)";
    // The counter is raised before the test: with a limit of 2, the first two calls ask for
    // another try and the third gives up.
    if (++_retries <= kRetryLimit) return REINIT_RETRY;
    dprintfx(D_ALWAYS,
             central() ? "(MOVE_SPOOL_JOBS): Failed to connect to Central Manager during the transfer of job %s.\n"
                       : "(MOVE_SPOOL_JOBS): Failed to connect to Resouce Manager during the transfer of job %s.\n",
             _jobId.c_str());
    ScheddJob* sj = _d.findJob(_jobId);
    if (!sj) {
        jobVanished(_d, _job, _jobId, true);
    } else {
        // An unreachable manager does not undo the move. The central manager's case asks for both
        // resets, the other case for the resource manager's alone, and the job then goes on as if
        // it had been accepted.
        if (central()) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Setting sendResetCM.\n", fn);
            _d.pleaseSendResetCM();
        } else {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Setting sendResetResmgr.\n", fn);
        }
        _d.pleaseSendResetResmgr();
        sj->Lock(fn);
        _job->knownToResourceManager = true;
        _d.sendMoveSpoolStartdUpdates(_job, _lastJob);
        _d.checkMoveSpoolStartdCompletion(_job, _lastJob);
        sj->UnLock(fn);
        dropJobRef(sj, fn);
    }
    // Wakes the handler, which is still waiting for the queue's last attempt.
    finish();
    return REINIT_GIVE_UP;
}

// ---------------------------------------------------------------- the execution daemons

MoveSpoolJobsStartdOutboundTransaction::MoveSpoolJobsStartdOutboundTransaction(SqDaemon& d, SqJob* job,
                                                                               const string& stepId, int dispatchTime,
                                                                               int lastJob)
    : OutboundTransAction(Trans::MoveSpoolJobsCmd, BV_SOCK_STREAM),
      _d(d),
      _job(job),
      _jobId(job->id()),
      _stepId(stepId),
      _dispatchTime(dispatchTime),
      _lastJob(lastJob) {
    senderKind = BV_SCHEDD;
    receiverKind = BV_STARTD;
    // Held until the destructor, as the handler and the manager companion may both have let the
    // job go before this daemon answers.
    _job->get_ref("MoveSpoolJobsStartdOutboundTransaction");
}

MoveSpoolJobsStartdOutboundTransaction::~MoveSpoolJobsStartdOutboundTransaction() {
    _job->rel_ref("MoveSpoolJobsStartdOutboundTransaction");
}

void MoveSpoolJobsStartdOutboundTransaction::do_command() {
    static const char* fn = "virtual void MoveSpoolJobsStartdOutboundTransaction::do_command()";
    const string local = _d.localNameCopy();
    const string host = machine ? machine->name() : string();
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Step id: %s target schedd: %s.\n", fn, _stepId.c_str(),
             local.c_str());
    BvStream& s = *stream;
    s.encode();
    string step = _stepId, target = local;
    int dispatch = _dispatchTime;
    // The dispatch time goes only to a daemon whose version is at least kDispatchTimeVersion. An
    // older one gets just the step and the new host, as it would not expect a third value.
    bool ok = s.route(step) && s.route(target) && (remoteVersion() < kDispatchTimeVersion || s.route(dispatch));
    if (ok && !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Error sending endofrecord.\n", fn);
        ok = false;
    }
    int a = 1;
    if (ok) {
        s.decode();
        ok = s.route(a);
        s.skiprecord();
    }
    // The counts stay as they are, so a repeated attempt does not take the machine off twice.
    if (!ok) {
        status = 0;
        return;
    }
    ScheddJob* sj = _d.findJob(_jobId);
    if (!sj) {
        _message = catalogue(56, 18,
                             "2539-843 The Schedd cannot find the recently arrived job %s in the job tree. No further "
                             "processing of the job will occur.\n",
                             _jobId.c_str());
        jobVanished(_d, _job, _jobId, false);
        return;
    }
    if (a == 2) {
        dprintfx(D_ALWAYS,
                 "(MOVE_SPOOL_JOBS) %s: The Startd on host %s did not find the step %s. Calling recovery function.\n",
                 fn, host.c_str(), _stepId.c_str());
        // Called before the job is locked here, because the recovery takes the job's lock itself.
        // It also lowers the counts, so only the check is left to do.
        _d.moveSpoolStartdRecovery(_stepId, machine);
        sj->Lock(fn);
        _d.checkMoveSpoolStartdCompletion(_job, _lastJob);
        sj->UnLock(fn);
    } else {
        // Answer 3 is logged, but a step that has already ended there counts as settled like any
        // other.
        if (a == 3)
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: The Startd on host %s reports that the step %s is already terminated.\n",
                     fn, host.c_str(), _stepId.c_str());
        sj->Lock(fn);
        if (ScheddStep* st = _d.findStep(_stepId, fn)) {
            st->Lock(fn);
            // Suppose a job waits for one step on 2 machines. The first answer lowers the machine
            // count to 1 and nothing else happens; the second brings it to 0, lowers the step
            // count to 0, and the check then reports the move.
            st->step->decrementMoveSpoolMachineCount();
            if (st->step->movespoolMachineCount == 0) {
                dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: step machine count is 0.\n", fn);
                _job->decrementMoveSpoolStepCount();
                _d.checkMoveSpoolStartdCompletion(_job, _lastJob);
            }
            st->UnLock(fn);
            st->rel_stepRef(fn);
        }
        sj->UnLock(fn);
    }
    dropJobRef(sj, fn);
}

OutboundTransAction::_reinit_rc MoveSpoolJobsStartdOutboundTransaction::reInit(int) {
    static const char* fn = "virtual int MoveSpoolJobsStartdOutboundTransaction::reInit(int)";
    if (++_retries <= kRetryLimit) return REINIT_RETRY;
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Brev_Schedd failed to contact the Startd on host %s.\n", fn,
             machine ? machine->name().c_str() : "");
    // A daemon that stays out of reach is handled like one that lost the step: the step is forced
    // on and the machine taken off the counts, so the move can still end.
    _d.moveSpoolStartdRecovery(_stepId, machine);
    // The job is looked up again, since the forced change may have led to its removal.
    if (ScheddJob* sj = _d.findJob(_jobId)) {
        sj->Lock(fn);
        _d.checkMoveSpoolStartdCompletion(_job, _lastJob);
        sj->UnLock(fn);
        dropJobRef(sj, fn);
    }
    return REINIT_GIVE_UP;
}

// ---------------------------------------------------------------- the parallel-environment process

MoveSpoolJobsAPIOutboundTransaction::MoveSpoolJobsAPIOutboundTransaction(SqDaemon& d, SqJob* job)
    : OutboundTransAction(Trans::MoveSpoolJobsCmd, BV_SOCK_STREAM), _d(d), _job(job), _jobId(job->id()) {
    senderKind = BV_SCHEDD;
    receiverKind = BV_API_PROCESS;
    // Keeps the job alive until the destructor; reInit still reads its submit time after the last
    // attempt.
    _job->get_ref("MoveSpoolJobsAPIOutboundTransaction");
}

MoveSpoolJobsAPIOutboundTransaction::~MoveSpoolJobsAPIOutboundTransaction() {
    _job->rel_ref("MoveSpoolJobsAPIOutboundTransaction");
}

void MoveSpoolJobsAPIOutboundTransaction::do_command() {
    static const char* fn = "virtual void MoveSpoolJobsAPIOutboundTransaction::do_command()";
    const string local = _d.localNameCopy();
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Job: %s target schedd: %s.\n", fn, _jobId.c_str(), local.c_str());
    BvStream& s = *stream;
    s.encode();
    string id = _jobId, target = local;
    int a = 1;
    bool ok = s.route(id) && s.route(target) && s.endofrecord(TRUE);
    if (ok) {
        s.decode();
        ok = s.route(a);
        s.skiprecord();
    }
    if (!ok) {
        status = 0;
        return;
    }
    // An error answer is only logged. `status` is not set to 0 for it, unlike for an exchange that
    // failed.
    if (a != 1)
        dprintfx(D_ALWAYS,
                 "(MOVE_SPOOL_JOBS) %s: The API process reported an error processing the inbound transaction. status "
                 "= %d\n",
                 fn, a);
}

OutboundTransAction::_reinit_rc MoveSpoolJobsAPIOutboundTransaction::reInit(int) {
    if (++_retries <= kRetryLimit) return REINIT_RETRY;
    dprintfx(D_ALWAYS,
             "(MOVE_SPOOL_JOBS): Job %s tried to send schedd host update to PEXA process %d times. Forcing interactive "
             "job to complete.\n",
             _jobId.c_str(), _retries);
    // After the last attempt the interactive job is completed, because its process cannot be told
    // which daemon now holds it. The submit time is passed along with the identifier.
    _d.completeJobCommand(_jobId, _job->submitTime);
    return REINIT_GIVE_UP;
}
