#pragma once
// Checkpoints at the execution daemon: the order (94) from the step's scheduler daemon and the
// update (93) from its starter, the records they are read into, and the rules of the
// checkpoint interval and of an order's time limits.
#include <string>

#include "config/CmdParms.h"
#include "startd/InboundStartd.h"

class BvLimit;
class StartdStep;
namespace startd {
struct StartdServices;
}

// An order at this daemon. Its start errors go to the scheduler daemon of the requesting host
// (the machine the order came from); an order that cannot be delivered comes back to
// ckptOrderFailure.
class StartdCkptParms : public CkptParms {
public:
    void ckptOrderFailure() override;
    void sendStartError(string& text);
    // The daemon's services of the step the order is for (set where the order is made).
    const startd::StartdServices* services = nullptr;
};

class StartdCkptUpdateData : public CkptUpdateData {
public:
    int processCkptStart(Step* step) override;
    int processCkptEnd(Step* step) override;
    int processCkptStartFail(Step* step) override;
    int requestCkpt(Step* step) override;
};

class StartdCkptOrderInboundTransaction : public InboundStartd {
public:
    StartdCkptOrderInboundTransaction(BvStream& s, Machine* m) : InboundStartd(s, m) {}
    void do_command() override;
};

// The starters' updates are taken while the daemon shuts down too.
class StartdCkptUpdateInboundTransaction : public InboundTransAction {
public:
    StartdCkptUpdateInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

namespace startd {

// The next interval: MIN first, then doubled; a result above MAX or below MIN is MAX.
int nextCkptInterval(int current, int min, int max);
// now + length, or 2147483647 (never) when that overflows or the length is negative.
int ckptTimestamp(long now, int length);
// The next checkpoint time after a resume with `left` seconds of the interval to go: at once
// when the interval ran out meanwhile.
int resumedCkptTime(long now, int left);
// Applies an order's hard and soft values (their low 32 bits) to a step's checkpoint limit: an
// administrator's non-zero values; another requester's values in 1 .. the class's limit.
void applyOrderLimit(BvLimit& lim, long long hard, long long soft, bool admin, long long classHard,
                     long long classSoft);
// Queues an update to the scheduler daemon of `host` (its first queue for a peer below
// protocol version 3, else its second).
void sendCkptUpdateToSchedd(const startd::StartdServices& svc, const string& host, CkptUpdateData* u);
// The checkpoint path of a step: its checkpoint file when absolute, else the file in the
// step's checkpoint directory (where the starter and a restart look).
string stepCkptPath(StartdStep* step);
// Whether a breach of `kind` is the soft checkpoint limit of an interactive parallel step
// that the checkpoint/restart product checkpoints: the master aborts that checkpoint.
bool masterAbortsCkpt(StartdStep* step, int kind);
// The abort (94, type 6, the limit flag set) to the master of the step's launcher host.
void sendCkptAbortToMaster(StartdStep* step);

}  // namespace startd
