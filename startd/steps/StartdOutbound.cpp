/*
 * Carries orders from the daemon to a step's starter and settles what happens when one cannot be
 * delivered. The queue runs do_command, which sets status to tell success from failure, and reInit
 * decides after a failure whether to try again. Orders derived from StartdOutboundTransaction hold
 * a reference from constructor to destructor, while the retried ones keep only copies of their
 * data.
 */
#include "startd/steps/StartdOutbound.h"

#include "model/Job.h"
#include "model/Status.h"
#include "startd/StartdLog.h"
#include "startd/StartdServices.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StarterTable.h"
#include "startd/steps/StepRules.h"
#include "thread/Semaphore.h"
#include "wire/BvStream.h"
#include "wire/StepOrders.h"

using namespace startd;

StartdOutboundTransaction::StartdOutboundTransaction(Trans t, StartdStep* step)
    : OutboundTransAction(t, BV_SOCK_STREAM), step_(step) {
    static const char* fn = "StartdOutboundTransaction::StartdOutboundTransaction(int, SocketType, StartdStep*)";
    senderKind = BV_STARTD;
    receiverKind = BV_STARTER;
    if (!step_) {
        dprintfx(D_REFCOUNT, "%s: Attempt to get a reference on a NULL step or a step with a NULL job at line %d\n", fn,
                 __LINE__);
        return;
    }
    stepId_ = step_->stepId();
    // The reference goes to the job if there is one, otherwise to the step. The destructor chooses
    // by the same test, so whether the step has a job must not change while the order lives.
    if (Job* j = step_->job()) {
        int n = j->get_ref(fn);
        dprintfx(D_REFCOUNT, "%s: Step %s reference count incremented to %d\n", fn, stepId_.c_str(), n);
    } else {
        // A step of its own (no job yet) is kept alive by its own count.
        step_->get_ref(fn);
    }
}

StartdOutboundTransaction::~StartdOutboundTransaction() {
    static const char* fn = "virtual StartdOutboundTransaction::~StartdOutboundTransaction()";
    if (!step_) return;
    if (Job* j = step_->job()) {
        int n = j->rel_ref(fn);
        dprintfx(D_REFCOUNT, "%s: Step %s reference count decremented to %d\n", fn, stepId_.c_str(), n);
    } else {
        step_->rel_ref(fn);
    }
}

RetriedStarterOrder::RetriedStarterOrder(Trans t, const std::string& stepId, const std::atomic<int>* shuttingDown)
    : OutboundTransAction(t, BV_SOCK_STREAM), stepId_(stepId), shuttingDown_(shuttingDown) {
    senderKind = BV_STARTD;
    receiverKind = BV_STARTER;
}

// The shutdown flag is tested first and uses up no retry. With the counter at 3, three failures
// return REINIT_RETRY and the fourth finds 0 and gives up.
OutboundTransAction::_reinit_rc RetriedStarterOrder::reInit(int) {
    if (shuttingDown_ && *shuttingDown_) return REINIT_GIVE_UP;
    return retries_-- > 0 ? REINIT_RETRY : REINIT_GIVE_UP;
}

void PreemptOutboundTransaction::do_command() {
    BvStream& s = *stream;
    int v = adapterPreemptable_;
    status = s.route(v) && s.endofrecord(TRUE);
    if (!status) dprintfx(D_ALWAYS, "Cannot send preempt command data to starter\n");
}

// The end of the record is all there is.
void UnpreemptOutboundTransaction::do_command() { status = stream->endofrecord(TRUE); }

void SignalJobOutboundTransaction::do_command() {
    brev::wire::SignalOrder order{sig_, string(text_.c_str()), command_, mode_, first_};
    status = order.encode(*stream) && stream->endofrecord(TRUE);
    if (!status) dprintfx(D_ALWAYS, "Cannot send signal command data to starter\n");
}

PingOutboundTransaction::PingOutboundTransaction(StartdStep* step, Semaphore* done)
    : StartdOutboundTransaction(Trans::Ping, step), done_(done) {}

// This body runs before the base destructor, so the waiter is released while the step is still
// referenced.
PingOutboundTransaction::~PingOutboundTransaction() {
    if (done_) done_->v();
}

// The children that have not reported are asked again; the step's own status is processed
// when none was asked.
void PingOutboundTransaction::collectStatus() {
    int asked;
    {
        // childrenStatusLock is dropped before statusLock is taken, so the two are not nested
        // here.
        std::lock_guard<std::mutex> c(step_->childrenStatusLock);
        asked = step_->reCollectHierStatus();
    }
    if (asked) return;
    std::lock_guard<std::mutex> g(step_->statusLock);
    step_->processStatus();
}

void PingOutboundTransaction::do_command() {
    BvStream& s = *stream;
    // The status stays 0 until the whole answer has been read, so a failure on the way counts as a
    // failed ping. The value of the answer is not examined; its arrival is enough.
    status = 0;
    if (!s.endofrecord(TRUE)) return;
    s.decode();
    int answer = -1;
    if (!s.route(answer) || !s.skiprecord()) return;
    status = 1;
    // The starter may have handed in the step's end before the ping got through: the step
    // has left the table and its end is reported already.
    if (step_->leftTable) return;
    const startd::StartdServices& d = step_->svc();
    {
        // Testing the flag and raising the count under one lock keeps a shutdown that takes this
        // lock from starting between them.
        std::lock_guard<std::mutex> sd(d.shutdownLock);
        if (d.shuttingDown) return;
        d.table.incrShutdownActiveCount();
    }
    collectStatus();
}

OutboundTransAction::_reinit_rc PingOutboundTransaction::reInit(int) {
    if (step_->leftTable) return REINIT_GIVE_UP;
    if (step_->isTerminated()) {
        collectStatus();
    } else if (!(step_->stepFlags & SF_REATTACHED)) {
        const startd::StartdServices& d = step_->svc();
        std::unique_lock<std::mutex> sd(d.shutdownLock);
        if (d.shuttingDown) return REINIT_GIVE_UP;
        sd.unlock();
        // The lock is released first, so the recovery does not run under shutdownLock. Terminated
        // and reattached steps do not get this far.
        step_->recover_starter();
    }
    return REINIT_GIVE_UP;
}
