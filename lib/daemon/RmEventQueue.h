#pragma once
// The event queue of one registered process: the events raised for it go out in the order
// they were raised, each as transaction 203 that the process answers, over one connection
// kept open between them; several are written before their answers are read, and an event
// leaves the queue once it is answered (one not answered when a connection is lost goes
// again). A queue that cannot deliver gives the process up rather than hold events (and their
// senders) for ever: a delivery (connection, event and answer) has a time limit, a failed
// delivery is tried again a few times, and the queue holds a bounded number of events. Giving up drops what is queued, takes no more events, and
// tells the queue's owner once (it sends 225 to the resource manager).
//
// The scheduler daemon keeps one per registration for its job events, the resource manager
// one per registration for its machine and manager events.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/String.h"
#include "daemon/TransAction.h"
#include "wire/ResMgrMessages.h"

class BvStream;

// One event as a queue sends it; shared by the queues of every process it goes to. Its body
// is written on the queues' threads, never by the code that raises it: once, by the first
// queue that sends it, and every queue then sends those bytes; only a body addressed to each
// registration is written for each.
class RmEventPayload {
public:
    virtual ~RmEventPayload() = default;
    virtual int objectType() const = 0;
    // Writes the event's body (wire/ResMgrMessages.h, RmApiEvent) as it goes to the
    // registration of id `to` (an event for that registration alone is addressed to it).
    virtual int write(BvStream& s, const string& to) const = 0;
    // Whether write() gives each registration its own body (then it is written for each).
    virtual bool addressedToEach() const { return false; }
    // Sends the body on s: the bytes written the first time, or write() for a body addressed
    // to each. 0 when the body cannot be written or sent.
    int send(BvStream& s, const string& to) const;

private:
    mutable std::mutex mu_;
    mutable int written_ = -1;  // -1 not yet, 0 failed, 1 bytes_ hold the body
    mutable std::vector<char> bytes_;
};

class RmEventQueue {
public:
    struct Limits {
        // Events not yet answered; one more gives the process up. A burst of a busy cluster (four
        // events to a job) stays well below it; a process that stopped reading reaches it or
        // its delivery time limit.
        int maxQueued = 100000;
        int deliverySeconds = 10;   // connection, writing the event, reading the answer
        int attempts = 3;           // deliveries of one event before the process is given up
        int retryDelayMs = 3000;    // between two deliveries of one event
    };
    // Told once when the queue gives its process up: the registration and why.
    using GiveUp = std::function<void(const brev::wire::SchedulerRegistration&, const string& why)>;

    // Events go to `host` (the machine the process registered from) on the registration's
    // port; `senderKind` is the sender's kind in the route word.
    RmEventQueue(const brev::wire::SchedulerRegistration& r, const string& host, int senderKind, GiveUp giveUp,
                 Limits limits);
    RmEventQueue(const brev::wire::SchedulerRegistration& r, const string& host, int senderKind, GiveUp giveUp)
        : RmEventQueue(r, host, senderKind, std::move(giveUp), Limits()) {}
    ~RmEventQueue();
    RmEventQueue(const RmEventQueue&) = delete;
    RmEventQueue& operator=(const RmEventQueue&) = delete;

    // Queues one event; false when it is not sent: the process was given up, or the queue is
    // full (the process is given up now).
    bool queue(std::shared_ptr<const RmEventPayload> ev);
    // Sends one more event to a process that was given up (a fresh connection, the same
    // limits); the queue stays given up for queue(). A process given up again is not told of.
    void queueLast(std::shared_ptr<const RmEventPayload> ev);
    bool givenUp() const;
    const brev::wire::SchedulerRegistration& registration() const;
    const string& host() const;
    // Waits until nothing is queued or being sent (tests); 1 idle, 0 the time ran out.
    int waitIdle(int timeoutMs);

    struct State;

private:
    std::shared_ptr<State> st_;
};

// 225 EventQueueDisabled to the resource manager: the registration whose queue gave its
// process up. No answer.
class EventQueueDisabledOutboundTransaction : public OutboundTransAction {
public:
    EventQueueDisabledOutboundTransaction(const brev::wire::SchedulerRegistration& r, int senderKind);
    void do_command() override;

private:
    brev::wire::EventQueueDisabled body_;
};
