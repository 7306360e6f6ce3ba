#pragma once
// Brev_kbdd: tells the local execution daemon, once per polling interval, that keyboard or
// mouse input was seen on display ":0" (transaction 28 on the daemon's datagram socket).
// It listens on nothing and keeps nothing on disk.
#include <atomic>

#include "daemon/BvNetProcess.h"
#include "daemon/MachineQueue.h"
#include "daemon/TransAction.h"
#include "thread/IntervalTimer.h"

class KbddGeneric;
class Kbdd;

// The polling timer; each tick checks the keyboard without the global thread control.
class KeyboardTimer : public IntervalTimer {
public:
    explicit KeyboardTimer(Kbdd* d) : kbdd_(d) {}
    ~KeyboardTimer() override {
        update_interval(0);
        wait_till_inactive();
    }
    void IntervalAction() override;
    int lock_needed() override { return 1; }

private:
    Kbdd* kbdd_;
};

// The input notice: the route word and nothing else, one datagram.
class XEventCommand : public OutboundTransAction {
public:
    XEventCommand();
    void do_command() override;
    // A notice that could not go out is dropped: sent later it would report input that is
    // long past as if it were now.
    _reinit_rc reInit(int) override { return REINIT_GIVE_UP; }
};

class Kbdd : public BvNetProcess {
public:
    Kbdd();
    ~Kbdd() override;
    static Kbdd* theKbdd;

    int initialize(int argc, char** argv) override;
    void config() override;
    void set_sigs() override;
    const char* netprocessService() override { return ""; }
    int netprocessStreamPort() override { return -1; }
    int netprocessDgramPort() override { return -1; }
    const char* myName() override { return "Brev_kbdd"; }
    const char* myDebugName() override { return "kbdd_debug"; }
    // The log is opened by config (the banner goes there); nothing more to do here.
    void init_printer(int) override {}
    void init_params() override;
    int check_orphan() override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;

    void init_platform();
    void init_wakeup_timers();
    // Queues one input notice to the execution daemon (nothing before the queue exists).
    void update_startd();

    // The probe is made by this function (the tests give one of their own).
    static KbddGeneric* (*allocProbe)(Kbdd*);

    KbddGeneric* probe() { return probe_; }
    MachineQueue* queue() { return queue_; }
    KeyboardTimer& timer() { return timer_; }
    int pollingFrequency() const { return pollingFrequency_.load(); }
    int pollingInterval() const { return pollingInterval_.load(); }

private:
    void leave(const char* signalName);

    MachineDgramQueue* queue_ = nullptr;
    KbddGeneric* probe_ = nullptr;
    KeyboardTimer timer_{this};
    std::atomic<int> pollingFrequency_{5};
    std::atomic<int> pollingInterval_{5000};
};
