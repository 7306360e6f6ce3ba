// Holds asked of the central manager.
#include "schedd/SqHold.h"

#include <pwd.h>
#include <unistd.h>

#include <ctime>

#include "config/BvCluster.h"
#include "core/Log.h"
#include "wire/FieldIds.h"
#include "model/Job.h"
#include "wire/ModelWire.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/SqDaemon.h"

using namespace brev::wire;

// ---------------------------------------------------------------- ScheddHold

ScheddHoldOutboundTransaction::ScheddHoldOutboundTransaction(BvHoldParms* p) : SqOutbound(Trans::ScheddHold, BV_NEGOTIATOR), _parms(p) {
    _parms->get_ref("ScheddHoldOutboundTransaction");
}

ScheddHoldOutboundTransaction::~ScheddHoldOutboundTransaction() {
    _parms->rel_ref("ScheddHoldOutboundTransaction");
}

void ScheddHoldOutboundTransaction::do_command() {
    string step = _parms->firstStep();
    BvStream& s = *stream;
    s.encode();
    Element* e = _parms;
    if (!s.route(e)) {
        dprintfx(D_ALWAYS, "SCHEDD_HOLD: Cannot send hold parameters to CM for step %s.\n", step.c_str());
        status = 0;
        return;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "SCHEDD_HOLD: Error sending endofrecord for step %s.\n", step.c_str());
        status = 0;
        return;
    }
    s.decode();
    int answer = -1;
    if (!s.route(answer) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "SCHEDD_HOLD: Cannot receive acknowledgement for step %s from central manager. Will retry.\n",
                 step.c_str());
        status = 0;
        return;
    }
    status = 1;
}

OutboundTransAction::_reinit_rc ScheddHoldOutboundTransaction::reInit(int) {
    if (++_attempts <= _limit) return REINIT_RETRY;
    dprintfx(D_ALWAYS, "SCHEDD_HOLD: Step %s tried to send to central manager %d times. Giving up.\n",
             _parms->firstStep().c_str(), _attempts);
    return REINIT_GIVE_UP;
}

// ---------------------------------------------------------------- senders

namespace SqHold {

void holdStep(SqDaemon* d, ScheddStep* s, int type) {
    SqJob* job = s && s->job ? s->job->job : nullptr;
    if (!s || !s->step) return;
    if (job && !job->schedulerId.empty() && job->schedulerId != kOwnSchedulerId) return;
    auto* p = new BvHoldParms;
    p->get_ref(__PRETTY_FUNCTION__);
    p->stepIds().insert(s->stepId);
    sendHoldCmd(d, p, type);
    p->rel_ref(__PRETTY_FUNCTION__);
}

void sendHoldCmd(SqDaemon* d, BvHoldParms* p, int type) {
    p->holdType = type;
    p->command = 58;
    // The request is made in the name of the cluster's first administrator.
    BvCluster* c = BvConfig::this_cluster;
    std::vector<string> admins = c ? c->admins() : std::vector<string>();
    p->user = admins.empty() ? string() : admins[0];
    p->uid = -1;
    if (!p->user.empty()) {
        struct passwd pw, *found = nullptr;
        char buf[4096];
        if (getpwnam_r(p->user.c_str(), &pw, buf, sizeof buf, &found) == 0 && found) p->uid = (int)pw.pw_uid;
    }
    p->requestTime = (int)time(nullptr);
    enCryptData(p, p->words);
    d->queueJobUpdateToNegotiator(new ScheddHoldOutboundTransaction(p));
}

}  // namespace SqHold

// A whole job: the central manager holds every step of it (a move between clusters asks with
// type 3 for the release of a job whose move failed). A job of another scheduler is left alone.
void SqDaemon::holdJob(const string& jobId, int type) {
    const char* me = "void SqDaemon::holdJob(const String&, BvHoldType_t)";
    if (ScheddJob* sj = findJob(jobId)) {
        bool own = !sj->job || sj->job->schedulerId.empty() || sj->job->schedulerId == kOwnSchedulerId;
        string id = sj->jobId;
        int n = sj->rel_ref(me);
        dprintfx(n ? D_LOCKING : D_ALWAYS,
                 n ? "%s: Job %s, jobRef count decremented to %d.\n" : "%s: Job %s, jobRef count decremented to %d. Job deleted.\n",
                 me, id.c_str(), n);
        if (!own) return;
    } else if (cmName().empty()) {
        return;
    }
    auto* p = new BvHoldParms;
    p->get_ref(me);
    p->jobIds().insert(jobId);
    SqHold::sendHoldCmd(this, p, type);
    p->rel_ref(me);
}
