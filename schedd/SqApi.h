#pragma once
// Notifications to the API process of a job of the API kind: the state of one of its steps
// (PexaEvent, 29), and the notice that a no-allocate step is about to be removed (APINotify,
// also 29), after which the step is removed from the API process's own machine.
#include "schedd/SqTransactions.h"

class Job;
class ScheddStep;

class PexaEventOutboundTransaction : public SqOutbound {
public:
    explicit PexaEventOutboundTransaction(ScheddStep* s);
    ~PexaEventOutboundTransaction() override;
    void do_command() override;
    _reinit_rc reInit(int attempt) override;

protected:
    ScheddStep* _step;
    int _retries = 0;
    int _limit = 2;
};

class APINotifyOutboundTransaction : public PexaEventOutboundTransaction {
public:
    explicit APINotifyOutboundTransaction(ScheddStep* s) : PexaEventOutboundTransaction(s) {}
    ~APINotifyOutboundTransaction() override;
};

class SqApi {
public:
    // The host of the job's API process: the job's submitting host, where the API library
    // submitted it from. Empty without a job.
    static string apiHost(const Job* j);
    static void tellAPI(ScheddStep* s);
    static void tellISS(ScheddStep* s);
};
