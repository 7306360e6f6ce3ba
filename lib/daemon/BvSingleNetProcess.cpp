/*
 * Serves a daemon's inbound connections, datagrams and signals, and its messages to the local
 * execution daemon, from one descriptor loop. Each listener is registered with a heap context: a
 * stream listener leads through acceptReady, which checks the peer, to connectionReady, which
 * serves the requests, while datagrams go from dgramReady straight to serveDatagram. The callbacks
 * run inside the loop, so time spent in one delays the others. Outbound messages share one queue
 * whose connection a timer closes after a quiet spell.
 */
#include "daemon/BvSingleNetProcess.h"

#include "wire/RequestCredential.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "core/Log.h"
#include "model/Machine.h"
#include "wire/FileDesc.h"
#include "daemon/NetGlue.h"
#include "daemon/PeerCheck.h"
#include "daemon/SocketUtil.h"
#include "thread/Timer.h"

namespace {
// Serving runs inside the loop, so this limit on reads bounds how long a peer that stalls in
// mid-request holds up the rest.
constexpr int kInboundTimeoutSec = 60;

// Belongs to the registration of one listening descriptor; the callback deletes it when it
// unregisters that descriptor. The ListenInfo is only borrowed and must outlive the registration.
struct ListenCtx {
    BvSingleNetProcess* proc;
    ListenInfo* li;
    bool unix;
};
// Carries an accepted connection from acceptReady to its first readable moment; connectionReady
// then deletes it.
struct ConnCtx {
    BvSingleNetProcess* proc;
    ListenInfo* li;
    int fd;
    Machine* peer;
};

// Each byte in the pipe is one signal number: the bytes 15 and 1 dispatch signal 15, then signal
// 1. At most 32 are taken per call, and a read that returns 0 or -1 dispatches nothing.
void signalReady(void* arg) {
    BvSingleNetProcess* p = (BvSingleNetProcess*)arg;
    unsigned char buf[32];
    ssize_t n = read(BvNetProcess::signalPipeFd(), buf, sizeof buf);
    for (ssize_t i = 0; i < n; i++) p->dispatchSignal((int)buf[i]);
}
}  // namespace


BvSingleNetProcess::BvSingleNetProcess(int arg) : BvNetProcess(arg) {
    MachineQueue::setDefaultSynchronous(true);
    // Timers armed before the loop starts are delivered by the loop too.
    TimerMgr::setDispatched(true);
}

BvSingleNetProcess::~BvSingleNetProcess() {
    // The timer's callback captures this object, so it must not fire after the destructor.
    cancelKeptTimer();
    if (localStartdQueue_) localStartdQueue_->rel_ref(__PRETTY_FUNCTION__);
}

void BvSingleNetProcess::startSignalThread() {
    // Signals come through the loop: the pipe the catcher writes to is one of its
    // descriptors.
    SingleThread::register_fd(signalPipeFd(), signalReady, this);
}

void BvSingleNetProcess::listen() {
    int code = SingleThread::dispatcher();
    // The loop can also end without stop(); its code is then recorded here. After a stop() the
    // code given there stands.
    if (!stopped()) BvNetProcess::stop(code);
}

void BvSingleNetProcess::stop(int code) {
    BvNetProcess::stop(code);
    SingleThread::stopDispatcher(code);
}

int BvSingleNetProcess::enableUnixConnection(UnixListenInfo& li) {
    if (li.fd() < 0 && openUnixSocket(li) != 0) return 0;
    ListenCtx* ctx = new ListenCtx{this, &li, true};
    SingleThread::register_fd(li.fd(), li.dgram ? dgramReady : acceptReady, ctx);
    return 1;
}

int BvSingleNetProcess::enableUnixDgramConnection(UnixListenInfo& li) {
    // Must be set before the shared path runs, because the flag selects dgramReady over
    // acceptReady.
    li.dgram = 1;
    return enableUnixConnection(li);
}

int BvSingleNetProcess::enableStreamConnection(InetListenInfo* li) {
    if (!li) return -1;
    if (li->fd() < 0 && openStreamSocket(*li) != 0) return -1;
    ListenCtx* ctx = new ListenCtx{this, li, false};
    SingleThread::register_fd(li->fd(), acceptReady, ctx);
    return li->port;
}

void BvSingleNetProcess::acceptReady(void* arg) {
    ListenCtx* ctx = (ListenCtx*)arg;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int cfd = accept4(ctx->li->fd(), (sockaddr*)&addr, &len, SOCK_CLOEXEC);
    if (cfd < 0) {
        // These errors mean that the descriptor is closed or no longer listening, so the
        // registration ends and its context goes with it. After others, such as ECONNABORTED, the
        // listener stays registered.
        if (errno == EBADF || errno == EINVAL) {
            SingleThread::unregister_fd(ctx->li->fd());
            delete ctx;
        }
        return;
    }
    if (!ctx->unix) brev::setNoDelay(cfd);
    Machine* peer = nullptr;
    if (ctx->unix) {
        long uid = brev::peerUid(cfd);
        UnixListenInfo* u = (UnixListenInfo*)ctx->li;
        // An owner_uid of (uid_t)-1 means no owner, and then isTrustedUid alone decides. With an
        // owner_uid of 500, user 500 is admitted too, while user 501 still needs isTrustedUid.
        if (!isTrustedUid(uid) && (u->owner_uid == (uid_t)-1 || uid != (long)u->owner_uid)) {
            dprintfx(D_ALWAYS, "%s: Connection from user %ld on %s refused.\n", dprintf_command(), uid,
                     ctx->li->identity().c_str());
            ::close(cfd);
            return;
        }
        peer = ctx->proc->localMachine();
    } else {
        // Refusal is reported through this flag and not through the returned pointer, which is
        // passed on as it comes.
        int refused = 0;
        peer = ctx->proc->peerMachine((const sockaddr*)&addr, len, &refused);
        if (refused) {
            dprintfx(D_ALWAYS, "%s: Connection from %s on %s refused: not a machine of this cluster.\n",
                     dprintf_command(), PeerCheck::addressText((const sockaddr*)&addr, len).c_str(),
                     ctx->li->identity().c_str());
            ::close(cfd);
            return;
        }
    }
    // The requests are read once the first bytes are there, so a silent peer does not
    // hold up the loop.
    ConnCtx* c = new ConnCtx{ctx->proc, ctx->li, cfd, peer};
    SingleThread::register_fd(cfd, connectionReady, c);
}

void BvSingleNetProcess::connectionReady(void* arg) {
    ConnCtx* c = (ConnCtx*)arg;
    // The loop must let go of the descriptor before the serving code reads from it, or both would
    // act on the same input.
    SingleThread::unregister_fd(c->fd);
    FileDesc* f = new FileDesc(c->fd);
    f->setReadTimeout(kInboundTimeoutSec);
    BvSingleNetProcess* p = c->proc;
    Machine* peer = c->peer;
    ListenInfo* li = c->li;
    delete c;
    p->serveStreamConnection(f, peer, li);
}

void BvSingleNetProcess::dgramReady(void* arg) {
    ListenCtx* ctx = (ListenCtx*)arg;
    std::vector<char> buf(65536);
    brev::PeerIdentity sender;
    // MSG_DONTWAIT keeps a wake-up with nothing to read from blocking the whole loop; that case
    // comes back as an error and simply returns below.
    ssize_t n = receiveLocalDatagram(ctx->li->fd(), buf.data(), buf.size(), MSG_DONTWAIT, sender);
    if (n < 0) {
        if (errno == EBADF) {
            SingleThread::unregister_fd(ctx->li->fd());
            delete ctx;
        }
        return;
    }
    ctx->proc->serveDatagram(buf.data(), (int)n, ctx->proc->localMachine(), ctx->li, &sender);
}

int BvSingleNetProcess::queueLocalStartd(OutboundTransAction* tx) {
    if (!localStartdQueue_) {
        if (localStartdPath_.empty()) {
            dprintfx(D_ALWAYS, "%s: No path to the execution daemon; command (%d) not sent.\n",
                     dprintf_command(), tx ? tx->number : -1);
            if (tx) {
                // The temporary reference spans cancel(), so that a release made inside it is not
                // the last one while tx is still in use here.
                tx->get_ref(nullptr);
                tx->cancel();
                tx->rel_ref(nullptr);
            }
            return 0;
        }
        localStartdQueue_ = new MachineQueue(localStartdPath_.c_str(), BV_SOCK_STREAM);
        localStartdQueue_->setSynchronous(true);
        // The messages of a step to its execution daemon come in quick succession (its
        // job, its states, its end): they share one connection while they keep coming.
        localStartdQueue_->keepConnection(kLocalStartdKeepMs);
    }
    int rc = localStartdQueue_->enQueue(tx, dynamic_cast<BvMachine*>(localMachine()));
    // A connection left open is closed once no message has followed for that long, so that
    // the daemon's side of it does not wait for more.
    cancelKeptTimer();
    // The time starts anew with each message: sends at 0 ms and 600 ms close the connection at
    // about 1600 ms, not at 1000 ms.
    if (localStartdQueue_ && localStartdQueue_->keepsConnection())
        keptTimer_ = SingleThread::setTimer(kLocalStartdKeepMs, [this] {
            // The timer has fired, so its id is forgotten first; otherwise cancelKeptTimer, called
            // by the close, would cancel an id that is no longer ours.
            keptTimer_ = -1;
            closeLocalStartdConnection();
        });
    return rc;
}

// May be called at any time: -1 stands for no timer, and 0 counts as a valid id.
void BvSingleNetProcess::cancelKeptTimer() {
    if (keptTimer_ >= 0) SingleThread::cancelTimer(keptTimer_);
    keptTimer_ = -1;
}

void BvSingleNetProcess::closeLocalStartdConnection() {
    cancelKeptTimer();
    // The queue is held here, so it cannot have been terminated meanwhile.
    if (localStartdQueue_) (void)localStartdQueue_->endKeptConnection();
}

void BvSingleNetProcess::disableLocalStartdQueue() {
    cancelKeptTimer();
    if (localStartdQueue_) {
        localStartdQueue_->rel_ref(__PRETTY_FUNCTION__);
        // The path is kept, so a later queueLocalStartd builds a new queue.
        localStartdQueue_ = nullptr;
    }
}
