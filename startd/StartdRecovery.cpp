// Taking steps back after the daemon's own restart: from a surviving starter (it hands the
// step's job back, 88), or from the status file alone when the starter is gone, in which
// case the step's final status is reported to its scheduler daemon.
#include <csignal>
#include <cstring>

#include "config/BvConfig.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "net/BvStream.h"
#include "net/MachineQueue.h"
#include "startd/Startd.h"
#include "startd/StartdLog.h"
#include "startd/StartdStep.h"
#include "startd/StarterProcess.h"
#include "startd/StepRules.h"
#include "startd/StepStatusFile.h"
#include "startd/StepTransactions.h"
#include "thread/Semaphore.h"
#include "thread/Thread.h"

using namespace startd;

namespace {

// 88 to a surviving starter: it answers with the step's job and its process id.
struct SendJobResult {
    Job* job = nullptr;
    int starterPid = -1;
};

class SendJobOutboundTransaction : public OutboundTransAction {
public:
    SendJobOutboundTransaction(Semaphore* done, SendJobResult* out)
        : OutboundTransAction(88, BV_SOCK_STREAM), out_(out), done_(done) {
        senderKind = BV_STARTD;
        receiverKind = BV_STARTER;
    }
    ~SendJobOutboundTransaction() override {
        if (done_) done_->v();
    }
    void do_command() override {
        BvStream& s = *stream;
        status = 0;
        if (!s.endofrecord(TRUE)) {
            slog(L_ALWAYS, "%s Could not send transaction to starter, errno=%d.\n", "SendJobOutboundTransaction:", errno);
            return;
        }
        s.decode();
        s.setRouteWord(0x54000058);
        Job* j = Job::createNew();
        j->get_ref("SendJobOutboundTransaction");
        Element* e = j;
        if (!Element::route_decode(s, e)) {
            slog(L_ALWAYS, "%s Could not receive job from starter. errno=%d.\n", "SendJobOutboundTransaction:", errno);
            j->rel_ref("SendJobOutboundTransaction");
            return;
        }
        int pid = -1;
        if (!s.route(pid)) pid = -1;
        s.skiprecord();
        out_->job = j;
        out_->starterPid = pid;
        status = 1;
    }
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }

private:
    SendJobResult* out_;
    Semaphore* done_;
};

}  // namespace

static bool fetchFromStarter(Startd* d, const std::string& id, int pid) {
    Semaphore done(0, 0, "SendJob");
    SendJobResult res;
    auto* tx = new SendJobOutboundTransaction(&done, &res);  // the queue owns it; its end posts done
    auto* q = new MachineStreamQueue(starterUnixPath(d->params.commDir, pid).c_str());
    q->setRetryDelay(100);
    q->enQueue(tx, nullptr);
    // The queue's thread runs the transaction under the thread control: give it up meanwhile.
    bool had = Thread::haveControl();
    if (had) Thread::loseControl();
    done.p();
    if (had) Thread::gainControl();
    Job* job = res.job;
    int answeredPid = res.starterPid;
    q->rel_ref("fetchFromStarter");
    if (!job) return false;
    StartdStep* step = dynamic_cast<StartdStep*>(job->firstStep());
    if (!step || step->stepId() != id || !step->initialize()) {
        job->rel_ref("SendJobOutboundTransaction");
        return false;
    }
    step->starterPid = answeredPid > 0 ? answeredPid : pid;
    step->stepFlags |= SF_STARTER_RUNNING | SF_STARTER_HAS_JOB;
    step->statusFile->restore();
    step->localState = LS_RUNNING;
    if (d->table.addEntry(step) == 1) {
        d->table.incrShutdownActiveCount();
        slog(L_ALWAYS, "Step %s taken back from its starter %d.\n", id.c_str(), step->starterPid);
    }
    job->rel_ref("SendJobOutboundTransaction");
    return true;
}

void Startd::recoverStep(const std::string& id, bool terminated) {
    const std::string& dir = terminated ? terminatedDir : params.executeDir;
    auto file = std::make_unique<StepStatusFile>(dir, id);
    if (file->restore() != 0) return;
    int pid = (int)file->number(StepStatusFile::STARTER_PID, 0);
    if (!terminated && pid > 0 && kill(pid, 0) == 0 && fetchFromStarter(this, id, pid)) return;

    // The starter is gone (or the step had ended): the step's end is reported from its file.
    Job* job = Job::createNew();
    job->get_ref("Startd::recoverStep");
    job->scheddHost = string(file->text(StepStatusFile::SCHEDD_HOST).c_str());
    StartdStep* step = new StartdStep();
    job->addStep(step);
    step->id(string(id.c_str()));
    step->dispatchTime = (int)file->number(StepStatusFile::DISPATCH_TIME, 0);
    BvMachine* here = dynamic_cast<BvMachine*>(Machine::get_machine(BvConfig::localHostName()));
    Status* st = step->addMachine(here, new Status());
    int code = (int)file->number(StepStatusFile::STATE, Status::STATE_PENDING);
    int endCode = abnormalEndCode(code);
    st->state((Status::state_code)endCode);
    if (endCode != code)
        st->setMessage(string("Starter terminated abnormally without reporting status."), Status::MSG_ERROR);
    step->statusFile = std::move(file);
    slog(L_ALWAYS, "Step %s rebuilt from its status file with status %s; reporting it to %s.\n", id.c_str(),
         st->stateName(), job->scheddHost.c_str());
    if (terminated) {
        step->stepFlags |= SF_TERMINATED_STEP | SF_TERMINATED_WITH_SCHEDD;
        Machine* schedd = Machine::get_machine(job->scheddHost);
        if (schedd) {
            queueToSchedd(schedd, new AcctUpdateCommand(id, st));
            auto* tx = new SendStatusOutboundTransaction(id, step->dispatchTime, st, false);
            tx->removeFilesWhenAnswered = 1;
            queueToSchedd(schedd, tx);
        }
        step->statusFile.reset();
    } else if (table.addEntry(step) == 1) {
        table.incrShutdownActiveCount();
        std::lock_guard<std::mutex> g(step->statusLock);
        step->processStatus();
    }
    job->rel_ref("Startd::recoverStep");
}
