/*
 * Relays orders for parallel steps to the starters that run them, by two routes. Short orders (64
 * and 163) become outbound transactions on the step's unixStreamQueue, so they are sent after the
 * handler has queued them, and a failed delivery vacates the step. A request of the parallel
 * environment instead has its open connection passed to the starter as a descriptor, after which
 * this daemon drops its own copy. The handlers share the step table: an entry from getEntry is
 * held during use and given back with StarterTable::release on each path that found one.
 */
#include "startd/steps/StartdParallel.h"
#include "startd/steps/StartdOutbound.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Log.h"
#include "core/UserCache.h"
#include "daemon/HierarchicalCommunique.h"
#include "daemon/MachineQueue.h"
#include "daemon/PeerCheck.h"
#include "daemon/SocketUtil.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/Task.h"
#include "model/TaskInstance.h"
#include "thread/Semaphore.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/RequestCredential.h"
#include "startd/StartdParams.h"
#include "startd/StartdServices.h"
#include "startd/steps/StartdJobControl.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StarterTable.h"
#include "startd/steps/StepRules.h"

using startd::validStepId;

namespace {

// The stream is switched to sending first, since the handlers call this after reading from it. The
// record is ended only if the value was routed; false means that one of the two failed.
bool answer(BvStream& s, int value) {
    s.encode();
    return s.route(value) && s.endofrecord(TRUE);
}

// Whether `peer` runs a task instance of the step: the parallel environment on the step's
// first machine asks every machine of the step for its tasks.
bool runsTaskOf(StartdStep* step, Machine* peer) {
    // A null step or peer matches nothing, so a request for an unknown step can't qualify through
    // this test.
    if (!step || !peer) return false;
    // Each nesting level has its own cursor, started at null, so an inner walk begins afresh for
    // every node and task.
    UiLink<Node>* nc = nullptr;
    for (Node* n = step->nodes().next(nc); n; n = step->nodes().next(nc)) {
        UiLink<Task>* tc = nullptr;
        for (Task* t = n->tasks().next(tc); t; t = n->tasks().next(tc)) {
            UiLink<TaskInstance>* ic = nullptr;
            for (TaskInstance* ti = t->instances().next(ic); ti; ti = t->instances().next(ic))
                if (!ti->machineName.empty() && peer->nameCompare(ti->machineName) == 0) return true;
        }
    }
    return false;
}

// 64 to the starter: no fields, no answer; a starter that cannot be told leaves the machine.
class InitiateExecOutboundTransaction : public StartdOutboundTransaction {
public:
    explicit InitiateExecOutboundTransaction(StartdStep* step) : StartdOutboundTransaction(Trans::InitiateExec, step) {}
    // Ending an empty record is what sends the order, so its result is the whole status of the
    // transaction.
    void do_command() override { status = stream->endofrecord(TRUE); }
    _reinit_rc reInit(int) override {
        dprintfx(D_JOB, "Unable to pass start executable order to starter for step %s. Vacating step.\n",
                 stepId_.c_str());
        StartdJobControl::tableVacate(step_, nullptr);
        return REINIT_GIVE_UP;
    }
};

// 163 to the starter: the master port and host of an MPICH step.
class SendMasterPortOutboundTransaction : public StartdOutboundTransaction {
public:
    SendMasterPortOutboundTransaction(StartdStep* step, int port, const string& host)
        : StartdOutboundTransaction(Trans::SendMasterPortCmd, step), port_(port), host_(host) {}
    void do_command() override {
        const char* fn = "virtual void SendMasterPortOutboundTransaction::do_command()";
        dprintfx(D_JOB, "%s: Sending Master port to Starter.\n", fn);
        BvStream& s = *stream;
        s.encode();
        int port = port_;
        // Port goes first, then host. The first failure leaves status false and returns before the
        // record is ended.
        if (!(status = s.route(port))) {
            dprintfx(D_ALWAYS, "%s: Could not send Master port to Starter, errno=%d.\n", fn, errno);
            return;
        }
        string host = host_;
        if (!(status = s.route(host))) {
            dprintfx(D_ALWAYS, "%s: Could not send Master host name to Starter, errno=%d.\n", fn, errno);
            return;
        }
        status = s.endofrecord(TRUE);
    }
    _reinit_rc reInit(int) override {
        dprintfx(D_JOB, "Unable to pass Master port and host to starter for step %s. Vacating step.\n", stepId_.c_str());
        StartdJobControl::tableVacate(step_, nullptr);
        return REINIT_GIVE_UP;
    }

private:
    // Copies taken at construction: the transaction is sent from the queue, possibly after the
    // communique that supplied the values is gone.
    int port_;
    string host_;
};

// The user a local request comes from: the peer credentials of a Unix socket, else the
// request's checked credential; -1 when unknown.
long requesterUid(BvStream& s) {
    // The family is read from this end of the socket. If getsockname fails, the request's identity
    // decides, as it does for a socket that isn't AF_UNIX.
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int fd = s.get_fd();
    if (::getsockname(fd, (sockaddr*)&sa, &len) == 0 && sa.ss_family == AF_UNIX) return brev::peerUid(fd);
    const brev::PeerIdentity& who = brev::requestIdentity();
    return who.known ? (long)who.uid : -1;
}

}  // namespace

// ---- 64 -----------------------------------------------------------------------------------------

int InitiateExecInboundCommand::commandFilter() {
    if (InboundStartd::commandFilter()) return 1;
    string w;
    idRead_ = stream.route(w) != 0;
    // An unread id still passes the filter with 0; idRead_ then makes do_command return without an
    // answer.
    if (!idRead_) {
        dprintfx(D_ALWAYS, "EXEC_START: Cannot read step id.\n");
        return 0;
    }
    id_ = w.c_str();
    // An id that fails the check passes too, so that do_command finds no step and answers -1
    // rather than leaving the sender without a reply.
    if (!validStepId(id_)) return 0;
    StartdStep* step = daemonServices().table.getEntry(id_);
    bool allowed = StartdJobControl::orderAllowed(daemonServices(), peer, step, id_, 0);
    if (step) StarterTable::release(step, "InitiateExecInboundCommand");
    return allowed ? 0 : 1;
}

// Relies on commandFilter having read the step id from the stream; just the rest of the record is
// skipped here.
void InitiateExecInboundCommand::do_command() {
    if (!idRead_) return;
    stream.skiprecord();
    dprintfx(D_TRANSACTION, "@@@ InitiateExec stepid %s\n", id_.c_str());
    int ans = -1;
    // Looked up again because the filter gave its entry back, and the step may have left the table
    // since.
    StartdStep* step = validStepId(id_) ? daemonServices().table.getEntry(id_) : nullptr;
    if (!step) {
        dprintfx(D_ALWAYS, "EXEC_START: Unable to locate job data for step %s. Can't contact starter.\n", id_.c_str());
    } else {
        // 1 says that the order was queued, not that the starter has it. A later failure shows up
        // in reInit, as a vacated step.
        ans = 1;
        step->unixStreamQueue()->enQueue(new InitiateExecOutboundTransaction(step), nullptr);
        StarterTable::release(step, "InitiateExecInboundCommand");
    }
    if (!answer(stream, ans)) dprintfx(D_ALWAYS, "EXEC_START: Cannot send ack for step %s.\n", id_.c_str());
}

// ---- 76, 130, 167 -------------------------------------------------------------------------------

std::string startd::posSocketPath(const std::string& commDir, int starterPid) {
    // For commDir "/var/comm" and starter 4711 this gives "/var/comm/.4711_pos_sun".
    return commDir + "/." + std::to_string(starterPid) + "_pos_sun";
}

void ParallelTaskRequest::do_command() {
    string w;
    if (!stream.route(w)) {
        dprintfx(D_ALWAYS, "PASS_SOCKET: Can't read step id. errno = %d\n", errno);
        return;
    }
    std::string id = w.c_str();
    if (command_ == transNumber(Trans::PassOpenSocket)) dprintfx(D_FULLDEBUG, "@@@ PassOpenSocketStartd stepid %s\n", id.c_str());
    if (command_ == transNumber(Trans::SpawnParallelTaskManagerCmd)) dprintfx(D_FULLDEBUG, "@@@ SpawnParallelTaskManager stepid %s\n", id.c_str());
    stream.skiprecord();
    // Tasks run as the step's owner: only a process of root or of that owner, on this machine
    // or on another machine of the step (the parallel environment's), may ask for them.
    Machine* local = Machine::get_machine(PeerCheck::instance().localName());
    long uid = requesterUid(stream);
    StartdStep* step = validStepId(id) ? daemonServices().table.getEntry(id) : nullptr;
    // -1 stands for an unknown owner, when there is no step or the step has no job.
    int owner = step && step->job() ? step->job()->uid : -1;
    bool here = peer && local && peer->nameCompare(local->name()) == 0;
    // Both the place and the user must fit. With owner 501, uid 501 passes and uid 502 is refused;
    // uid 0 passes whoever the owner is, even without a step.
    if (!(here || runsTaskOf(step, peer)) || !brev::isId(uid) ||
        (uid != 0 && (!step || !brev::isId(owner) || (uid_t)uid != (uid_t)owner))) {
        dprintfx(D_ALWAYS, "PASS_SOCKET: Request %d for step %s from uid %ld on %s refused.\n", command_, id.c_str(), uid,
                 peer ? peer->name().c_str() : "an unknown machine");
        if (step) StarterTable::release(step, "ParallelTaskRequest");
        // The requester learns nothing: its connection ends here.
        if (FileDesc* f = stream.fileDesc()) f->close();
        return;
    }
    static const char* kText[] = {"PASS_OPEN_SOCKET", "SPAWN_PARALLEL_TASKMANAGER", "SPAWN_MPICH_TASK"};
    dprintfx(D_JOB, "PASS_SOCKET: received %s for job step %s.\n", kText[command_ == transNumber(Trans::PassOpenSocket) ? 0 : command_ == transNumber(Trans::SpawnParallelTaskManagerCmd) ? 1 : 2],
             id.c_str());
    // A 76 gets its 1 before the step is checked, so for a missing step its requester reads 1 and
    // then -8.
    if (command_ == transNumber(Trans::PassOpenSocket)) answer(stream, 1);
    // Reached without a step only by root on this machine: the test above refuses other users, and
    // runsTaskOf is false for a null step.
    if (!step) {
        dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s cannot find starter process.\n", id.c_str());
        // The data meant for the starter follows a 76 at once; the others wait for the starter.
        if (command_ == transNumber(Trans::PassOpenSocket)) {
            stream.decode();
            int first = 0;
            if (stream.route(first)) stream.skiprecord();
        }
        answer(stream, -8);
        return;
    }
    startd::passOpenSocket(daemonServices(), step, stream, command_);
    StarterTable::release(step, "ParallelTaskRequest");
}

// For callers that hold just an id; the entry found is kept until the hand-over returns.
void startd::passOpenSocket(const StartdServices& d, BvStream& s, const std::string& stepId, int command) {
    StartdStep* step = validStepId(stepId) ? d.table.getEntry(stepId) : nullptr;
    if (!step) {
        dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s cannot find starter process.\n", stepId.c_str());
        answer(s, -8);
        return;
    }
    passOpenSocket(d, step, s, command);
    StarterTable::release(step, "StarterTable::pass_open_socket");
}

// The caller keeps its hold on the step and releases it afterwards. The stream has no connection
// left once this has taken the descriptor.
void startd::passOpenSocket(const StartdServices& d, StartdStep* step, BvStream& s, int command) {
    std::string sid = step->stepId();
    FileDesc* f = s.fileDesc();
    int fd = f ? f->fd() : -1;
    if (fd < 0) return;
    // Zero turns non-blocking mode off. That mode belongs to the open socket rather than to one
    // descriptor, so the starter receives it blocking.
    int off = 0;
    ::ioctl(fd, FIONBIO, &off);
    // The stream lets go of the descriptor: it belongs to the hand-over now.
    f->release();
    std::string path = posSocketPath(d.params.commDir, step->starterPid);
    // Without a starter pid there is no socket to try; c stays -1 and the first branch below logs
    // it.
    int c = step->starterPid > 0 ? brev::connectUnixFd(path.c_str(), false) : -1;
    // The descriptor travels as ancillary data, which on a stream socket needs ordinary bytes to
    // accompany it; a result of 2 means both were sent.
    const char zero[2] = {0, 0};
    if (c < 0) {
        dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s Cannot contact starter. errno = %d\n", sid.c_str(), errno);
    } else if (::write(c, &command, sizeof command) != (ssize_t)sizeof command) {
        dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET: Job %s Cannot send command to starter. errno = %d\n", sid.c_str(), errno);
    } else if (brev::sendDescriptor(c, fd, zero, sizeof zero) != 2) {
        dprintfx(D_ALWAYS, "PASS_OPEN_SOCKET Job %s Cannot pass fd to starter. errno = %d\n", sid.c_str(), errno);
    }
    // Closing here doesn't end a connection that was passed on, as the starter has its own
    // descriptor for it. After a failed hand-over it drops the daemon's hold on the connection.
    if (c >= 0) ::close(c);
    ::close(fd);
}

// ---- the master port ----------------------------------------------------------------------------

void StartdMasterPort::deliver(Semaphore* done, int& result, HierarchicalCommunique& hc) {
    dprintfx(D_JOB, "H_SENDPORT: StartdMasterPort::deliver is called.\n");
    // Set before any check and not changed later, so the result is 3 whether or not the port was
    // queued.
    result = 3;
    const startd::StartdServices* d = startdServicesOf(hc.receiver());
    std::string id = stepId.c_str();
    StartdStep* step = d && validStepId(id) ? d->table.getEntry(id) : nullptr;
    // With no connection peer recorded, orderAllowed gets a null machine and decides on that. The
    // level passed is the communique's, where the direct order 64 passes 0.
    Machine* from = hc.connectionPeer().empty() ? nullptr : Machine::get_machine(hc.connectionPeer());
    if (!step) {
        dprintfx(D_ALWAYS, "H_SENDPORT: Unable to locate job data for step %s. Can't contact starter.\n", id.c_str());
    } else if (StartdJobControl::orderAllowed(*d, from, step, id, hc.level())) {
        step->unixStreamQueue()->enQueue(new SendMasterPortOutboundTransaction(step, port, host), nullptr);
    }
    if (step) StarterTable::release(step, "StartdMasterPort::deliver");
    // Signalled last and on every path, refusals included, so a waiter isn't left blocked and
    // wakes after the step's entry was given back.
    if (done) done->v();
}
