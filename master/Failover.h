#pragma once
// The master's side of the manager failover (master/FailoverEngine.h): one engine per role,
// its timer, what it does through the master (daemons, mails, queues, record files), and the
// transactions the masters and the local daemons exchange for it.
#include <memory>

#include "core/String.h"
#include "daemon/TransAction.h"
#include "master/FailoverEngine.h"
#include "thread/IntervalTimer.h"

class Master;
class MasterFailover;
class BvCluster;

// CMRTimer, RESDRTimer, RegMgrRTimer: the tick of one role.
class FailoverTimer : public IntervalTimer {
public:
    FailoverTimer(MasterFailover& f, failover::Role role) : f_(f), role_(role) {}
    ~FailoverTimer() override;
    void IntervalAction() override;

private:
    MasterFailover& f_;
    failover::Role role_;
};

class MasterFailover {
public:
    // How long a manager daemon is given to end after SIGTERM before it is killed.
    static constexpr int kStopWaitSec = 30;

    explicit MasterFailover(Master& m);
    ~MasterFailover();

    // Each configuration read, after the master's other settings: the three roles' candidates,
    // times and timers.
    void configure(BvCluster* c);
    // Before a reconfiguration rereads the configuration: an active alternate hands its role
    // back to the primary.
    void stepDownForReconfig();
    // Stops the timers (shutdown).
    void stopTimers();
    // Removes the records of the current managers that the roles' first set-up left in place
    // while the master did not yet own its machine.
    void removeDeferredRecords();

    // The traffic of a role; each takes the configuration lock for write.
    void tick(failover::Role r);
    void heartbeatFrom(failover::Role r, const string& sender);
    void announcedHere(failover::Role r);
    void noticeNaming(failover::Role r, const string& name);
    void requestFrom(failover::Role r, const string& requester);
    void retiringFrom(failover::Role r, const string& sender);
    void timeoutReport(failover::Role r, const string& name);

    // Every machine of every region's region manager list (who may send region traffic).
    static std::vector<string> allRegionManagers(BvCluster* c);

    failover::FailoverEngine& engine(failover::Role r) { return *engines_[(int)r]; }
    int state(failover::Role r);
    unsigned flags = 0;

private:
    class Host;
    Master& m_;
    std::unique_ptr<Host> hosts_[3];
    std::unique_ptr<failover::FailoverEngine> engines_[3];
    std::unique_ptr<FailoverTimer> timers_[3];
};

// The role of a failover transaction number (66-70 central manager, 192-196 resource manager,
// 189 and 197-200 region manager).
failover::Role failoverRoleOf(int number);

// A heartbeat (68, 194, 198; a datagram, one stream copy when the datagram fails), request
// (69, 195, 199; tried once) or retiring notice (70, 196, 200; sent until it goes through)
// to another master. No fields.
class FailoverSignalOut : public OutboundTransAction {
public:
    FailoverSignalOut(Trans number, SocketType type, const string& to);
    void do_command() override;
    _reinit_rc reInit(int attempt) override;

private:
    string to_;
};

// The inbound side of the same transactions, and of the notices and timeout reports.
class FailoverHeartbeatIn : public InboundTransAction {
public:
    FailoverHeartbeatIn(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};
class FailoverRequestIn : public InboundTransAction {
public:
    FailoverRequestIn(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};
class FailoverRetiringIn : public InboundTransAction {
public:
    FailoverRetiringIn(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};
// 67, 193, 189: from this machine the local manager announcing itself (the body is not
// read); from another master the name of the current manager.
class FailoverNoticeIn : public InboundTransAction {
public:
    FailoverNoticeIn(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};
// 66, 192, 197 from a local daemon: the manager it could not reach.
class FailoverTimeoutIn : public InboundTransAction {
public:
    FailoverTimeoutIn(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};
