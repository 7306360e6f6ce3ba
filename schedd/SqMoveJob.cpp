// MoveJob (143), RemoveMovedJob (144) and RemoveDuplicateRemoteJob (148) at the scheduler
// daemon that holds the job (SqMoveJob.h).
#include "schedd/SqMoveJob.h"

#include <ctime>
#include <memory>
#include <vector>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvMCluster.h"
#include "config/CmdParms.h"
#include "config/RemoteCmd.h"
#include "core/Log.h"
#include "daemon/JobQueue.h"
#include "daemon/RemoteReturn.h"
#include "model/ClusterInfo.h"
#include "model/StepVars.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqRemoteJob.h"
#include "schedd/records/ScheddRecords.h"
#include "wire/BvStream.h"
#include "wire/Element.h"

namespace {

// These signature strings are passed as labels to the lock, reference and log calls, which is how
// the log tells the three handlers apart. The Lock and UnLock of a step get the same label.
const char* kMove = "virtual void MoveJobInboundTransaction::do_command()";
const char* kRemoveMoved = "virtual void RemoveMovedJobInboundTransaction::do_command()";
const char* kRemoveDuplicate = "virtual void RemoveDuplicateRemoteJobInboundTransaction::do_command()";

// Turns the stream to sending and writes one int and the end of the record. False means that one
// of the two failed; the callers pass that on through `status` or by giving up.
bool reply(BvStream& s, int value) {
    s.encode();
    return s.route(value) && s.endofrecord(TRUE);
}

// Gives back the reference that came with findJob. The record may be gone when this returns, so a
// caller must not use `sj` afterwards.
void releaseJob(ScheddJob* sj, const char* fn) {
    // The identifier is copied first because rel_ref can delete the record that owns it. A count
    // falling from 2 to 1 is logged at D_LOCKING, one falling to 0 at D_ALWAYS together with the
    // deletion.
    string id = sj->jobId;
    int n = sj->rel_ref(fn);
    dprintfx(n ? D_LOCKING : D_ALWAYS,
             n ? "%s: Job %s, jobRef count decremented to %d.\n" : "%s: Job %s, jobRef count decremented to %d. Job deleted.\n",
             fn, id.c_str(), n);
}

// The steps of a job, in step order.
std::vector<SqStep*> stepsOf(Job* job) {
    // The steps are gathered before anything is done to them, so callers loop over this list and
    // not over the job's own link cursor. A job without steps gives an empty list, and an entry
    // that is not an SqStep is left out.
    std::vector<SqStep*> out;
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c))
        if (auto* st = dynamic_cast<SqStep*>(js)) out.push_back(st);
    return out;
}

// The move marks of the named steps cleared and stored (the steps of a move that failed), so
// that a later move of the job is not refused as one already under way.
void clearMoveMarks(SqDaemon& d, Job* job, const std::vector<string>* only, const char* fn) {
    // A null `only` means every step of the job; otherwise a step counts when its identifier is in
    // the list. A step the daemon no longer finds is passed over.
    for (SqStep* st : stepsOf(job)) {
        ScheddStep* rec = d.findStep(st, fn);
        if (!rec) continue;
        bool named = !only;
        if (only)
            for (const string& id : *only) named = named || id == rec->stepId;
        if (named) {
            rec->Lock(fn);
            // Only a step that carries the mark is changed and written to the job queue. With a
            // flag word of 0x7 the word becomes 0x5, and the copy kept for the journey goes back
            // to 0. Both change before the update, under the step's lock, so that the stored step
            // matches the one in memory.
            if (st->flags & sqmove::kMovingBit) {
                st->flags &= ~sqmove::kMovingBit;
                if (StepVars* v = st->stepVars()) v->savedStepFlags = 0;
                if (d.jobQueue && d.jobQueue->update(*st) < 0)
                    dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot store step %s after clearing its move mark.\n", fn,
                             rec->stepId.c_str());
            }
            rec->UnLock(fn);
        }
        rec->rel_stepRef(fn);
    }
    // The job's own sign of a move goes too, whether or not a step was marked.
    if (ClusterInfo* ci = job->clusterInfo()) ci->movedJob = 0;
}

// This cluster's name in the multicluster configuration.
string thisClusterName() {
    // The multicluster object comes with a reference that must be given back, so its name is
    // copied out first. Without a cluster or a multicluster configuration the name is empty.
    BvCluster* c = BvConfig::this_cluster;
    string name;
    if (BvMCluster* m = c ? c->getMCluster() : nullptr) {
        name = m->name();
        m->rel_ref("thisClusterName");
    }
    return name;
}

// The owner's mail about a job that lives on in another cluster: to the first step's notify
// user (no host) when one was given, else to the submitting user at the submitting host;
// through the submitting cluster.
void mailOwner(SqDaemon& d, Job* job, const string& text) {
    ClusterInfo* ci = job->clusterInfo();
    Step* first = job->firstStep();
    string notify = first && first->stepVars() ? first->stepVars()->notifyUser : string();
    string user, host;
    if (notify.empty()) {
        user = ci && !ci->submittingUser.empty() ? ci->submittingUser : job->owner;
        host = job->submitHost;
    } else {
        user = notify;
    }
    // A job without a submitting cluster passes a null pointer here, not a pointer to an empty
    // name.
    string cluster = ci ? ci->submittingCluster : string();
    d.sendRemoteMail(user, host, job->name(), text, cluster.empty() ? nullptr : &cluster);
}

// Each step's messages name the canceller and each step's removal starts; with `unreported`
// the removals are not told to the central manager.
void removeSteps(SqDaemon& d, ScheddJob* sj, bool unreported, const char* fn) {
    // The caller keeps its reference on `sj` until this returns, since the job is read through it
    // for each step. Each step is locked while its message is written and its removal started.
    Job* job = sj->job;
    for (SqStep* st : stepsOf(job)) {
        ScheddStep* rec = d.findStep(st, fn);
        if (!rec) continue;
        rec->Lock(fn);
        if (job->kind == 1) {
            time_t now = time(nullptr);
            char when[64];
            // ctime_r writes at most 26 bytes, so the buffer is large enough.
            ctime_r(&now, when);
            string line;
            dprintfToBuf(line, (uint64_t)0x82, 20, 47, "The job step was cancelled by %s at: %s\n", "brev", when);
            dprintfx(D_MUSTER, "(MUSTER) %s: %s", fn, line.c_str());
            st->messages(line);
        } else {
            st->messages("brev");
        }
        // The flag has to be set before the removal starts, because the removal is what it is
        // meant to influence.
        if (unreported) rec->flags |= ScheddStep::NOT_RUN;
        d.doJobRemoveCommand(rec, nullptr);
        rec->UnLock(fn);
        rec->rel_stepRef(fn);
    }
}

}  // namespace

// Takes its own reference through findJob, so the caller need not hold one. The hold is released
// even when the job is not found, because holdJob goes by the identifier alone.
void sqmove::endFailedMove(SqDaemon& d, const string& jobId, const char* fn) {
    if (ScheddJob* sj = d.findJob(jobId)) {
        if (sj->job) clearMoveMarks(d, sj->job, nullptr, fn);
        releaseJob(sj, fn);
    }
    d.holdJob(jobId, 3);
}

// ---------------------------------------------------------------- MoveJob (143)

void MoveJobInboundTransaction::do_command() {
    SqDaemon& d = *SqDaemon::of(arg);
    stream.decode();
    Element* e = nullptr;
    if (!Element::route_decode(stream, e) || !e) {
        if (e) disposeElement(e);
        dprintfx(D_ALWAYS, "MoveJob: Cannot receive command parameters.\n");
        status = 0;
        return;
    }
    // `parms` and the routing record `r` point into this element, so it has to live until the
    // handler returns; the failure steps below still use `r`.
    std::unique_ptr<Element, void (*)(Element*)> owned(e, disposeElement);
    auto* parms = dynamic_cast<QueryParms*>(e);
    // This int only says that the parameters arrived. It is sent before the job is looked at, so
    // the outcome has to travel separately, through sendCmdReturnData.
    if (!reply(stream, -1)) {
        dprintfx(D_ALWAYS, "MoveJob: Error sending ack to central manager.\n");
        status = 0;
        return;
    }
    if (!parms) {
        dprintfx(D_ALWAYS, "MoveJob: The central manager sent a %s where the move parameters belong.\n", e->type_name());
        return;
    }
    const string me = d.localNameCopy();
    // An empty job list gives an empty identifier, which then ends in the "not found" answer
    // below.
    const string jobId = parms->jobIds().size() > 0 ? parms->jobIds()[0] : string();
    RemoteCmdParms* r = parms->remoteParms();
    // The target named in the parameters wins; the remote cluster of the routing record is used
    // only when that text is empty.
    string target = parms->text;
    if (target.empty() && r) target = r->remoteCluster;
    dprintfx(D_TRANSACTION, "@@@ MoveJobCmd jobid %s\n", jobId.c_str());

    string text;
    int rc = 0;
    bool alreadyMoving = false;
    std::vector<string> marked;
    ScheddJob* sj = d.findJob(jobId);
    // The failure steps: logged, answered when the command can be, the marks of this request
    // cleared and the job released from the move hold (not when another move has it).
    auto fail = [&] {
        // The lambda captures by reference, so `text` and `rc` must hold the outcome before it is
        // called, and `marked` is read as it stands at that moment.
        dprintfx(D_ALWAYS, "%s", text.c_str());
        if (r) d.sendCmdReturnData(r, brev::RETURN_DIRECT, 1, transNumber(Trans::MoveJobCmd), rc, text);
        if (alreadyMoving) return;
        if (sj && sj->job && !marked.empty()) clearMoveMarks(d, sj->job, &marked, kMove);
        d.holdJob(jobId, 3);
    };
    if (!sj || !sj->job) {
        dprintfToBuf(text, (uint64_t)0x82, 55, 1, "%s: Cannot move job %s because the job was not found.\n", me.c_str(),
                     jobId.c_str());
        rc = -33;
        if (sj) releaseJob(sj, kMove);
        // The reference has just been given back. The null pointer keeps the failure steps from
        // reaching into a record that may be deleted.
        sj = nullptr;
        fail();
        return;
    }
    // From here on each return gives the job's reference back through this destructor. It runs
    // after `fail()` has finished, so the failure steps can still use the job.
    struct Ref {
        ScheddJob* sj;
        ~Ref() { releaseJob(sj, kMove); }
    } ref{sj};
    SqJob* job = sj->job;
    if (!r) {
        // Nowhere to tell the outcome: the move is not made.
        dprintfx(D_ALWAYS, "(MUSTER) %s: The move of job %s carries no routing record; the job is not moved.\n", kMove,
                 jobId.c_str());
        d.holdJob(jobId, 3);
        return;
    }

    // The steps: each Idle and not being moved, then marked and stored.
    for (SqStep* st : stepsOf(job)) {
        ScheddStep* rec = d.findStep(st, kMove);
        if (!rec) continue;
        rec->Lock(kMove);
        text = string();
        // The move is all or nothing. If steps 0 and 1 are Idle and step 2 is running, the first
        // two are marked, the third sets -32 and ends the loop, and the failure steps clear the
        // two marks again.
        if (st->state() != Step::IDLE) {
            dprintfToBuf(text, (uint64_t)0x82, 55, 2,
                         "%s: 2512-383 Cannot move job %s because step %s is not in an idle state. Current state is %s\n",
                         me.c_str(), jobId.c_str(), rec->stepId.c_str(), st->stateName());
            rc = -32;
        } else if (st->flags & sqmove::kMovingBit) {
            dprintfToBuf(text, (uint64_t)0x82, 55, 7,
                         "%s: 2512-388 Cannot move job %s because the job is already in the process of being moved.\n",
                         me.c_str(), jobId.c_str());
            rc = -32;
            alreadyMoving = true;
        } else {
            StepVars* v = st->stepVars();
            // The flag word is saved before the mark goes in, so the copy that travels does not
            // say "moving". A word of 0x5 is saved as 0x5 and then becomes 0x7 here.
            if (v) v->savedStepFlags = st->flags;
            st->flags |= sqmove::kMovingBit;
            // Noted before the step is stored, so that a step whose update fails also has its mark
            // cleared.
            marked.push_back(rec->stepId);
            ClusterInfo* ci = job->clusterInfo();
            // The first marked step creates the cluster record when the job has none. Later steps
            // find it and write the same values again; the host test below keeps a job of three
            // steps from adding its host three times.
            if (!ci) {
                ci = new ClusterInfo;
                ci->submittingUser = job->owner;
                ci->submittingCluster = r->OrigClusterName;
                ci->inboundScheddHosts.push_back(job->scheddHost);
                ci->submittingScheddHost = job->scheddHost;
                job->clusterInfo(ci);
            } else if (ci->inboundScheddHosts.empty() || ci->inboundScheddHosts.back() != job->scheddHost) {
                // The daemon that holds the job is the last one named, for the outcome's sake.
                ci->inboundScheddHosts.push_back(job->scheddHost);
            }
            // The list is emptied first, so it names the new target alone even when the job was
            // moved before.
            ci->clusterList.clear();
            ci->clusterList.push_back(target);
            ci->destinationCluster = target;
            ci->sendingCluster = r->OrigClusterName;
            ci->schedulingCluster = target;
            ci->origClusterName = r->OrigClusterName;
            ci->origHostName = r->OrigHostName;
            ci->metricRequest = 0;
            ci->movedJob = 1;
            ci->reportPort = r->SocketPort;
            // A daemon without a job queue is treated like a failed update: a mark that is not
            // stored must not lead to a hand-off.
            if (!d.jobQueue || d.jobQueue->update(*st) < 0) {
                dprintfToBuf(text, (uint64_t)0x82, 55, 3, "%s: Cannot move job %s because update of job queue on %s failed.\n",
                             me.c_str(), jobId.c_str(), me.c_str());
                rc = -34;
            }
        }
        if (rc != 0) dprintfx(D_MUSTER, "(MUSTER) %s: %s", kMove, text.c_str());
        rec->UnLock(kMove);
        rec->rel_stepRef(kMove);
        // The loop is left only after the step's lock and reference have been given back.
        if (rc != 0) break;
    }
    if (rc != 0) return fail();
    ClusterInfo* ci = job->clusterInfo();
    BvCluster* c = BvConfig::this_cluster;
    text = string();
    if (!ci) {
        // A job without steps: nothing was prepared for its hand-off.
        dprintfToBuf(text, (uint64_t)0x82, 55, 1, "%s: Cannot move job %s because the job was not found.\n", me.c_str(),
                     jobId.c_str());
        rc = -33;
        return fail();
    }
    // When this daemon is itself an outbound machine for the target, the job leaves from here and
    // no success is reported at this point.
    if (c && c->amIOutboundMachine(target)) {
        string command = "bvmovejob";
        rc = d.sendRemoteJob(ci, sj, command);
        if (rc != 0) return fail();
        return;
    }
    std::vector<string> list;
    // A missing cluster, a failed lookup and an empty list are one case, so `list[0]` below
    // exists.
    if (!c || c->getLocalOutboundScheddList(target, list) != 0 || list.empty()) {
        dprintfToBuf(text, (uint64_t)0x82, 1, 131, "%s: 2512-256 An outbound schedd for cluster %s is not configured.\n",
                     me.c_str(), target.c_str());
        dprintfx(D_MUSTER, "(MUSTER) %s: %s", kMove, text.c_str());
        rc = -4;
        return fail();
    }
    auto svc = remoteJobServices(&d);
    // The transaction gets the whole list of outbound daemons but is queued to the first one.
    auto* tx = new ForwardRemoteJobOutboundTransaction(transNumber(Trans::ForwardRemoteJobCmd), BV_SOCK_STREAM, sj, list,
                                                       string("bvmovejob"), svc, target);
    svc->queueToOutbound(list[0], tx);
    text = brev::assignedToOutboundText(jobId, list[0]);
    dprintfx(D_MUSTER, "(MUSTER) %s: %s", kMove, text.c_str());
    // Return code 0 says that the job was assigned to an outbound daemon, not that it has reached
    // the target cluster.
    d.sendCmdReturnData(r, brev::RETURN_DIRECT, 0, transNumber(Trans::MoveJobCmd), 0, text);
}

// ---------------------------------------------------------------- RemoveMovedJob (144)

void RemoveMovedJobInboundTransaction::do_command() {
    SqDaemon& d = *SqDaemon::of(arg);
    const string me = d.localNameCopy();
    dprintfx(D_MUSTER, "%s: Received RemoveMovedJob command.\n", kRemoveMoved);
    stream.decode();
    string jobId;
    int rc = -1;
    // When the identifier or the return code cannot be read, the answer is -1 and the job stays as
    // it was.
    if (!stream.route(jobId)) {
        dprintfx(D_ALWAYS, "%s: Error receiving job id.\n", kRemoveMoved);
        status = reply(stream, -1);
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ RemoveMovedJobCmd jobid %s\n", jobId.c_str());
    if (!stream.route(rc)) {
        dprintfx(D_ALWAYS, "%s: Error receiving return code.\n", kRemoveMoved);
        status = reply(stream, -1);
        return;
    }
    // The 1 confirms that both values were read. It goes out before the lookup, so the sender gets
    // it for an unknown job as well.
    status = reply(stream, 1);
    ScheddJob* sj = d.findJob(jobId);
    if (!sj || !sj->job) {
        dprintfx(D_ALWAYS, "%s: Job %s not found.\n", kRemoveMoved, jobId.c_str());
        if (sj) releaseJob(sj, kRemoveMoved);
        return;
    }
    if (rc != 0) {
        dprintfx(D_MUSTER, "%s: Remove job failed for job %s. The job will be released from hold.\n", kRemoveMoved,
                 jobId.c_str());
        // This handler's reference is given back first; endFailedMove looks the job up again and
        // takes its own.
        releaseJob(sj, kRemoveMoved);
        sqmove::endFailedMove(d, jobId, kRemoveMoved);
        return;
    }
    Job* job = sj->job;
    ClusterInfo* ci = job->clusterInfo();
    // MoveJob wrote its target into this field, so here it names the cluster the job has gone to.
    string to = ci ? ci->schedulingCluster : string();
    string from = thisClusterName();
    string text, line;
    dprintfToBuf(line, (uint64_t)0x82, 20, 1, "\nBrevane Job step: %s\n", jobId.c_str());
    text += line;
    line = string();
    dprintfToBuf(line, (uint64_t)0x82, 54, 3, "Your job has been moved to cluster %s.\n", to.c_str());
    text += line;
    line = string();
    dprintfToBuf(line, (uint64_t)0x82, 54, 4, "The job will be cancelled on cluster %s.\n", from.c_str());
    text += line;
    dprintfx(D_MUSTER, "(MUSTER) %s: %s", kRemoveMoved, text.c_str());
    // The owner is mailed before the steps are removed, while the job can still supply its name,
    // owner and hosts.
    mailOwner(d, job, text);
    dprintfx(D_MUSTER, "%s: Job %s moved to %s. The job will be cancelled on this cluster.\n", kRemoveMoved,
             jobId.c_str(), to.c_str());
    removeSteps(d, sj, false, kRemoveMoved);
    // Given back last, since removeSteps works through `sj`.
    releaseJob(sj, kRemoveMoved);
}

// ---------------------------------------------------------------- RemoveDuplicateRemoteJob (148)

void RemoveDuplicateRemoteJobInboundTransaction::do_command() {
    SqDaemon& d = *SqDaemon::of(arg);
    dprintfx(D_MUSTER, "%s: Received RemoveDuplicateRemoteJob command.\n", kRemoveDuplicate);
    stream.decode();
    string jobId;
    if (!stream.route(jobId)) {
        dprintfx(D_ALWAYS, "%s: Error receiving job id.\n", kRemoveDuplicate);
        status = reply(stream, -1);
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ RemoveDuplicateRemoteJobCmd jobid %s\n", jobId.c_str());
    // As with RemoveMovedJob, the 1 only confirms that the identifier was read.
    status = reply(stream, 1);
    ScheddJob* sj = d.findJob(jobId);
    if (!sj || !sj->job) {
        dprintfx(D_ALWAYS, "%s: Job %s not found.\n", kRemoveDuplicate, jobId.c_str());
        if (sj) releaseJob(sj, kRemoveDuplicate);
        return;
    }
    Job* job = sj->job;
    ClusterInfo* ci = job->clusterInfo();
    string at = ci ? ci->schedulingCluster : string();
    string text, line;
    dprintfToBuf(line, (uint64_t)0x82, 20, 1, "\nBrevane Job step: %s\n", jobId.c_str());
    text += line;
    line = string();
    dprintfToBuf(line, (uint64_t)0x82, 54, 6,
                 "This job has been submitted to cluster %s, but there is already a job with the same name on that "
                 "cluster.\n",
                 at.c_str());
    text += line;
    line = string();
    dprintfToBuf(line, (uint64_t)0x82, 54, 4, "The job will be cancelled on cluster %s.\n", at.c_str());
    text += line;
    dprintfx(D_MUSTER, "(MUSTER) %s: %s", kRemoveDuplicate, text.c_str());
    // The mail needs the job's data, so it comes before the removal.
    mailOwner(d, job, text);
    dprintfx(D_ALWAYS, "%s", text.c_str());
    // Passing true sets NOT_RUN on each step before its removal starts, which is the difference
    // from the removal after a completed move.
    removeSteps(d, sj, true, kRemoveDuplicate);
    releaseJob(sj, kRemoveDuplicate);
}
