#pragma once
// A hierarchical message (transaction 103): one payload (HierarchicalData.h) for a list of
// machines, delivered down a tree of daemons so that the sender makes one connection.
//
// Tree layout. A daemon that receives a message finds itself at position 0 of the list it
// got. With fan-out F and n names, its direct children are positions 1 .. childCount()
// (childCount = min(F, n-1)); child k gets the sub-list k, k+F, k+2F, ... so that it too
// finds itself at position 0 and its own children at positions 1 .. F. (Seven machines
// with fan-out 2 form the tree 0 -> {1, 2}, 1 -> {3, 5}, 2 -> {4, 6}.)
//
// Sending. `rootSend` (a thread body) sends the message to position 0 of the list;
// `forward` (a thread body) sends it to the children of a daemon that is position 0 itself.
// Both own the communique and delete it when done. A machine that could not be sent to is
// recorded in the payload with HIC_SEND_FAILED, every machine below it with HIC_NOT_REACHED;
// a machine whose local delivery answered a result other than the payload's okStatus() is
// recorded with that result. The failures of a daemon's part of the tree go to the
// originator as transaction 102 (HierarchicalFailure), where the decoded payload's
// `reportFailure` runs; failures found by the originator itself (its root could not be
// reached) are reported there directly.
#include <functional>
#include <vector>

#include "containers/Vector.h"
#include "core/String.h"
#include "model/HierarchicalData.h"
#include "daemon/TransAction.h"

class BvStream;
class Machine;

class HierarchicalCommunique {
public:
    HierarchicalCommunique(BV_RouteDaemon from, BV_RouteDaemon to, int flag);
    ~HierarchicalCommunique();
    HierarchicalCommunique(const HierarchicalCommunique&) = delete;
    HierarchicalCommunique& operator=(const HierarchicalCommunique&) = delete;

    // Replaces the destination list, or appends one name.
    void destination(Vector<string>& list);
    void destination(const string& name);
    int destinationCount() const { return static_cast<int>(_dest.size()); }
    // Name at position i ("" outside the list).
    const string& destination(int i) const;
    const string& destination(int i) { return static_cast<const HierarchicalCommunique*>(this)->destination(i); }
    const std::vector<string>& destinations() const { return _dest; }

    // The payload; the communique holds one reference on it (dropped when destroyed).
    void data(HierarchicalData* d);
    HierarchicalData* data() const { return _data; }

    // The machine that sent the message first; failures go back there.
    void originator(const string& host) { _originator = host; }
    const string& originator() const { return _originator; }

    BV_RouteDaemon from() const { return _from; }
    BV_RouteDaemon to() const { return _to; }
    int flag() const { return _flag; }

    // Fan-out of the tree (global_fanout when not set, at least 1).
    int fanout() const;
    void fanout(int f) { _fanout = f; }
    static int global_fanout;

    // On a receiving daemon: the machine the message came from, this daemon's level in the
    // tree (0 at the root) and the number of its direct children.
    const string& senderNode() const { return _senderNode; }
    // The machine of the connection that carried the message here (its record's name, from
    // the connection's address); empty when the listener knew no machine for it.
    const string& connectionPeer() const { return _connectionPeer; }
    int level() const { return _level; }
    // The process that received the message (the 103 handler's `arg`); null elsewhere.
    void* receiver() const { return _receiver; }
    int childCount() const;
    // The sub-list that child k (1 .. childCount()) is sent.
    std::vector<string> childDestinations(int k) const;

    // Thread bodies; each takes over the communique given as argument.
    static void rootSend(void* communique);
    static void forward(void* communique);

    // Delivery of a received message on this daemon: forwards it to the children, delivers
    // it locally and reports the failures. Runs in its own thread (started by the 103
    // handler); takes over the communique.
    static void deliverReceived(void* communique);

    // The wire form of the message (docs/protocol.md). 1 on success, 0 on failure.
    int route(BvStream& s);

    // The stream port of a daemon kind on a machine (the configured port, else the default
    // port of that kind). Tests replace it.
    static std::function<int(const string& host, int kind)> portOf;
    // Give-up limit of the sends of one message (attempts per machine, default 2).
    static int sendAttempts;

    // Sends the message to each name of `targets` (with its sub-list) and records the
    // failures in the payload; returns the number of machines that failed. Used by rootSend
    // and forward.
    int sendTo(const std::vector<std::pair<string, std::vector<string>>>& targets, int level);

private:
    friend class HierarchicalMessageIn;
    // Reports the payload's failures: to the originator as 102, or (on the originator
    // itself) by calling reportFailure.
    void reportFailures(bool onOriginator);

    BV_RouteDaemon _from;
    BV_RouteDaemon _to;
    int _flag;
    std::vector<string> _dest;
    HierarchicalData* _data = nullptr;
    string _originator;
    string _senderNode;
    string _connectionPeer;
    void* _receiver = nullptr;
    int _level = 0;
    int _fanout = 0;
};

// Transaction 103 on a receiving daemon: reads the message, acknowledges it (1) and starts
// the delivery thread. Its table rows say Threads::Own: reading the message needs no daemon
// state, and the delivery runs on the named locks of the payload's code.
class HierarchicalMessageIn : public InboundTransAction {
public:
    HierarchicalMessageIn(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// Transaction 102 on the originator: reads the payload with its failures, acknowledges it (1)
// and runs the payload's reportFailure.
class HierarchicalFailureIn : public InboundTransAction {
public:
    HierarchicalFailureIn(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};
