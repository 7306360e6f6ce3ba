#pragma once
// Checkpoints in the starter: the order (94) and update (93) handlers, the records they
// read into, and the process of the checkpoint starter program with its result pipe.
#include "config/CmdParms.h"
#include "starter/StarterInbound.h"
#include "starter/StarterOutbound.h"
#include "starter/StarterProcess.h"

// The time now (seconds) and a time in ctime_r's form, as the checkpoint traces give them.
int ckptNow();
string ckptTimeText(int t);

class StarterCkptParms : public CkptParms {
public:
    void ckptOrderFailure() override {}
};

class StarterCkptUpdateData : public CkptUpdateData {
public:
    explicit StarterCkptUpdateData(JobMgr* mgr) : mgr_(mgr) {}
    int processCkptStart(Step* step) override;
    int processCkptEnd(Step* step) override;
    int processCkptStartFail(Step* step) override;
    int requestCkpt(Step* step) override;

private:
    JobMgr* mgr_;
};

class StarterCkptOrderInboundTransaction : public StarterInboundTransaction {
public:
    StarterCkptOrderInboundTransaction(BvStream& s, Machine* m) : StarterInboundTransaction(s, m) {}
    void do_command() override;
};

class StarterCkptUpdateInboundTransaction : public StarterInboundTransaction {
public:
    StarterCkptUpdateInboundTransaction(BvStream& s, Machine* m) : StarterInboundTransaction(s, m) {}
    void do_command() override;
};

// An update to the execution daemon (93, from the starter); for a request the daemon's answer
// lands in the update's response.
class StarterCkptUpdateTransaction : public StarterOutboundTransaction {
public:
    explicit StarterCkptUpdateTransaction(CkptUpdateData* u);
    ~StarterCkptUpdateTransaction() override;
    void do_command() override;
    CkptUpdateData* update;
};

// The checkpoint starter program (kind 7): its result arrives on the pipe as a 16-byte header
// of four 32-bit words (return code, primary error, secondary error high and low) and then a
// text. Its end is handled once both its exit and the end of the pipe have been seen.
class CkptStarterProcess : public StarterProcess {
public:
    explicit CkptStarterProcess(JobMgrBase* mgr) : StarterProcess(mgr, CKPT_STARTER) {}
    void readPipe() override;
    void terminated() override;

    int header[4] = {0, 0, 0, 0};
    char text[8192];
    int headerBytes = 0;
    int headerComplete = 0;
    char pipeEnded = 0;
    char exited = 0;
    int returnCode = 0;
    int primaryError = 0;
    int secondaryHigh = 0;
    int secondaryLow = 0;
    string message;

private:
    void endOfPipe(int readErrno);
};
