#pragma once
// The region manager's transactions: inbound 120 (a machine's adapters), 191 (a machine's
// status), 201 (a machine leaves this region manager), and outbound 189 (to the master and,
// with the region, to the resource manager), 208 (keep-alive), 190 (a machine's heartbeat
// map) and 206 (heartbeat states, encoded once when built).
#include <utility>
#include <vector>

#include "daemon/CommandDriver.h"
#include "daemon/TransAction.h"
#include "regmgr/AdapterStatusPath.h"
#include "wire/ManagerMessages.h"

class BvAdapterHeartbeat;

// Base of the handlers of the region's machines: refuses a machine of another region.
class RegMgrInbound : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    int commandFilter() override;

protected:
    RegMgrMachine* machine();
};

#define REGMGR_INBOUND(Name)                 \
    class Name : public RegMgrInbound {      \
    public:                                  \
        using RegMgrInbound::RegMgrInbound;  \
        void do_command() override;          \
    }
REGMGR_INBOUND(SendAllAdaptersInboundTransaction);
REGMGR_INBOUND(AdapterStatusInboundTransaction);
REGMGR_INBOUND(RemoveStartdMonitoringInboundTransaction);
#undef REGMGR_INBOUND

// The outbound requests keep a retry limit: a queue towards a peer that is gone does not
// grow without end.
class RegMgrOutbound : public OutboundTransAction {
public:
    static constexpr int kRetries = 3;
    RegMgrOutbound(Trans t, int receiver) : OutboundTransAction(t, BV_SOCK_STREAM) {
        senderKind = BV_REGION_MGR;
        receiverKind = receiver;
    }
    _reinit_rc reInit(int attempt) override { return attempt <= kRetries ? REINIT_RETRY : REINIT_GIVE_UP; }

protected:
    // Reads the one-int answer and skips the rest of its record; 0 when it did not come.
    int readAck();
};

// 189 to the local master and 208 to the resource manager: the header and the end of record.
class RegMgrNotifyOutboundTransAction : public RegMgrOutbound {
public:
    RegMgrNotifyOutboundTransAction() : RegMgrOutbound(Trans::RegMgrNotify, BV_MASTER) {}
    void do_command() override;
};
class RegMgrInfoOutboundTransAction : public RegMgrOutbound {
public:
    RegMgrInfoOutboundTransAction() : RegMgrOutbound(Trans::RegionMgrInfo, BV_RESOURCE_MGR) {}
    void do_command() override;
};
// 189 to the resource manager: the region, its heartbeat interval and retries (read when it
// runs).
class RegMgrnotifyRESDOutboundTransaction : public RegMgrOutbound {
public:
    RegMgrnotifyRESDOutboundTransaction() : RegMgrOutbound(Trans::RegMgrNotify, BV_RESOURCE_MGR) {}
    void do_command() override;
};

// 190: the heartbeat map (one reference held).
class AdapterHeartbeatMap : public RegMgrOutbound {
public:
    explicit AdapterHeartbeatMap(BvAdapterHeartbeat* map);
    ~AdapterHeartbeatMap() override;
    void do_command() override;

private:
    BvAdapterHeartbeat* map_;
};

// 206: the machines of the entries (each once, in order of first appearance), encoded when
// built.
class SendHeartbeatStatus : public RegMgrOutbound {
public:
    SendHeartbeatStatus(const queueStrStrPairs_t& entries, int destination);
    void do_command() override;
    int machineCount() const { return count_; }

private:
    brev::wire::HeartbeatStatusReport report_;
    string destinationName_;
    int count_ = 0;
};

const CommandRow* regMgrCommandRows(std::size_t& count);
