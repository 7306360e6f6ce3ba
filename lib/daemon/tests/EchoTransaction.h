#pragma once
// The test transaction of the transaction, queue, listener and process tests: it sends a
// number and reads its acknowledgement (the number plus one from the test servers).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/Log.h"
#include "wire/BvStream.h"
#include "daemon/TransAction.h"

namespace nettest {

// What an EchoOut learned; shared between the test and the transaction.
struct EchoResult {
    std::mutex mu;
    std::condition_variable cv;
    int ack = -1;
    int reinits = 0;
    int destroyed = 0;
    int sendFailures = 0;

    bool waitDestroyed(int ms = 20000) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), [this] { return destroyed != 0; });
    }
};

// Sends one number and reads the acknowledgement (the number plus one from the test
// servers); gives up after `limit` failed attempts.
class EchoOut : public OutboundTransAction {
public:
    EchoOut(int value, std::shared_ptr<EchoResult> r, int limit = 3, int number = 40)
        : OutboundTransAction(number, BV_SOCK_STREAM), value_(value), limit_(limit), r_(r) {
        senderKind = BV_SCHEDD;
        receiverKind = BV_STARTD;
    }
    ~EchoOut() override {
        std::lock_guard<std::mutex> g(r_->mu);
        r_->destroyed = 1;
        r_->cv.notify_all();
    }
    void do_command() override {
        int v = value_;
        stream->encode();
        status = stream->route(v) && stream->endofrecord(TRUE);
        if (!status) return;
        int ack = -1;
        stream->decode();
        status = stream->route(ack);
        if (status) stream->skiprecord();
        std::lock_guard<std::mutex> g(r_->mu);
        r_->ack = ack;
    }
    _reinit_rc reInit(int) override {
        std::lock_guard<std::mutex> g(r_->mu);
        r_->reinits++;
        if (r_->reinits >= limit_) {
            dprintfx(D_ALWAYS, "%s: echo %d could not be sent. Giving up.\n", dprintf_command(), value_);
            return REINIT_GIVE_UP;
        }
        dprintfx(D_ALWAYS, "%s: echo %d could not be sent. Will retry.\n", dprintf_command(), value_);
        return REINIT_RETRY;
    }

private:
    int value_;
    int limit_;
    std::shared_ptr<EchoResult> r_;
};

// The answer of a server handler: reads a number, answers it plus one.
inline int echoAnswer(BvStream& s, int add = 1) {
    int v = 0;
    s.decode();
    if (!s.route(v)) return 0;
    int ack = v + add;
    s.encode();
    return s.route(ack) && s.endofrecord(TRUE);
}

}  // namespace nettest
