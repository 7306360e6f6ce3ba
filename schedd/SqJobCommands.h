#pragma once
// Job commands to the execution daemons of a step: which machines need a command and what
// their statuses become, and the hierarchical message that carries it down the tree.
#include <vector>

#include "core/String.h"
#include "model/HierarchicalData.h"

class BvMachine;
class HierarchicalCommunique;
class ScheddStep;
class SqStep;
struct ScheddServices;
class Status;

class SqJobCommands {
public:
    // Sends the command to the machines of the step that need it. 1 when no machine needs
    // anything more (the step may be finished at once), 0 when an answer is awaited.
    static int sendCommands(ScheddStep* step, SqStep* st, int command, int* argument);
    // Sorts one machine: appends it to the destinations or to the silent machines and moves
    // its status; the result as above for that machine.
    static int getDestinationNodes(int command, ScheddStep* step, BvMachine* machine, Status* status,
                                   std::vector<string>& destinations, std::vector<string>& silent);
    // The list form: a communique to the destinations. `services` (may be null) names the
    // originator and owns the command, so that its failures come back to the daemon.
    static void sendHierJobCmd(const ScheddServices* services, const string& stepId, int command, const std::vector<string>& destinations,
                               const std::vector<string>* silent, int dispatchTime, int* argument);
    // The communique form, for callers that build their communique themselves.
    static void sendHierJobCmd(const ScheddServices* services, HierarchicalCommunique* hc, const string& stepId, int command,
                               const std::vector<string>* silent, int dispatchTime,
                               int adapterPreemptable, int* argument);
    // The originator of the messages; empty: the daemon's machine.
    static string originator;
    // Whether failures that came back for the step may act on it: those found here, and a
    // report sent by one of the step's machines (the members of its tree) or by this
    // machine (`localName`). A report from any other machine is ignored with a log line.
    static bool failureReportTaken(ScheddStep* step, const HierarchicalData& report, const string& localName);
};

// The scheduler daemon's job command: the form in which job commands that failed on some
// machines come back (its allocation hook makes every decoded job command one).
class ScheddJobCmd : public HierJobCmd {
public:
    static HierJobCmd* allocScheddJobCmd();
    void reportFailure() override;
};
