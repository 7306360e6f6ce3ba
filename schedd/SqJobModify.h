#pragma once
// JobModify (35) from the central manager: changes of consumables, wall-clock limits, class,
// account, preemptability, Deepgrid requests, resources and cluster option applied to the
// daemon's copy of each named step, each step then stored in the job queue. No answer. Only
// the central manager may send it (the command table's rule). A wall-clock extension also
// goes to the execution daemon of the step's primary machine when the central manager says
// it runs a gang or API scheduler.
#include "daemon/TransAction.h"

class BvModifyParms;
class Element;
class ScheddStep;
class SqDaemon;
class SqStep;

class JobModifyInboundTransaction : public InboundTransAction {
public:
    JobModifyInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

namespace sq {

// The flag bits noted from the kind words of one request: once set by any word they hold
// for every later change of every later step of the request.
struct ModifyFlags {
    bool hard = false, soft = false, gangOrApi = false;
};

// Applies the request to every step it names that the daemon has, in order.
void applyModifyRequest(SqDaemon* d, BvModifyParms& parms);

// Applies one kind word with its value to a step whose write lock the caller holds; `id`
// names the step in the log. The extension order of the gang-or-API flag is queued.
void applyModifyKind(ScheddStep* rec, const string& id, int kindWord, Element* value, ModifyFlags& flags);

}  // namespace sq
