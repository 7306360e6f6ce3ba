#include "daemon/RmEventQueue.h"

#include <cstdint>
#include <mutex>

#include "core/Log.h"
#include "daemon/MachineQueue.h"
#include "daemon/TransAction.h"
#include "thread/Thread.h"
#include "wire/BvStream.h"

using brev::wire::SchedulerRegistration;

struct RmEventQueue::State {
    std::mutex mu;
    SchedulerRegistration reg;
    string host;
    int senderKind = 0;
    Limits limits;
    GiveUp giveUp;
    MachineQueue* queue = nullptr;  // null once given up and until queueLast
    bool givenUp = false;
    int generation = 0;  // a queue given up leaves its events behind

    MachineQueue* makeQueue() {
        auto* q = new MachineStreamQueue(host.c_str(), reg.port);
        q->setIoTimeout(limits.deliverySeconds);
        q->setRetryDelay(limits.retryDelayMs);
        return q;
    }

    // Gives the process up (once): the queue and what it holds go, the owner is told.
    void giveUpNow(const string& why) {
        MachineQueue* old = nullptr;
        GiveUp tell;
        {
            std::lock_guard<std::mutex> g(mu);
            if (givenUp) {
                // A last event that could not be sent either: the queue goes quietly.
                if (queue) {
                    old = queue;
                    queue = nullptr;
                    generation++;
                }
            } else {
                givenUp = true;
                generation++;
                old = queue;
                queue = nullptr;
                tell = giveUp;
            }
        }
        if (tell)
            dprintfx(D_ALWAYS, "The event queue of registered process %s on %s port %d is disabled: %s.\n",
                     reg.id.c_str(), host.c_str(), reg.port, why.c_str());
        if (old) old->rel_ref("RmEventQueue");
        if (tell) tell(reg, why);
    }
};

namespace {

// One event to one registered process; the process answers one int.
class RmEventOutboundTransaction : public OutboundTransAction {
public:
    RmEventOutboundTransaction(std::shared_ptr<RmEventQueue::State> st, std::shared_ptr<const RmEventPayload> ev,
                               int generation)
        : OutboundTransAction(Trans::RmApiEvent, BV_SOCK_STREAM), st_(std::move(st)), ev_(std::move(ev)),
          generation_(generation) {
        senderKind = st_->senderKind;
        receiverKind = BV_API_PROCESS;
        to_ = st_->reg.id;
    }

    _reinit_rc reInit(int attempt) override {
        bool current;
        {
            std::lock_guard<std::mutex> g(st_->mu);
            current = generation_ == st_->generation;
        }
        if (!current) return REINIT_GIVE_UP;
        if (attempt < st_->limits.attempts) return REINIT_RETRY;
        st_->giveUpNow(string::format("event %d not delivered after %d attempts", ev_->objectType(), attempt));
        return REINIT_GIVE_UP;
    }
    // Events come several at a time: the connection stays open for the next ones.
    int lingerMs() const override { return kBusyLingerMs; }
    // A delivery waits on a process outside the daemon: it holds none of the daemon's
    // thread control meanwhile (what it writes is read under the records' own locks).
    int set_thread_control() override {
        Thread::loseControl();
        return 0;
    }

    void do_command() override {
        {
            std::lock_guard<std::mutex> g(st_->mu);
            if (generation_ != st_->generation) {
                status = 0;
                return;
            }
        }
        BvStream& s = *stream;
        s.encode();
        int ok = ev_->send(s, to_) && s.endofrecord(TRUE);
        brev::wire::RmReply ack;
        if (ok) {
            s.decode();
            ok = ack.decode(s);
            // The rest of the answer's record goes, so that the next answer is read from its own
            // (an answer that did not come leaves nothing to skip: the connection is closed).
            if (ok) s.skiprecord();
        }
        if (!ok)
            dprintfx(D_ALWAYS, "Cannot send the event %d to registered process %s on %s port %d.\n",
                     ev_->objectType(), to_.c_str(), st_->host.c_str(), st_->reg.port);
        status = ok;
    }

private:
    std::shared_ptr<RmEventQueue::State> st_;
    std::shared_ptr<const RmEventPayload> ev_;
    int generation_;
    string to_;
};

}  // namespace

namespace {

// The XDR bytes of a memory record stream's records, without their record marks.
bool recordBytes(const datum& d, std::vector<char>& out) {
    out.clear();
    size_t at = 0, n = d.dsize > 0 ? (size_t)d.dsize : 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(d.dptr);
    while (at + 4 <= n) {
        uint32_t mark = (uint32_t)p[at] << 24 | (uint32_t)p[at + 1] << 16 | (uint32_t)p[at + 2] << 8 | p[at + 3];
        size_t len = mark & 0x7fffffffu;
        at += 4;
        if (len > n - at) return false;
        out.insert(out.end(), d.dptr + at, d.dptr + at + len);
        at += len;
    }
    return at == n && out.size() % 4 == 0;
}

}  // namespace

int RmEventPayload::send(BvStream& s, const string& to) const {
    if (addressedToEach()) return write(s, to);
    {
        std::lock_guard<std::mutex> g(mu_);
        if (written_ < 0) {
            // Written as on the stream it first goes out on: the same route word and version.
            datum d{nullptr, 0};
            BvStream mem(&d, XDR_ENCODE);
            mem.setRouteWord(s.routeWord());
            mem.setPeerVersion(s.peerVersion());
            written_ = write(mem, to) && mem.endofrecord(TRUE) && recordBytes(d, bytes_) ? 1 : 0;
            if (!written_) bytes_.clear();
        }
        if (written_ == 0) return 0;
    }
    // The bytes are not changed once written: they are sent outside the lock.
    return bytes_.empty() || xdr_opaque(s.xdr(), const_cast<char*>(bytes_.data()), (u_int)bytes_.size()) ? 1 : 0;
}

RmEventQueue::RmEventQueue(const SchedulerRegistration& r, const string& host, int senderKind, GiveUp giveUp,
                           Limits limits)
    : st_(std::make_shared<State>()) {
    st_->reg = r;
    st_->host = host;
    st_->senderKind = senderKind;
    st_->limits = limits;
    st_->giveUp = std::move(giveUp);
    st_->queue = st_->makeQueue();
}

RmEventQueue::~RmEventQueue() {
    MachineQueue* q;
    {
        std::lock_guard<std::mutex> g(st_->mu);
        q = st_->queue;
        st_->queue = nullptr;
        st_->generation++;
        st_->giveUp = nullptr;
    }
    if (q) q->rel_ref("RmEventQueue");
}

bool RmEventQueue::queue(std::shared_ptr<const RmEventPayload> ev) {
    if (!ev) return false;
    bool full = false;
    {
        std::lock_guard<std::mutex> g(st_->mu);
        if (st_->givenUp || !st_->queue) return false;
        if (st_->queue->queueLength() >= st_->limits.maxQueued) {
            full = true;
        } else {
            st_->queue->enQueue(new RmEventOutboundTransaction(st_, std::move(ev), st_->generation), nullptr);
            return true;
        }
    }
    if (full) st_->giveUpNow(string::format("%d events are waiting", st_->limits.maxQueued));
    return false;
}

void RmEventQueue::queueLast(std::shared_ptr<const RmEventPayload> ev) {
    if (!ev) return;
    std::lock_guard<std::mutex> g(st_->mu);
    if (!st_->queue) st_->queue = st_->makeQueue();
    st_->queue->enQueue(new RmEventOutboundTransaction(st_, std::move(ev), st_->generation), nullptr);
}

bool RmEventQueue::givenUp() const {
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->givenUp;
}

const SchedulerRegistration& RmEventQueue::registration() const { return st_->reg; }

const string& RmEventQueue::host() const { return st_->host; }

int RmEventQueue::waitIdle(int timeoutMs) {
    MachineQueue* q;
    {
        std::lock_guard<std::mutex> g(st_->mu);
        q = st_->queue;
        if (q) q->get_ref("RmEventQueue::waitIdle");
    }
    if (!q) return 1;
    int rc = q->waitIdle(timeoutMs);
    q->rel_ref("RmEventQueue::waitIdle");
    return rc;
}

EventQueueDisabledOutboundTransaction::EventQueueDisabledOutboundTransaction(const SchedulerRegistration& r,
                                                                             int kind)
    : OutboundTransAction(Trans::EventQueueDisabled, BV_SOCK_STREAM) {
    senderKind = kind;
    receiverKind = BV_RESOURCE_MGR;
    body_.registration = r;
}

void EventQueueDisabledOutboundTransaction::do_command() {
    stream->encode();
    status = body_.encode(*stream) && stream->endofrecord(TRUE) ? 1 : 0;
    if (!status)
        dprintfx(D_ALWAYS, "Cannot tell the resource manager that the event queue of %s is disabled.\n",
                 body_.registration.id.c_str());
}
