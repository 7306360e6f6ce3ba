/*
 * Runs a request's handler on either end of a connection and ends the request object with its last
 * reference. reExecute settles thread control on the first run, then brackets do_command with the
 * log hooks; executeCommand only lends a stream for a single do_command and leaves thread control
 * alone. HeldOutput lets a handler's buffered answer go out while other threads may take the
 * control.
 */
#include "daemon/TransAction.h"

#include <cerrno>
#include <cstdlib>

#include "core/Log.h"
#include "wire/BvStream.h"
#include "thread/Thread.h"

// ---- TransAction ---------------------------------------------------------------------

TransAction::TransAction() : refLock_(1, 0, "transaction ref lock") {}

TransAction::~TransAction() = default;

int TransAction::set_thread_control() {
    Thread::gainControl();
    return 0;
}

int TransAction::get_ref(const char*) {
    refLock_.p();
    int n = ++refCount_;
    refLock_.v();
    return n;
}

// The count starts at 0, so one get_ref and one rel_ref destroy the object, while a rel_ref alone
// gives -1 and aborts.
int TransAction::rel_ref(const char*) {
    refLock_.p();
    int n = --refCount_;
    refLock_.v();
    if (n < 0) {
        dprintfx(D_ALWAYS, "%s: Transaction[%p] reference count below zero (%d).\n",
                 __PRETTY_FUNCTION__, (void*)this, n);
        std::abort();
    }
    // Decided on the local copy after the unlock, since refLock_ dies with the object; after a
    // return of 0 the caller must not touch it.
    if (n == 0) delete this;
    return n;
}

int TransAction::display_ref() {
    refLock_.p();
    int n = refCount_;
    refLock_.v();
    return n;
}

int TransAction::reExecute() {
    if (!controlTaken_) {
        set_thread_control();
        controlTaken_ = 1;
    }
    // Cleared before each run, so only a request made during this run makes the result 0.
    again_ = 0;
    log_trans_start();
    do_command();
    log_trans_end();
    return again_ ? 0 : 1;
}

// ---- InboundTransAction --------------------------------------------------------------

InboundTransAction::InboundTransAction(BvStream& s, Machine* m) : stream(s), peer(m) {}

int InboundTransAction::set_thread_control() {
    if (threads == Threads::Own) {
        Thread::loseControl();
        return 0;
    }
    return TransAction::set_thread_control();
}

unsigned InboundTransAction::routeFlag() { return stream.routeWord(); }

int InboundTransAction::remoteVersion() { return stream.peerVersion(); }

// ---- OutboundTransAction -------------------------------------------------------------

OutboundTransAction::OutboundTransAction(int n, SocketType type) : number(n), socketType(type) {}

unsigned OutboundTransAction::routeFlag() { return routeWord(senderKind, receiverKind, number); }

int OutboundTransAction::remoteVersion() {
    if (stream) return stream->peerVersion();
    return BV_PROTOCOL_VERSION;
}

int OutboundTransAction::executeCommand(BvStream* s) {
    stream = s;
    do_command();
    stream = nullptr;
    return status;
}

// ---- HeldOutput ----------------------------------------------------------------------

HeldOutput::HeldOutput(BvStream& s, bool wanted) : s_(s), held_(wanted && Thread::haveControl()) {
    if (held_) s_.holdOutput(NetRecordStream::kHeldAnswerMost);
}

bool HeldOutput::send() {
    if (!held_) return true;
    // Cleared first, so a second send() writes nothing and answers true.
    held_ = false;
    bool sent;
    int err;
    {
        WithoutControl free;
        sent = s_.sendHeld();
        err = errno;
    }
    // Restored because taking the control back at the end of the block may change errno.
    errno = err;
    return sent;
}
