#pragma once
// Orders that end steps: JobRemove and JobTerminate from the central manager, and
// JobControlSigCmd from users and API processes.
#include "schedd/SqTransactions.h"

class ScheddStep;
class SqDaemon;
struct ScheddServices;

class JobRemoveInboundTransaction : public InboundTransAction {
public:
    JobRemoveInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class JobTerminateInboundTransaction : public InboundTransAction {
public:
    JobTerminateInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class JobControlSignalInboundTransaction : public InboundTransAction {
public:
    JobControlSignalInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

namespace sqremove {
// What an order to end a step names: the step, who ended it and how.
struct TerminateOrder {
    string userName;
    int type = 0;         // 0 remove, 1 vacate, 2 user hold and vacate, 3 system hold and vacate, 4 signal
    int signal = 0;
    int sigFromUser = 0;  // the signal is to be used
    bool fromApi = false;
};
// Records who ended the step on its messages (interactive jobs: the cancellation line).
void recordCanceller(ScheddStep* s, const string& user, const char* what);
// Ends one step as the order says (the caller holds the step's write lock). Answers 1, or -4
// for a signal order without a signal.
int terminateStep(SqDaemon* d, ScheddStep* s, TerminateOrder& o);
// Tells the central manager that a step this daemon does not know is gone.
void reportUnknownStep(const ScheddServices& services, const string& id);
}  // namespace sqremove
