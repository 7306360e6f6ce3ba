/*
 * Takes in a step's new scheduler host. The step is looked up in the table or, failing that, by
 * its status file in the terminated directory, and the dispatch time tells one run of a step from
 * another. A step found in the table gets the host in memory and in its status file, and a second
 * transaction passes it to the starter. The answer is 1 for a live step, 3 for a terminated one
 * and 2 when no matching run is found; reconstruction of a terminated step waits until the answer
 * has been tried.
 */
#include "startd/steps/MoveSpoolJobs.h"

#include <cerrno>
#include <ctime>

#include "model/Job.h"
#include "model/Machine.h"
#include "wire/BvStream.h"
#include "daemon/MachineQueue.h"
#include "startd/StartdParams.h"
#include "startd/StartdServices.h"
#include "startd/steps/StarterTable.h"
#include "startd/steps/StartdJobControl.h"
#include "startd/StartdLog.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StarterTable.h"
#include "startd/steps/StepRules.h"
#include "startd/steps/StepStatusFile.h"

using namespace startd;

namespace {

static const char* kFn = "virtual void MoveSpoolJobsInboundTransaction::do_command()";

// 156 to the starter: the new host; one int back; not sent again.
class MoveSpoolJobsOutboundTransaction : public OutboundTransAction {
public:
    // The transaction waits in a queue, so it holds the job, or the step itself when there is no
    // job, until the destructor gives the hold back.
    MoveSpoolJobsOutboundTransaction(StartdStep* step, const std::string& host)
        : OutboundTransAction(Trans::MoveSpoolJobsCmd, BV_SOCK_STREAM), step_(step), host_(host) {
        senderKind = BV_STARTD;
        receiverKind = BV_STARTER;
        if (step_->job()) step_->job()->get_ref("MoveSpoolJobsOutboundTransaction");
        else step_->get_ref("MoveSpoolJobsOutboundTransaction");
    }
    ~MoveSpoolJobsOutboundTransaction() override { StarterTable::release(step_, "MoveSpoolJobsOutboundTransaction"); }
    void do_command() override {
        BvStream& s = *stream;
        string h(host_.c_str());
        // The host goes out as a record of its own before the stream turns round to read. Success
        // means that an int came back; its value plays no part.
        status = s.route(h) && s.endofrecord(TRUE);
        if (!status) return;
        s.decode();
        int ack = 0;
        status = s.route(ack);
        s.skiprecord();
    }
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }

private:
    StartdStep* step_;
    std::string host_;
};

}  // namespace

void MoveSpoolJobsInboundTransaction::do_command() {
    const startd::StartdServices* d = &daemonServices();
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s:  Processing command.\n", kFn);
    stream.decode();
    string w;
    if (!stream.route(w)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive step id from Schedd. errno = %d\n", kFn, errno);
        status = 0;
        return;
    }
    std::string id(w.c_str());
    dprintfx(D_TRANSACTION, "@@@ MoveSpoolJobsCmd stepid %s\n", id.c_str());
    string host;
    if (!stream.route(host)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive schedd_host from Schedd. errno = %d\n", kFn, errno);
        status = 0;
        return;
    }
    // An older peer sends no dispatch time, and trying to read one would fail the command. Its
    // dispatch stays 0, which matches any run of a step in the table but no ended step, since that
    // search requires recent.
    bool recent = peer && peer->getLastKnownVersion() >= 160;
    int dispatch = 0;
    if (recent && !stream.route(dispatch)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive dispatch time from Schedd. errno = %d\n", kFn, errno);
        status = 0;
        return;
    }
    // An ill-formed id gets no table lookup, and no status file is restored for it.
    bool valid = validStepId(id);
    StartdStep* step = valid ? d->table.getEntry(id) : nullptr;
    int ans = 2;
    if (!step) {
        StepStatusFile f(d->terminatedDir, id);
        // has() is asked first, so the default of -1 for a missing time cannot match a dispatch of
        // -1 from the peer.
        if (valid && recent && f.restore() == 0 && f.has(StepStatusFile::DISPATCH_TIME) &&
            f.number(StepStatusFile::DISPATCH_TIME, -1) == dispatch) {
            dprintfx(D_JOB, "%s: step %s is in terminated state.\n", kFn, id.c_str());
            f.save(StepStatusFile::SCHEDD_HOST, std::string(host.c_str()));
            ans = 3;
        } else {
            dprintfx(D_ALWAYS, "%s: Unable to locate job data for step %s.\n", kFn, id.c_str());
        }
    } else if (dispatch == 0 || dispatch == step->dispatchTime) {
        if (step->isTerminated()) {
            dprintfx(D_ALWAYS, "%s: step %s is in terminated state.\n", kFn, id.c_str());
            ans = 3;
        } else {
            ans = 1;
        }
        if (step->job()) step->job()->scheddHost = host;
        // At the top of the tree, or without a parent, the new host becomes the parent; a step
        // further down keeps the one it has.
        if (step->treeLevel <= 0 || step->parentName.empty()) step->parentName = host;
        if (step->statusFile) step->statusFile->save(StepStatusFile::SCHEDD_HOST, std::string(host.c_str()));
        step->unixStreamQueue()->enQueue(new MoveSpoolJobsOutboundTransaction(step, host.c_str()), nullptr);
    } else {
        dprintfx(D_ALWAYS, "%s: Step %s (dispatched at %s) not found.\n", kFn, id.c_str(), timeText(dispatch).c_str());
        // The table holds another run under this id. It is ended only if orderAllowed accepts the
        // peer, and the answer stays 2 either way.
        if (StartdJobControl::orderAllowed(*d, peer, step, id, 0))
            StartdJobControl::terminate_job(*d, StartdJobControl::NOT_OK, id, nullptr);
    }
    // Gives back the hold from the table lookup; step must not be used after this.
    if (step) StarterTable::release(step, "MoveSpoolJobsInboundTransaction");
    stream.encode();
    if (!stream.route(ans) || !stream.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Can't send ack.\n", kFn);
        status = 0;
    }
    if (ans == 3) StartdJobControl::reconstruct_terminated_step(*d, id);
}
