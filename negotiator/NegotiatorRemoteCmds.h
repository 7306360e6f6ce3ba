#pragma once
// Commands and queries of another cluster, which an inbound scheduler daemon of this cluster
// hands on to the central manager: each request is the command parameters as one element.
//   38 UserPrioCmd, 39 UserCancelCmd, 40 ScheddHold (command parameters of kind 42, 15, 28):
//      one int, 0 when a step was ordered, 1 when none was
//   35 JobModify (modify parameters): one int, 0 accepted; otherwise a second record with the
//      refusal codes (ints), the refused step ids (strings) and, for a peer above protocol 149,
//      the reasons (strings)
//   119 QueryClassesCmd: the class names, maximum slots, free slots, class constraints
//   32 QueryMachines: a MachineGroupRecord per machine group, then an integer element
//   18 QueryClustersCmd: a ClusterRecord of this cluster, then an integer element
//   31 Query: the jobs the query selects, then an integer element
#include "daemon/TransAction.h"

class CmdParms;

namespace negotiator {

// The protocol version above which a refused modify carries its reasons.
inline constexpr int kModifyReasonsAfter = 149;

// 38 and 39.
class UserCmdIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

class ModifyIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// 183 DistributeFail from a scheduler daemon of this cluster: a scale-across job's step could
// not be handed to a cluster; answered with one int (1), and the cluster is left out of the
// step's start orders.
class DistributeFailIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// 119, 32, 18 and 31.
class RemoteQueryIn : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// A command for jobs that has been read (38, 39, or a 40 whose element is the command
// parameters of another cluster rather than a scheduler daemon's hold): carried out and
// answered. The parameters stay the caller's.
void serveUserCommand(InboundTransAction& t, Trans number, CmdParms* p);

}  // namespace negotiator
