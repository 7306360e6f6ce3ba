// The central manager's part in the limits and the drain of execution daemons: an execution
// daemon reports an expired wall-clock limit (90) and is ordered back to enforce it; a master
// drains (45) or resumes (46) the execution daemon of its machine, which then gets no new
// start orders until it is resumed; a master's class drain and resume (85, 86) go on to the
// execution daemon of its machine.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/CmdParms.h"
#include "daemon/ParmsOrder.h"
#include "model/Machine.h"
#include "negotiator/Negotiator.h"
#include "negotiator/NegotiatorCommands.h"
#include "wire/StepMessages.h"

using brev::DaemonKind;

namespace negotiator {

// The notice is answered with 1 first and then acted on, so the reporting daemon does not wait
// while the enforcement order is prepared. A reply that cannot be sent sets status to 0, but the
// limit is still passed on, because the expiry itself was read in full.
void StepLimitIn::do_command() {
    brev::wire::StepLimitNotice n;
    stream.decode();
    if (!n.decode(stream)) {
        dprintfx(D_ALWAYS, "STEP_LIMIT: Cannot read the step limit from %s.\n", peer ? peer->name().c_str() : "");
        status = 0;
        return;
    }
    stream.skiprecord();
    stream.encode();
    if (!brev::wire::StepAnswer{1}.encode(stream) || !stream.endofrecord(TRUE)) status = 0;
    Negotiator::theNegotiator->stepLimit(n.stepId, n.kind, peer ? peer->name() : string());
}

// The request has no fields: the route word alone tells drain from resume, and the machine is
// taken from the connection. Without a known sender there is nothing to drain and the request is
// dropped.
void MachineDrainIn::do_command() {
    bool drain = routeTrans(stream.routeWord()) == Trans::DrainSchedd;
    stream.skiprecord();
    // A master drains and resumes the execution daemon of its own machine.
    if (peer) Negotiator::theNegotiator->drainMachine(peer->name(), drain);
}

void ClassOrderIn::do_command() {
    const Trans number = routeTrans(stream.routeWord());
    // The parameter object is made here and offered to route_decode through e, so the incoming
    // class list is filled into it. The reference taken first keeps it alive through decoding and
    // classOrder, and both ways out drop it again.
    CtlParms* p = new CtlParms();
    p->get_ref("ClassOrderIn");
    Element* e = p;
    stream.decode();
    if (!Element::route_decode(stream, e)) {
        dprintfx(D_ALWAYS, "%s: Cannot read the class list from %s.\n", transaction_name(number),
                 peer ? peer->name().c_str() : "");
        p->rel_ref("ClassOrderIn");
        status = 0;
        return;
    }
    stream.skiprecord();
    status = 1;
    if (peer) Negotiator::theNegotiator->classOrder(peer->name(), number, p);
    p->rel_ref("ClassOrderIn");
}

}  // namespace negotiator

// Carries copies of the step id and the limit kind, so the order does not depend on the step still
// being known when it is sent.
NegotiatorStepLimitOutbound::NegotiatorStepLimitOutbound(const string& stepId, int kind)
    : OutboundTransAction(Trans::StepLimitCmd, BV_SOCK_STREAM), stepId_(stepId), kind_(kind) {
    senderKind = BV_NEGOTIATOR;
    receiverKind = BV_STARTD;
}

void NegotiatorStepLimitOutbound::do_command() {
    BvStream& s = *stream;
    s.encode();
    // Starts out as failed and is set to 1 only after the answer was read, so each early return
    // counts as a failed attempt for reInit to judge. The answer's value is logged but does not
    // affect the outcome.
    status = 0;
    if (!brev::wire::StepLimitNotice{stepId_, kind_}.encode(s) || !s.endofrecord(TRUE)) return;
    s.decode();
    brev::wire::StepAnswer ack;
    if (!ack.decode(s)) return;
    s.skiprecord();
    dprintfx(D_JOB, "STEP_LIMIT: %s answered %d for step %s.\n", machine ? machine->name().c_str() : "",
             ack.value, stepId_.c_str());
    status = 1;
}

// Attempts 1 and 2 are repeated, 3 gives up.
OutboundTransAction::_reinit_rc NegotiatorStepLimitOutbound::reInit(int attempt) {
    return attempt < 3 ? REINIT_RETRY : REINIT_GIVE_UP;
}

// Chooses where a limit is enforced and queues the order. If nodeB reports a step whose machines
// are nodeA and nodeB, the order goes to nodeA; if the step is unknown or has no machines, it goes
// back to nodeB.
void Negotiator::stepLimit(const string& stepId, int kind, const string& from) {
    string target = from;
    {
        // The lock covers just the lookup in steps_. The name is copied into target, so nothing
        // from the map is used once the lock is released.
        std::lock_guard<std::mutex> g(lock_);
        auto it = steps_.find(stepId);
        // The step's first machine runs its wall clock; a step not known here is enforced
        // where it was reported from.
        if (it != steps_.end() && !it->second.machines.empty()) target = it->second.machines.front();
    }
    dprintfx(D_ALWAYS, "STEP_LIMIT: %s limit of step %s expired on %s; enforcement ordered on %s.\n",
             kind == 2 ? "Hard wall clock" : "Soft wall clock", stepId.c_str(), from.c_str(), target.c_str());
    BvMachine* m = dynamic_cast<BvMachine*>(Machine::get_machine(target));
    BvCluster* c = BvConfig::this_cluster;
    // A port of 0 stands for no configured cluster and is handled below like a machine without an
    // execution daemon.
    int port = c ? c->streamPort(DaemonKind::Startd, c->machine(target)) : 0;
    auto* tx = new NegotiatorStepLimitOutbound(stepId, kind);
    if (!m || port <= 0) {
        dprintfx(D_ALWAYS, "STEP_LIMIT: No execution daemon known on %s.\n", target.c_str());
        // This order was not queued, so no queue will release it; taking and dropping one
        // reference disposes of it.
        tx->get_ref("Negotiator::stepLimit");
        tx->rel_ref("Negotiator::stepLimit");
        return;
    }
    queueTransaction(m, "startd", port, tx, BV_SOCK_STREAM, 0);
}

// Finds the execution daemon as stepLimit does, but builds the order only after machine and port
// are known, so the early return has nothing to release.
void Negotiator::classOrder(const string& name, Trans number, CtlParms* p) {
    BvMachine* m = dynamic_cast<BvMachine*>(Machine::get_machine(name));
    BvCluster* c = BvConfig::this_cluster;
    int port = c ? c->streamPort(DaemonKind::Startd, c->machine(name)) : 0;
    if (!m || port <= 0) {
        dprintfx(D_ALWAYS, "%s: No execution daemon known on %s.\n", transaction_name(number), name.c_str());
        return;
    }
    dprintfx(D_ALWAYS, "%s: %d classes passed on to the execution daemon on %s.\n", transaction_name(number),
             p->classNames.count(), name.c_str());
    queueTransaction(m, "startd", port, new ParmsOrderOut(number, BV_NEGOTIATOR, BV_STARTD, p), BV_SOCK_STREAM, 0);
}

namespace {
// A machine name as the file of drained machines keeps it: one word of printable characters,
// no path.
bool plainMachineName(const std::string& n) {
    // The file holds one name per line, so a name with a line break or space could not be read
    // back as the same name. "node7" passes; "node 7" and "a/b" do not. Bytes from 0x7f up are
    // refused too, which leaves printable ASCII.
    if (n.empty() || n.size() > 255 || n == "." || n == "..") return false;
    for (unsigned char ch : n)
        if (ch <= ' ' || ch >= 0x7f || ch == '/') return false;
    return true;
}
}  // namespace

// Marks the machine, saves the list and, on a resume, looks for work for it. A machine not heard
// from yet gets an entry here, so it can be drained before its first report. Resuming puts back
// the state the machine last reported.
void Negotiator::drainMachine(const string& name, bool drain) {
    {
        std::lock_guard<std::mutex> g(lock_);
        NegotiatorMachine& m = machines_[name];
        m.name = name;
        m.drained = drain;
        m.state = drain ? string("Drain") : m.reported;
        // Kept before it is told: a manager that ends after the line keeps the drain.
        writeDrained();
        dprintfx(D_ALWAYS, "%s: Machine %s %s.\n", drain ? "DRAIN" : "RESUME", name.c_str(),
                 drain ? "is drained: no new steps start there" : "is resumed");
    }
    // Run after the block above has released lock_. Only a resume makes room for waiting steps, so
    // a drain does not call it.
    if (!drain) match();
}

// Writes the complete list of drained machines anew; the caller must hold lock_, as machines_ is
// walked here. Once the last machine is resumed the file is written empty, which readDrained takes
// as none drained. An empty path turns the saving off.
void Negotiator::writeDrained() {
    if (drainedPath_.empty()) return;
    std::string text;
    for (const auto& [name, m] : machines_) {
        if (!m.drained) continue;
        if (!plainMachineName(name.str())) {
            dprintfx(D_ALWAYS, "DRAIN: The drain of machine %s is not kept: the name is not a plain word.\n",
                     name.c_str());
            continue;
        }
        text += name.str() + "\n";
    }
    const std::string path = drainedPath_.str(), tmp = path + ".new";
    ::unlink(tmp.c_str());
    // O_EXCL demands a file created by this call, which is why a leftover .new file is removed
    // first.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    if (ok) ok = ::write(fd, text.data(), text.size()) == (ssize_t)text.size();
    // The data is forced to disk before the rename. In the other order a crash could leave the
    // final name on a file whose contents were not yet stored.
    if (ok) ok = ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    // The rename replaces the old list in one step, so a reader finds either the old list or the
    // new one. A failure before this point leaves the old file in place.
    if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        // Saved at once, because the unlink that follows may change errno before it is logged.
        int err = errno;
        ::unlink(tmp.c_str());
        dprintfx(D_ALWAYS, "DRAIN: Cannot write %s (%s); the drained machines are not kept over a restart.\n",
                 path.c_str(), strerror(err));
    }
}

// Brings back the drains that writeDrained saved, checking each line by the same name rule.
void Negotiator::readDrained() {
    if (drainedPath_.empty()) return;
    int fd = ::open(drainedPath_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is the normal case before any drain was saved, so it is passed over
        // without a log line.
        if (errno != ENOENT)
            dprintfx(D_ALWAYS, "DRAIN: Cannot read %s (%s).\n", drainedPath_.c_str(), strerror(errno));
        return;
    }
    std::string text;
    char buf[4096];
    // Reading stops once 1 MiB (1 << 20 bytes) is held, which bounds the memory a very large file
    // can take.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20);) text.append(buf, (size_t)n);
    ::close(fd);
    std::lock_guard<std::mutex> g(lock_);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (!plainMachineName(line)) {
            dprintfx(D_ALWAYS, "DRAIN: %s holds a line that is no machine name; it is passed over.\n",
                     drainedPath_.c_str());
            continue;
        }
        // The entry is made before the machine has reported, so the drain is already in force when
        // its first report comes.
        NegotiatorMachine& m = machines_[string(line)];
        m.name = string(line);
        m.drained = true;
        m.state = "Drain";
        dprintfx(D_ALWAYS, "DRAIN: Machine %s stays drained until it is resumed.\n", line.c_str());
    }
}
