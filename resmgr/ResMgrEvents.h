#pragma once
// The resource manager's events to the processes registered with it (203, the event types
// of brev::wire::RmApiEvent): what the registration store's queues send, and 225
// EventQueueDisabled, with which a sender of events that gave a registered process up tells
// this daemon (it sends the process one last resource-manager-up event and then nothing until
// the process registers again).
#include <memory>

#include "daemon/RmEventQueue.h"
#include "daemon/TransAction.h"
#include "wire/ResMgrMessages.h"

// An event as the resource manager raises it; machines are written as the machine answer
// (32) writes them, each under its record's lock, when the event goes out.
class ResMgrEventPayload : public RmEventPayload {
public:
    explicit ResMgrEventPayload(brev::wire::RmApiEvent ev) : ev_(std::move(ev)) {}
    int objectType() const override { return ev_.objectType; }
    // As raised: addressed to one registration, or to none (every registration's).
    int write(BvStream& s, const string& to) const override;
    const brev::wire::RmApiEvent& event() const { return ev_; }

private:
    brev::wire::RmApiEvent ev_;
};

// An event of a machine record found by name (machine events), or one without machines.
brev::wire::RmApiEvent machineEvent(int objectType, const string& machine);

class EventQueueDisabledInboundTransaction : public InboundTransAction {
public:
    EventQueueDisabledInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};
