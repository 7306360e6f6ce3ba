#include "daemon/HierarchicalCommunique.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "config/BvCluster.h"
#include "core/Log.h"
#include "model/Machine.h"
#include "wire/BvStream.h"
#include "daemon/DaemonWorkers.h"
#include "daemon/MachineQueue.h"
#include "thread/Semaphore.h"
#include "thread/Thread.h"
#include "wire/StepMessages.h"

int HierarchicalCommunique::global_fanout = 2;
int HierarchicalCommunique::sendAttempts = 2;

namespace {
constexpr Trans kMessageNumber = Trans::HierarchicalMessage;
constexpr Trans kFailureNumber = Trans::HierarchicalFailureCmd;
std::atomic<int> nextMessageNumber{1};

int defaultPort(int kind) {
    switch (kind) {
    case BV_SCHEDD: return 9605;
    case BV_STARTD: return 9611;
    case BV_MASTER: return 9616;
    case BV_RESOURCE_MGR: return 9618;
    case BV_REGION_MGR: return 9680;
    default: return 0;
    }
}

// A kind of the route word (BV_RouteDaemon); a message's sender and receiver are one.

bool daemonKindOf(int kind, brev::DaemonKind& k) {
    switch (kind) {
    case BV_SCHEDD: k = brev::DaemonKind::Schedd; return true;
    case BV_NEGOTIATOR: k = brev::DaemonKind::Negotiator; return true;
    case BV_STARTD: k = brev::DaemonKind::Startd; return true;
    case BV_MASTER: k = brev::DaemonKind::Master; return true;
    case BV_REGION_MGR: k = brev::DaemonKind::RegionMgr; return true;
    case BV_RESOURCE_MGR: k = brev::DaemonKind::ResourceMgr; return true;
    default: return false;
    }
}

int configuredPort(const string& host, int kind) {
    int port = 0;
    brev::DaemonKind k;
    if (BvCluster* c = BvConfig::this_cluster; c && daemonKindOf(kind, k))
        port = c->streamPort(k, c->machine(host));
    return port > 0 ? port : defaultPort(kind);
}

// What a sender waits for: the end of one transaction (sent and acknowledged, or given up).
struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool delivered = false;
    void finish(bool ok) {
        std::lock_guard<std::mutex> g(m);
        if (done) return;
        done = true;
        delivered = ok;
        cv.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return done; });
        return delivered;
    }
};

// The body of message 103 for one destination: the communique with the sub-list, level and
// sender of that hop.
int routeMessage(BvStream& s, HierarchicalCommunique& hc, const std::vector<string>& dest, int level,
                 const string& sender) {
    brev::wire::HierarchicalMessage m;
    m.from = hc.from();
    m.to = hc.to();
    m.flag = hc.flag();
    m.originator = hc.originator();
    m.senderNode = sender;
    m.level = level;
    m.fanout = hc.fanout();
    m.destinations = dest;
    m.data = hc.data();
    return m.encode(s);
}

// Transaction 103 to one machine.
class HierarchicalMessageOut : public OutboundTransAction {
public:
    HierarchicalMessageOut(HierarchicalCommunique& hc, std::vector<string> dest, int level, string sender,
                           std::shared_ptr<Outcome> outcome)
        : OutboundTransAction(kMessageNumber, BV_SOCK_STREAM), hc_(hc), dest_(std::move(dest)),
          subtree_(dest_), level_(level), sender_(std::move(sender)), outcome_(std::move(outcome)) {}
    ~HierarchicalMessageOut() override { outcome_->finish(false); }
    // Messages to a machine follow each other closely on a busy cluster (a start order for
    // each step): the connection stays open a second after the last, for the next ones.
    int lingerMs() const override { return kBusyLingerMs; }
    // The message is the sending thread's own and its payload takes its own locks while it
    // is written (a start order those of its job's steps): it is written, and its answer
    // awaited, without the daemon's thread control, so the sends to a machine's children
    // run side by side and hold up no handler of the daemon.
    int set_thread_control() override {
        Thread::loseControl();
        return 0;
    }

    // The payload carries what this hop's machines need (the machine queue asks while the
    // message is written).
    int enableRoute(Element* e) override { return hc_.data() ? hc_.data()->enableRoute(e, subtree_) : 1; }

    void do_command() override {
        BvStream& s = *stream;
        s.encode();
        s.setRouteWord(routeFlag());
        status = routeMessage(s, hc_, dest_, level_, sender_) && s.endofrecord(TRUE);
        if (!status) return;
        int ack = -1;
        s.decode();
        status = s.route(ack);
        s.skiprecord();
        if (status && ack != 1) {
            dprintfx(D_ALWAYS, "%s: %s refused hierarchical message %d (answer %d).\n", dprintf_command(),
                     dest_.empty() ? "?" : dest_[0].c_str(), hc_.data() ? hc_.data()->number() : 0, ack);
            status = 0;
            gaveUp_ = true;
        }
        // From here on the communique is not touched again.
        if (status) outcome_->finish(true);
    }

    _reinit_rc reInit(int attempt) override {
        if (gaveUp_ || attempt >= HierarchicalCommunique::sendAttempts) {
            dprintfx(D_ALWAYS, "%s: Unable to send hierarchical message to %s; giving up.\n", dprintf_command(),
                     dest_.empty() ? "?" : dest_[0].c_str());
            outcome_->finish(false);
            return REINIT_GIVE_UP;
        }
        dprintfx(D_ALWAYS, "%s: Unable to send hierarchical message to %s. Will retry.\n", dprintf_command(),
                 dest_.empty() ? "?" : dest_[0].c_str());
        return REINIT_RETRY;
    }

private:
    HierarchicalCommunique& hc_;
    std::vector<string> dest_;
    HicSubtree subtree_;
    int level_;
    string sender_;
    std::shared_ptr<Outcome> outcome_;
    bool gaveUp_ = false;
};

// Transaction 102 to the originator: the payload with its failures.
class HierarchicalFailureOut : public OutboundTransAction {
public:
    explicit HierarchicalFailureOut(HierarchicalData* d) : OutboundTransAction(kFailureNumber, BV_SOCK_STREAM), d_(d) {
        d_->get_ref("HierarchicalFailureOut");
        d_->toOriginator(true);
    }
    ~HierarchicalFailureOut() override { d_->rel_ref("HierarchicalFailureOut"); }
    // As the message itself: the payload is this transaction's (one reference), and what it
    // carries back (the failures, no job) is its own.
    int set_thread_control() override {
        Thread::loseControl();
        return 0;
    }

    void do_command() override {
        BvStream& s = *stream;
        s.encode();
        s.setRouteWord(routeFlag());
        Element* e = d_;
        status = s.route(e) && s.endofrecord(TRUE);
        if (!status) return;
        int ack = -1;
        s.decode();
        status = s.route(ack);
        s.skiprecord();
    }

    _reinit_rc reInit(int attempt) override {
        if (attempt >= 3) {
            dprintfx(D_ALWAYS, "%s: Unable to report hierarchical failures of message %d; giving up.\n",
                     dprintf_command(), d_->number());
            return REINIT_GIVE_UP;
        }
        return REINIT_RETRY;
    }

private:
    HierarchicalData* d_;
};
}  // namespace

std::function<int(const string& host, int kind)> HierarchicalCommunique::portOf = configuredPort;

HierarchicalCommunique::HierarchicalCommunique(BV_RouteDaemon from, BV_RouteDaemon to, int flag)
    : _from(from), _to(to), _flag(flag) {}

HierarchicalCommunique::~HierarchicalCommunique() { data(nullptr); }

void HierarchicalCommunique::destination(Vector<string>& list) {
    _dest.clear();
    for (int i = 0; i < list.count(); i++) _dest.push_back(list[i]);
}

void HierarchicalCommunique::destination(const string& name) { _dest.push_back(name); }

const string& HierarchicalCommunique::destination(int i) const {
    static const string none;
    return i >= 0 && i < destinationCount() ? _dest[i] : none;
}

void HierarchicalCommunique::data(HierarchicalData* d) {
    if (d == _data) return;
    if (d) d->get_ref(__PRETTY_FUNCTION__);
    HierarchicalData* old = _data;
    _data = d;
    if (old) old->rel_ref(__PRETTY_FUNCTION__);
}

int HierarchicalCommunique::fanout() const {
    int f = _fanout > 0 ? _fanout : global_fanout;
    return f > 0 ? f : 1;
}

int HierarchicalCommunique::childCount() const {
    int n = destinationCount() - 1;
    if (n <= 0) return 0;
    return n < fanout() ? n : fanout();
}

std::vector<string> HierarchicalCommunique::childDestinations(int k) const {
    std::vector<string> v;
    if (k < 1 || k > childCount()) return v;
    int f = fanout();
    for (int i = k; i < destinationCount(); i += f) v.push_back(_dest[i]);
    return v;
}

int HierarchicalCommunique::route(BvStream& s) {
    if (s.isEncoding()) return routeMessage(s, *this, _dest, _level, _senderNode);
    brev::wire::HierarchicalMessage m;
    if (!m.decode(s)) return 0;
    auto* d = dynamic_cast<HierarchicalData*>(m.data);
    if (!d) {
        disposeElement(m.data);
        return 0;
    }
    _from = static_cast<BV_RouteDaemon>(m.from);
    _to = static_cast<BV_RouteDaemon>(m.to);
    _flag = m.flag;
    _originator = m.originator;
    _senderNode = m.senderNode;
    _level = m.level;
    _fanout = m.fanout;
    _dest = std::move(m.destinations);
    data(d);
    return 1;
}

int HierarchicalCommunique::sendTo(const std::vector<std::pair<string, std::vector<string>>>& targets, int level) {
    struct Pending {
        const std::pair<string, std::vector<string>>* target;
        std::shared_ptr<Outcome> outcome;
    };
    std::vector<Pending> pending;
    std::vector<const std::pair<string, std::vector<string>>*> failed;
    // The root hears from the originator; every other machine from its parent.
    string sender = level == 0 ? _originator : destination(0);
    for (const auto& t : targets) {
        auto* m = dynamic_cast<BvMachine*>(Machine::get_machine(t.first));
        int port = portOf(t.first, _to);
        if (!m || port <= 0) {
            dprintfx(D_ALWAYS, "%s: No machine record or port for %s; hierarchical message %d not sent there.\n",
                     dprintf_command(), t.first.c_str(), _data ? _data->number() : 0);
            failed.push_back(&t);
            continue;
        }
        auto outcome = std::make_shared<Outcome>();
        auto* tx = new HierarchicalMessageOut(*this, t.second, level, sender, outcome);
        // Each hop is sent by the kind of daemon that forwards it (the sender at the root).
        tx->senderKind = level == 0 ? _from : _to;
        tx->receiverKind = _to;
        queueTransaction(m, "hierarchical", port, tx, BV_SOCK_STREAM, 0);
        pending.push_back(Pending{&t, outcome});
    }
    for (Pending& p : pending)
        if (!p.outcome->wait()) failed.push_back(p.target);
    if (_data) {
        for (const auto* t : failed) {
            _data->addErrorMachine(t->first, HIC_SEND_FAILED);
            for (size_t i = 1; i < t->second.size(); i++) _data->addErrorMachine(t->second[i], HIC_NOT_REACHED);
        }
    }
    return static_cast<int>(failed.size());
}

void HierarchicalCommunique::reportFailures(bool onOriginator) {
    if (!_data || _data->errorCount() == 0) return;
    if (onOriginator) {
        _data->reportFailure();
        return;
    }
    auto* m = dynamic_cast<BvMachine*>(Machine::get_machine(_originator));
    int port = portOf(_originator, _from);
    if (!m || port <= 0) {
        dprintfx(D_ALWAYS, "%s: Cannot report the failures of hierarchical message %d to %s.\n", dprintf_command(),
                 _data->number(), _originator.c_str());
        return;
    }
    auto* tx = new HierarchicalFailureOut(_data);
    tx->senderKind = _to;
    tx->receiverKind = _from;
    queueTransaction(m, "hierarchical", port, tx, BV_SOCK_STREAM, 0);
}

void HierarchicalCommunique::rootSend(void* p) {
    auto* hc = static_cast<HierarchicalCommunique*>(p);
    if (!hc) return;
    if (hc->_data) hc->_data->number(nextMessageNumber++);
    if (hc->destinationCount() > 0) {
        std::vector<std::pair<string, std::vector<string>>> targets{{hc->_dest[0], hc->_dest}};
        hc->sendTo(targets, 0);
        hc->reportFailures(true);
    }
    delete hc;
}

void HierarchicalCommunique::forward(void* p) {
    auto* hc = static_cast<HierarchicalCommunique*>(p);
    if (!hc) return;
    std::vector<std::pair<string, std::vector<string>>> targets;
    for (int k = 1; k <= hc->childCount(); k++) targets.emplace_back(hc->_dest[k], hc->childDestinations(k));
    if (!targets.empty()) {
        hc->sendTo(targets, hc->_level + 1);
        hc->reportFailures(false);
    }
    delete hc;
}

void HierarchicalCommunique::deliverReceived(void* p) {
    auto* hc = static_cast<HierarchicalCommunique*>(p);
    if (!hc) return;
    HierarchicalData* d = hc->_data;
    std::vector<std::pair<string, std::vector<string>>> targets;
    for (int k = 1; k <= hc->childCount(); k++) targets.emplace_back(hc->_dest[k], hc->childDestinations(k));
    // The children are sent to while this machine delivers: a child that is slow to answer
    // does not hold up the local work.
    std::thread children;
    Semaphore sent(0, 0, "hierarchical children");
    bool onWorker = false;
    if (!targets.empty()) {
        onWorker = brev::runOnWorker([hc, &targets, &sent] {
                       hc->sendTo(targets, hc->_level + 1);
                       sent.v();
                   }) == 0;
        if (!onWorker) children = std::thread([hc, &targets] { hc->sendTo(targets, hc->_level + 1); });
    }
    int status = d ? d->okStatus() : 0;
    if (d) {
        Semaphore done(0, 0, "hierarchical delivery");
        d->deliver(&done, status, *hc);
        done.p();
    }
    if (onWorker) sent.p();
    if (children.joinable()) children.join();
    if (d && status != d->okStatus()) d->addErrorMachine(hc->destination(0), status);
    hc->reportFailures(false);
    delete hc;
}

// ---- inbound handlers ----

void HierarchicalMessageIn::do_command() {
    auto* hc = new HierarchicalCommunique(BV_NO_DAEMON, BV_NO_DAEMON, 0);
    stream.decode();
    // The listener moves past the rest of the record before it reads the next request.
    int rc = hc->route(stream);
    int ack = rc ? 1 : 0;
    stream.encode();
    status = stream.route(ack) && stream.endofrecord(TRUE);
    if (!rc) {
        dprintfx(D_ALWAYS, "%s: Hierarchical message from %s could not be read.\n", dprintf_command(),
                 peer ? static_cast<Machine*>(peer)->name().c_str() : "unknown machine");
        status = 0;
        delete hc;
        return;
    }
    if (hc->destinationCount() == 0) {
        delete hc;
        return;
    }
    // The machine the message came from is the connection's, not a name in the message.
    if (peer) {
        hc->_senderNode = peer->name();
        hc->_connectionPeer = peer->name();
    }
    hc->_receiver = arg;
    dprintfx(D_HIERARCHICAL, "HIC: received hierarchical message %d (%s) for %d machines at level %d.\n",
             hc->data()->number(), hc->data()->type_name(), hc->destinationCount(), hc->level());
    if (brev::runOnWorker([hc] { HierarchicalCommunique::deliverReceived(hc); }) < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start the delivery of hierarchical message %d.\n", dprintf_command(),
                 hc->data()->number());
        delete hc;
    }
}

void HierarchicalFailureIn::do_command() {
    Element* e = nullptr;
    stream.decode();
    int rc = Element::route_decode(stream, e);
    auto* d = dynamic_cast<HierarchicalData*>(e);
    int ack = (rc && d) ? 1 : 0;
    stream.encode();
    status = stream.route(ack) && stream.endofrecord(TRUE);
    if (!d) {
        dprintfx(D_ALWAYS, "%s: Hierarchical failure report from %s could not be read.\n", dprintf_command(),
                 peer ? static_cast<Machine*>(peer)->name().c_str() : "unknown machine");
        if (e) disposeElement(e);
        status = 0;
        return;
    }
    d->get_ref("HierarchicalFailureIn::do_command");
    d->owner(arg);
    // Who sent the report is the connection's machine, never a name in the payload.
    d->reporter(peer ? static_cast<Machine*>(peer)->name() : string());
    dprintfx(D_HIERARCHICAL, "H_FAILURE: message %d (%s) failed on %d machines.\n", d->number(), d->type_name(),
             d->errorCount());
    d->reportFailure();
    d->rel_ref("HierarchicalFailureIn::do_command");
}
