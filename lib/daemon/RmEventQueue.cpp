#include "daemon/RmEventQueue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "core/Log.h"
#include "daemon/MachineQueue.h"
#include "daemon/TransAction.h"
#include "thread/Thread.h"
#include "wire/BvStream.h"

using brev::wire::SchedulerRegistration;

struct RmEventQueue::State {
    std::mutex mu;
    std::condition_variable idle;
    SchedulerRegistration reg;
    string host;
    int senderKind = 0;
    Limits limits;
    GiveUp giveUp;
    MachineQueue* queue = nullptr;  // null once given up and until queueLast
    bool givenUp = false;
    int generation = 0;  // a queue given up leaves its events behind
    // The events not yet answered, in the order raised; the first ones may be on their way.
    std::deque<std::shared_ptr<const RmEventPayload>> pending;
    // Whether a delivery is on the queue (waiting or sending): it sends until pending is empty.
    bool delivering = false;
    // Failed deliveries in a row while the same event was the first unanswered one.
    const RmEventPayload* failedFirst = nullptr;
    int failures = 0;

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
            pending.clear();
            delivering = false;
            failedFirst = nullptr;
            failures = 0;
        }
        idle.notify_all();
        if (tell)
            dprintfx(D_ALWAYS, "The event queue of registered process %s on %s port %d is disabled: %s.\n",
                     reg.id.c_str(), host.c_str(), reg.port, why.c_str());
        if (old) old->rel_ref("RmEventQueue");
        if (tell) tell(reg, why);
    }
};

namespace {

// Events written before the first of them is answered: the process reads them one after
// another, each answered in turn, from what the connection holds.
constexpr size_t kEventsAhead = 64;

// The delivery of a registration's events (203 each, the process answering each with one
// int) over the queue's connection: it sends what is pending until nothing is, several events
// written ahead of their answers, and one event leaves the pending list once it is answered.
class RmEventOutboundTransaction : public OutboundTransAction {
public:
    RmEventOutboundTransaction(std::shared_ptr<RmEventQueue::State> st, int generation)
        : OutboundTransAction(Trans::RmApiEvent, BV_SOCK_STREAM), st_(std::move(st)), generation_(generation) {
        senderKind = st_->senderKind;
        receiverKind = BV_API_PROCESS;
        to_ = st_->reg.id;
    }

    _reinit_rc reInit(int) override {
        string why;
        {
            std::lock_guard<std::mutex> g(st_->mu);
            if (generation_ != st_->generation) return REINIT_GIVE_UP;
            if (st_->pending.empty()) {
                st_->delivering = false;
                st_->idle.notify_all();
                return REINIT_GIVE_UP;
            }
            // The attempts are counted for the first event not answered.
            const RmEventPayload* first = st_->pending.front().get();
            if (first != st_->failedFirst) {
                st_->failedFirst = first;
                st_->failures = 0;
            }
            if (++st_->failures < st_->limits.attempts) return REINIT_RETRY;
            why = string::format("event %d not delivered after %d attempts", first->objectType(), st_->failures);
        }
        st_->giveUpNow(why);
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
        BvStream& s = *stream;
        bool headerWritten = true;  // the queue wrote the first event's header
        for (;;) {
            std::vector<std::shared_ptr<const RmEventPayload>> batch;
            {
                std::lock_guard<std::mutex> g(st_->mu);
                if (generation_ != st_->generation) {
                    status = 0;
                    return;
                }
                if (st_->pending.empty()) {
                    // Everything was answered (a delivery is only queued, and only tried
                    // again, with events pending, so its first header always has one).
                    st_->delivering = false;
                    st_->idle.notify_all();
                    status = 1;
                    return;
                }
                size_t n = std::min(st_->pending.size(), kEventsAhead);
                batch.assign(st_->pending.begin(), st_->pending.begin() + (long)n);
            }
            int ok = 1;
            s.encode();
            for (size_t i = 0; ok && i < batch.size(); i++) {
                if (!headerWritten) ok = s.routeHeader();
                headerWritten = false;
                // The last event of the batch sends what is written.
                ok = ok && batch[i]->send(s, to_) && s.endofrecord(i + 1 == batch.size() ? TRUE : FALSE);
            }
            brev::wire::RmReply ack;
            for (size_t i = 0; ok && i < batch.size(); i++) {
                s.decode();
                ok = ack.decode(s);
                // The rest of the answer's record goes, so that the next answer is read from
                // its own (an answer that did not come leaves nothing to skip).
                if (ok) s.skiprecord();
                if (ok) {
                    std::lock_guard<std::mutex> g(st_->mu);
                    if (generation_ != st_->generation) {
                        status = 0;
                        return;
                    }
                    if (!st_->pending.empty() && st_->pending.front() == batch[i]) st_->pending.pop_front();
                    st_->failedFirst = nullptr;
                    st_->failures = 0;
                } else {
                    dprintfx(D_ALWAYS, "Cannot send the event %d to registered process %s on %s port %d.\n",
                             batch[i]->objectType(), to_.c_str(), st_->host.c_str(), st_->reg.port);
                }
            }
            if (!ok) {
                status = 0;
                return;
            }
        }
    }

private:
    std::shared_ptr<RmEventQueue::State> st_;
    int generation_;
    string to_;
};

}  // namespace

// Puts a delivery on the queue unless one is there; st->mu is held.
static void deliverLocked(const std::shared_ptr<RmEventQueue::State>& st) {
    if (st->delivering || !st->queue || st->pending.empty()) return;
    st->delivering = true;
    st->queue->enQueue(new RmEventOutboundTransaction(st, st->generation), nullptr);
}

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
        st_->pending.clear();
        st_->delivering = false;
    }
    st_->idle.notify_all();
    if (q) q->rel_ref("RmEventQueue");
}

bool RmEventQueue::queue(std::shared_ptr<const RmEventPayload> ev) {
    if (!ev) return false;
    bool full = false;
    {
        std::lock_guard<std::mutex> g(st_->mu);
        if (st_->givenUp || !st_->queue) return false;
        if ((long)st_->pending.size() >= st_->limits.maxQueued) {
            full = true;
        } else {
            st_->pending.push_back(std::move(ev));
            deliverLocked(st_);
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
    st_->pending.push_back(std::move(ev));
    deliverLocked(st_);
}

bool RmEventQueue::givenUp() const {
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->givenUp;
}

const SchedulerRegistration& RmEventQueue::registration() const { return st_->reg; }

const string& RmEventQueue::host() const { return st_->host; }

int RmEventQueue::waitIdle(int timeoutMs) {
    std::unique_lock<std::mutex> lk(st_->mu);
    return st_->idle.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                              [this] { return !st_->queue || (st_->pending.empty() && !st_->delivering); })
               ? 1
               : 0;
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
