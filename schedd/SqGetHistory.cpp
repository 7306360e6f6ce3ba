// GetHistory (49): the whole history file to an administrator's merge command, emptied when
// the command acknowledges it.
#include "schedd/SqGetHistory.h"

#include <sys/socket.h>
#include <sys/time.h>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "model/Machine.h"
#include "daemon/SenderRule.h"
#include "schedd/history/HistoryFile.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqHistory.h"
#include "wire/FileDesc.h"
#include "wire/NetFile.h"
#include "wire/RequestCredential.h"
#include "wire/ScheddAdminMessages.h"

using brev::wire::HistoryAck;
using brev::wire::HistoryAnswer;
using brev::wire::HistoryRequest;

namespace {
// Seconds the acknowledgement is awaited: a client that stalls holds the file's lock, and
// with it every history record of an ending step, no longer than this.
int ackTimeout() {
    BvCluster* c = BvConfig::this_cluster;
    long long v = c ? c->intValue("HISTORY_ACK_TIMEOUT", 60) : 60;
    return v > 0 ? (int)v : 60;
}

void answer(BvStream& s, int status) {
    s.encode();
    HistoryAnswer{status}.encode(s);
    s.endofrecord(TRUE);
}

// The connection's send time-out for the time of the transfer: a client that stops reading
// makes a send wait no longer than the acknowledgement would be awaited.
class SendTimeout {
public:
    SendTimeout(FileDesc* fd, int seconds) : desc_(fd), fd_(fd ? fd->fd() : -1) {
        if (desc_) {
            savedWrite_ = desc_->writeTimeout();
            desc_->setWriteTimeout(seconds);
        }
        socklen_t len = sizeof saved_;
        if (fd_ < 0 || getsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &saved_, &len) != 0) {
            fd_ = -1;
            return;
        }
        timeval tv{};
        tv.tv_sec = seconds;
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    ~SendTimeout() {
        if (desc_) desc_->setWriteTimeout(savedWrite_);
        if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &saved_, sizeof saved_);
    }
    SendTimeout(const SendTimeout&) = delete;
    SendTimeout& operator=(const SendTimeout&) = delete;

private:
    FileDesc* desc_;
    int savedWrite_ = 0;
    int fd_;
    timeval saved_{};
};

// Sends the file that init() opened and awaits the acknowledgement: 1 to empty the file, 0 to
// keep it, -1 to keep it and drop the connection (the transfer or the acknowledgement failed).
int sendFile(BvStream& stream, HistoryFile* h, Machine* peer) {
    stream.skiprecord();
    {
        // The history lock is held while the file goes out: every step that ends meanwhile
        // waits for it, so a stalled client must not hold it for ever.
        SendTimeout bounded(stream.fileDesc(), ackTimeout());
        answer(stream, HistoryAnswer::FOLLOWS);
        NetFile nf(h->path().c_str(), h->desc(), stream);
        if (nf.send() < 0) {
            dprintfx(D_ALWAYS, "GET_HISTORY: Error sending history file. errno = %d\n", errno);
            return -1;
        }
        dprintfx(D_ALWAYS, "GET_HISTORY: Sent %s bytes.\n", string::format("%llu", nf.bytes()).c_str());
    }
    stream.decode();
    FileDesc* fd = stream.fileDesc();
    int saved = fd ? fd->readTimeout() : 0;
    if (fd) fd->setReadTimeout(ackTimeout());
    HistoryAck ack;
    // The request's record was passed over before the answer: the next read is the ack's.
    bool got = ack.decode(stream) != 0;
    if (fd) fd->setReadTimeout(saved);
    if (!got) {
        dprintfx(D_ALWAYS, "GET_HISTORY: No acknowledgement from %s; the history file is kept.\n",
                 peer ? peer->name().c_str() : "unknown");
        dprintfx(D_FULLDEBUG, "GET_HISTORY: trunc = %i ack = %i RemoteVersion = %i\n", 0, 0, -1);
        return -1;
    }
    dprintfx(D_FULLDEBUG, "GET_HISTORY: trunc = %i ack = %i RemoteVersion = %i\n", ack.ack != 0, ack.ack, -1);
    return ack.ack != 0 ? 1 : 0;
}
}  // namespace

int GetHistoryInboundTransaction::validateFailure() {
    dprintfx(D_ALWAYS, "GET_HISTORY: Validation check failed, returning %d size.\n", HistoryAnswer::NO_FILE);
    stream.encode();
    if (!HistoryAnswer{HistoryAnswer::NO_FILE}.encode(stream) || !stream.endofrecord(TRUE))
        dprintfx(D_ALWAYS, "GET_HISTORY: Cannot send file size.\n");
    return 1;
}

void GetHistoryInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ GET_HISTORY\n");
    // Emptying the file is the merge command's: only an administrator (by the request's
    // credential) is served.
    const brev::PeerIdentity& who = brev::requestIdentity();
    bool admin = who.known && senderIsAdministrator(string(who.user.c_str()));
    if (!admin) dprintfx(D_ALWAYS, "GET_HISTORY: Username failed to match admin names.\n");
    HistoryRequest request;
    stream.decode();
    if (!request.decode(stream, remoteVersion())) {
        dprintfx(D_ALWAYS, "GET_HISTORY: Cannot receive the history selector.\n");
        status = 0;
        return;
    }
    if (!admin) {
        answer(stream, HistoryAnswer::NOT_AUTHORIZED);
        dprintfx(D_ALWAYS, "GET_HISTORY:  User is not authorized. \n");
        return;
    }
    int which = request.which;
    dprintfx(D_ALWAYS, which ? "GET_HISTORY(RES): get reservation history file.\n"
                             : "GET_HISTORY: get job history file.\n");
    // The transfer and the wait for the acknowledgement run without the process's thread
    // control: the history lock is given up before the control is taken again, so that a
    // handler holding the control while it waits to append a record cannot block this one.
    WithoutControl free;
    SqHistory::withFile(SqDaemon::of(arg), which, [&](HistoryFile* h) {
        int st = h ? h->init() : HistoryAnswer::NO_FILE;
        int truncate = 0;
        if (st == HistoryAnswer::NO_FILE) {
            answer(stream, HistoryAnswer::NO_FILE);
            dprintfx(D_ALWAYS, "GET_HISTORY:  No history file available. \n");
        } else if (st == HistoryAnswer::EMPTY) {
            answer(stream, HistoryAnswer::EMPTY);
            dprintfx(D_ALWAYS, "GET_HISTORY: History file has a length of 0, file not sent.\n");
        } else {
            truncate = sendFile(stream, h, peer);
            if (truncate < 0) status = 0;
        }
        if (h) h->complete(truncate > 0);
        return 0;
    });
}
