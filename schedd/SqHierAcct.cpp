#include "schedd/SqHierAcct.h"

#include "daemon/BvNetProcess.h"
#include "model/Machine.h"
#include "schedd/SqDaemon.h"
#include "wire/AttributedSet.h"
#include "wire/StepMessages.h"

namespace {

// Whether the sender is one of the step's machines. The list of a whole tree comes from its
// top; a machine whose parent no longer knows the step (it ended there first) sends its part
// of the tree here itself.
bool fromStepMachine(ScheddStep* rec, Machine* peer) {
    if (!peer) return false;
    for (BvMachine* m : rec->machines)
        if (m && peerIsMachine(peer, m->name())) return true;
    return false;
}

// The reported usage becomes the stored status's own.
void applyUsage(Status* stored, Status* reported) {
    stored->jobUsage.usage = reported->jobUsage.usage;
    stored->jobUsage.ckptTime = reported->jobUsage.ckptTime;
    stored->starterUsage.usage = reported->starterUsage.usage;
    stored->starterUsage.ckptTime = reported->starterUsage.ckptTime;
    if (DispatchUsage* d = reported->dispatchUsage()) {
        if (stored->dispatchUsage()) {
            d->dup(stored->dispatchUsage());
        } else {
            auto* copy = new DispatchUsage();
            d->dup(copy);
            stored->dispatchUsage(copy);
        }
    }
}

}  // namespace

void HierarchicalAcctUpdateInboundTransaction::do_command() {
    SqDaemon* d = SqDaemon::of(arg);
    const char* from = peer ? peer->name().c_str() : "unknown";
    AttributedSet<ScheddMachine, Status> reported;
    brev::wire::AcctUpdate update;
    update.status = &reported;
    stream.decode();
    int read = update.decode(stream);
    const string& id = update.stepId;
    if (!read) {
        if (update.fieldsRouted == 0) dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error receiving step id from Startd on %s.\n", from);
        else dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error receiving step %s accounting from Startd on %s.\n", id.c_str(), from);
        status = 0;
        return;
    }
    status = 1;
    dprintfx(D_TRANSACTION, "@@@ HierarchicalAcctCmd stepid %s from %s\n", id.c_str(), from);
    ScheddStep* rec = d->findStep(id, "HierarchicalAcctUpdateInboundTransaction");
    int ack = -1;
    if (!rec) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Could not find corresponding ScheddStep for %s .\n", id.c_str());
    } else if (!rec->step) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Could not find corresponding Step for %s .\n", id.c_str());
    } else {
        if (!fromStepMachine(rec, peer)) {
            dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Accounting of step %s from %s, which does not run it, refused.\n",
                     id.c_str(), from);
        } else {
            dprintfx(D_FULLDEBUG, "H_ACCT_UPDATE: Found corresponding ScheddStep for %s .\n", id.c_str());
            ack = 1;
        }
    }
    stream.encode();
    if (!brev::wire::StepAnswer{ack}.encode(stream) || !stream.endofrecord(TRUE))
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Error sending acknowledgement for step %s.\n", id.c_str());
    if (ack < 0) {
        if (rec) rec->rel_stepRef("HierarchicalAcctUpdateInboundTransaction");
        return;
    }
    rec->Lock("HierarchicalAcctUpdateInboundTransaction");
    AttributedSet<ScheddMachine, Status>::cursor_t c = nullptr;
    while (auto* a = reported.next(c)) {
        if (!a->object) continue;
        const string& m = a->object->name();
        Status* stored = rec->step->findStatus(m);
        if (!stored) {
            dprintfx(D_ALWAYS, "H_ACCT_UPDATE: %s Cannot find status object for machine %s.\n", id.c_str(), m.c_str());
            continue;
        }
        if (!a->attribute) {
            dprintfx(D_ALWAYS, "H_ACCT_UPDATE:%s Null Status is received for machine %s .\n", id.c_str(), m.c_str());
            continue;
        }
        applyUsage(stored, a->attribute);
        dprintfx(D_JOB, "H_ACCT_UPDATE: Step %s received usage from Startd for %s.\n", id.c_str(), m.c_str());
    }
    rec->UnLock("HierarchicalAcctUpdateInboundTransaction");
    rec->rel_stepRef("HierarchicalAcctUpdateInboundTransaction");
}
