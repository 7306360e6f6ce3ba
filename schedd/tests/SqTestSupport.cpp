/*
 * Runs a real Brev_schedd against fake managers and execution daemons on loopback addresses, and
 * plays the clients that talk to it. ScheddSetup's constructor brings up the fakes first because
 * their ports go into the configuration; start() then writes that configuration and launches the
 * daemon, and started() must succeed before a request is sent. Requests go out through sendFrom,
 * with one callback writing the body and another reading the answer on the same connection.
 * submitJob chains the usual path: getJobid, makeJob, then submit, which sends the job and its
 * files between the daemon's two answers.
 */
#include "schedd/tests/SqTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskVars.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/NetFile.h"
#include "wire/StepMessages.h"
#include "daemon/TransAction.h"
#include "tests/support/SenderProbe.h"
#include "tests/support/Wait.h"
#include "wire/ManagerMessages.h"

namespace sqtest {

bool sendFrom(const char* from, int port, int sender, int number,
              const std::function<bool(BvStream&)>& body,
              const std::function<bool(BvStream&)>& reply, int timeout) {
    return brevtest::sendTransactionFrom(from, port, sender, 2, number, body, reply, timeout);
}

// The answer and the file arrive as separate records on one connection. The file is received into
// `scratch` and read back from there, so `scratch` must be a writable path and keeps the copy
// afterwards.
bool fetchExecutable(const char* from, int port, const std::string& step, const std::string& scratch,
                     std::string& bytes) {
    brev::wire::SendExecutableRequest ask;
    ask.stepId = string(step.c_str());
    return sendFrom(from, port, 5, 59, [&](BvStream& s) { return ask.encode(s) != 0; },
                    [&](BvStream& s) {
                        brev::wire::StepAnswer ok;
                        if (!ok.decode(s) || ok.value != 1) return false;
                        s.skiprecord();
                        // Truncating matters when `scratch` is used again: a shorter file would
                        // otherwise keep the tail of the longer one before it, and readFile would
                        // return both.
                        FileDesc* f = FileDesc::open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
                        NetFile nf(scratch.c_str(), f, s);
                        long long got = nf.receive();
                        delete f;
                        bytes = brevtest::TestCluster::readFile(scratch);
                        // An empty file counts as a failure, as does a receive error, although
                        // `bytes` has been assigned by then.
                        return got > 0;
                    });
}

Layout clusterLayout(const std::string& p, const std::string& net, bool withSecond) {
    Layout l;
    l.own = p + "1";
    l.ownAddress = net + ".1";
    l.cm = p + "cm";
    l.cmAddress = net + ".2";
    l.rm = p + "rm";
    l.rmAddress = net + ".3";
    // A new Layout already lists the default cluster's two execution machines and the stranger;
    // they must go, or they would be configured beside this cluster's own machines.
    l.others.clear();
    if (withSecond) l.others.push_back({p + "2", net + ".4"});
    l.cmList = l.cm;
    l.rmList = l.rm;
    l.exec1Address = net + ".7";
    l.exec2Address = net + ".8";
    return l;
}

// Gives an empty map when answer n is not in the output. For example, "ANSWER 1\nhost=a=b\nEND\n"
// with n = 1 gives host -> "a=b", since a line is split at its first '='.
std::map<std::string, std::string> standInAnswer(const std::string& t, int n) {
    std::map<std::string, std::string> m;
    // The newline belongs to the search text: without it, looking for answer 1 would also match
    // "ANSWER 12".
    std::string head = "ANSWER " + std::to_string(n) + "\n";
    size_t at = t.find(head);
    if (at == std::string::npos) return m;
    size_t end = t.find("END\n", at);
    // Without an END the rest of the output is taken, so an answer cut short still yields the
    // fields it has.
    std::string body = t.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
    for (size_t p = 0; p < body.size();) {
        size_t nl = body.find('\n', p);
        // On a last line without a newline, nl is npos and the length becomes huge; substr clips
        // it to the end of the body.
        std::string line = body.substr(p, nl - p);
        size_t eq = line.find('=');
        if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
        p = nl == std::string::npos ? body.size() : nl + 1;
    }
    return m;
}

Layout probeLayout() {
    Layout l;
    l.others.clear();
    int n = 0;
    const brevtest::ProbePeer* peers = brevtest::probePeers(n);
    // A kind of peer the probe does not list keeps Layout's default machine, and when a manager
    // kind is listed twice the later entry wins. Peers of the remaining kinds become plain
    // configured machines.
    for (int i = 0; i < n; i++) {
        const brevtest::ProbePeer& p = peers[i];
        if (p.kind == brevtest::PeerKind::ThisMachine) {
            l.own = p.machine;
            l.ownAddress = p.address;
        } else if (p.kind == brevtest::PeerKind::CentralManager) {
            l.cm = p.machine;
            l.cmAddress = p.address;
        } else if (p.kind == brevtest::PeerKind::ResourceManager) {
            l.rm = p.machine;
            l.rmAddress = p.address;
        } else {
            l.others.push_back({p.machine, p.address});
        }
    }
    l.cmList = brevtest::probeCentralManagers();
    l.rmList = brevtest::probeResourceManagers();
    // The fake execution daemons are no machines of that configuration.
    l.exec1Address = "127.0.0.7";
    l.exec2Address = "127.0.0.8";
    return l;
}

ScheddSetup::ScheddSetup(const std::vector<std::pair<std::string, std::string>>& extra)
    : ScheddSetup(Layout(), extra) {}

ScheddSetup::ScheddSetup(const Layout& layout, const std::vector<std::pair<std::string, std::string>>& extra)
    : own_(layout.own) {
    cm = std::make_unique<brevtest::FakePeer>(layout.cmAddress.c_str(), 0);
    rm = std::make_unique<brevtest::FakePeer>(layout.rmAddress.c_str(), 0);
    exec1 = std::make_unique<brevtest::FakePeer>(layout.exec1Address.c_str(), 0);
    // The configuration has a single STARTD_STREAM_PORT for all execution machines, so the second
    // fake must listen on the first one's port, at its own address. exec1 therefore has to exist
    // before exec2.
    exec2 = std::make_unique<brevtest::FakePeer>(layout.exec2Address.c_str(), exec1->port());
    port = brevtest::freePort("127.0.0.1");
    statusPort = brevtest::freePort("127.0.0.1");
    spool = cluster.dir() + "/spool";
    log = cluster.dir() + "/SchedLog";
    mkdir(spool.c_str(), 0755);
    cluster.set("SPOOL", spool);
    cluster.set("LOG", cluster.dir());
    cluster.set("SCHEDD_LOG", log);
    cluster.set("SCHEDD_DEBUG", "D_ALWAYS D_JOB D_SECURITY");
    cluster.set("CENTRAL_MANAGER_LIST", layout.cmList);
    cluster.set("RESOURCE_MGR_LIST", layout.rmList);
    cluster.set("SCHEDD_STREAM_PORT", std::to_string(port));
    cluster.set("SCHEDD_STATUS_PORT", std::to_string(statusPort));
    cluster.set("NEGOTIATOR_STREAM_PORT", std::to_string(cm->port()));
    cluster.set("RESOURCE_MGR_STREAM_PORT", std::to_string(rm->port()));
    cluster.set("STARTD_STREAM_PORT", std::to_string(exec1->port()));
    cluster.set("SCHEDD_INTERVAL", "1");
    // Applied after the defaults, so that a test's own value for a keyword, such as a
    // SCHEDD_INTERVAL of 300, comes later than the one above.
    for (auto& kv : extra) cluster.set(kv.first, kv.second);
    cluster.machine(layout.own, layout.ownAddress);
    cluster.machine(layout.cm, layout.cmAddress);
    cluster.machine(layout.rm, layout.rmAddress);
    for (auto& m : layout.others) cluster.machine(m.first, m.second);
    // The managers answer the daemon's requests as the real ones do.
    cm->on(19, [](int, BvStream& s) {
        brev::wire::ScheddReport().decode(s);
        s.encode();
        brev::wire::ScheddReportAnswer{0}.encode(s);
        s.endofrecord(TRUE);
    });
    auto ack = [](int, BvStream& s) {
        string id;
        int dt = 0;
        s.route(id);
        s.route(dt);
        s.encode();
        int one = 1;
        s.route(one);
        s.endofrecord(TRUE);
    };
    // These transactions share one body, an id and an integer, so one handler serves them. 10 and
    // 11 carry a further field and need handlers of their own below.
    for (int n : {8, 9, 12, 98, 99, 114}) cm->on(n, ack);
    cm->on(10, [](int, BvStream& s) {
        string id;
        int dt = 0, code = 0;
        s.route(id);
        s.route(dt);
        s.route(code);
        s.encode();
        int one = 1;
        s.route(one);
        s.endofrecord(TRUE);
    });
    cm->on(11, [](int, BvStream& s) {
        string id, machine;
        int dt = 0;
        s.route(id);
        s.route(dt);
        s.route(machine);
        s.encode();
        int one = 1;
        s.route(one);
        s.endofrecord(TRUE);
    });
    // The decoder makes a new element because `e` starts as null; the handler owns it and disposes
    // of it before reading the integer that follows.
    cm->on(7, [](int, BvStream& s) {
        Element* e = nullptr;
        Element::route_decode(s, e);
        disposeElement(e);
        int ending = 0;
        s.route(ending);
        s.encode();
        int one = 1;
        s.route(one);
        s.endofrecord(TRUE);
    });
    rm->on(22, [](int, BvStream& s) {
        s.encode();
        brev::wire::JobKeyRange{0x10000}.encode(s);
        s.endofrecord(TRUE);
    });
    // Unlike the central manager's handler for 19, this one reads the report and sends no answer.
    rm->on(19, [](int, BvStream& s) { brev::wire::ScheddReport().decode(s); });
}

bool ScheddSetup::start() {
    // Writing happens here and not in the constructor, so keywords a test sets on `cluster`
    // between the two still reach the daemon.
    cluster.write();
    schedd_ = std::make_unique<brevtest::Daemon>();
    return startAnother(*schedd_, cluster.dir() + "/stdout");
}

bool ScheddSetup::startAnother(brevtest::Daemon& other, const std::string& out) {
    std::map<std::string, std::string> e = cluster.env(own_);
    // The test's entries are laid over the cluster's environment and win where both name the same
    // variable.
    for (auto& kv : env) e[kv.first] = kv.second;
    return other.start("Brev_schedd", {"-f"}, e, out);
}

bool ScheddSetup::started() {
    // The waits run in sequence and stop at the first that fails, so a daemon that never comes up
    // costs one timeout and not the sum of them.
    return brevtest::TestCluster::waitForText(log, "BREV_SCHEDD STARTING UP") && cm->waitFor(22) &&
           rm->waitFor(22) && logHas("Setting job key range") && listening();
}

bool ScheddSetup::listening(int seconds) {
    // The banner and the resets come before the listener is up.
    return brevtest::waitForListener("127.0.0.1", port, std::chrono::seconds(seconds));
}

bool ScheddSetup::logHas(const std::string& text, int seconds) {
    return brevtest::TestCluster::waitForText(log, text, seconds);
}

std::string ScheddSetup::logText() { return brevtest::TestCluster::readFile(log); }

int ScheddSetup::stepStateChanges(const std::string& step, const std::string& text) {
    // The colon after the step id keeps localhost.5.1 from also counting the changes of
    // localhost.5.10.
    std::string all = logText(), head = "Step " + step + ": state change ";
    int n = 0;
    for (size_t at = all.find(head); at != std::string::npos; at = all.find(head, at + 1)) {
        size_t end = all.find('\n', at);
        // The search for `text` is confined to the one log line, so a match in a later line is not
        // credited to this step. A last line still being written is judged as it stands.
        if (all.substr(at, end == std::string::npos ? std::string::npos : end - at).find(text) != std::string::npos) n++;
    }
    return n;
}

// Counts from the start of the log at each poll, not from the call. If the step has already made
// such a change once, times = 1 returns immediately; waiting for the next one takes times = 2.
bool ScheddSetup::waitStepState(const std::string& step, const std::string& text, int times, int seconds) {
    return brevtest::waitUntil([&] { return stepStateChanges(step, text) >= times; }, std::chrono::seconds(seconds));
}

Job* makeJob(int number, const std::string& owner, int steps, const char* host) {
    Job* j = Job::createNew();
    // The caller receives this reference and must give it back with rel_ref("test"), as submitJob
    // does.
    j->get_ref("test");
    j->number = number;
    j->submitHost = host;
    j->scheddHost = host;
    j->owner = owner;
    j->submitTime = (int)time(nullptr);
    for (int i = 0; i < steps; i++) {
        Step* st = Step::createNew();
        StepVars* v = new StepVars();
        v->className = "small";
        v->iwd = "/tmp";
        v->flags |= 0x1;  // may be started again: a vacated step goes back to Idle
        st->stepVars(v);
        Node* n = new Node();
        Task* t = new Task();
        t->type = Task::TASK_MASTER;
        t->taskVars()->executable("/bin/true");
        t->taskVars()->spoolIndex = 0;
        n->addTask(t);
        st->addNode(n);
        j->addStep(st);
        // Steps count from 0, so the first step of job 810 has the id localhost.810.0 with the
        // default host.
        st->number(i);
    }
    return j;
}

bool getJobid(int port, std::string& host, int& number, std::string* reason) {
    // The -2 stays in `number` when no answer could be decoded. A true result only says that an
    // answer came: a drained daemon answers with number -1 and "Drained" as the host, so callers
    // check for a number above 0.
    brev::wire::JobIdAnswer given{"", -2, ""};
    bool ok = sendFrom("127.0.0.1", port, 8, 30, nullptr, [&](BvStream& s) { return given.decode(s) != 0; });
    host = given.host.str();
    number = given.number;
    if (reason) *reason = given.reason.str();
    return ok;
}

bool sendJobArrival(int port, Job* job, const std::function<bool(BvStream&)>& then) {
    return sendFrom(
        "127.0.0.1", port, 8, 34,
        [&](BvStream& s) {
            Element* e = job;
            return s.route(e) != 0;
        },
        then);
}

bool arriveFrom(const char* from, int port, Job* job, const std::vector<std::string>& executables,
                const std::string& jcf, int* first, int* second) {
    // -9 marks an answer that was not received. If the daemon answers the job with 2, `first`
    // becomes 2, `second` stays -9 and the result is false.
    int a1 = -9, a2 = -9;
    bool ok = sendFrom(
        from, port, 8, transNumber(Trans::JobArrived),
        [&](BvStream& s) {
            Element* e = job;
            return s.route(e) != 0;
        },
        [&](BvStream& s) {
            brev::wire::JobArrivalAnswer answer;
            // The code is stored before it is tested, so the caller sees a refusal's code as well.
            if (!answer.decode(s) || (a1 = answer.code) != 1) return false;
            s.encode();
            auto sendFile = [&](const std::string& f) {
                FileDesc* fd = FileDesc::open(f.c_str(), O_RDONLY, 0);
                long long m = NetFile(f.c_str(), fd, s).send();
                delete fd;
                return m >= 0;
            };
            for (const std::string& f : executables)
                if (!sendFile(f)) return false;
            // The flag follows the last executable and goes out in a finished record before the
            // command file is sent; the daemon reads the parts in this order.
            if (!brev::wire::CommandFileFlag{1}.encode(s) || !s.endofrecord(TRUE) || !sendFile(jcf)) return false;
            s.decode();
            // Moves on from the record of the first answer to the one holding the second.
            s.skiprecord();
            if (!answer.decode(s)) return false;
            a2 = answer.code;
            return true;
        });
    if (first) *first = a1;
    if (second) *second = a2;
    return ok && a1 == 1 && a2 == 1;
}

// True means the exchange ran to a proper end, not that the job was accepted. A refusal with a1 =
// 2 also returns true, with a2 still -9, so callers must check both codes.
bool submit(int port, Job* job, const std::string& bytes, int& a1, int& a2, std::string* reason) {
    a1 = a2 = -9;
    std::string tmp = "/tmp/sqtest_exec_XXXXXX";
    // mkstemp writes the final name over the X's, hence the modifiable buffer of `tmp`.
    int fd = mkstemp(tmp.data());
    if (fd < 0) return false;
    if (write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) return false;
    close(fd);
    bool ok = sendJobArrival(port, job, [&](BvStream& s) {
        brev::wire::JobArrivalAnswer answer;
        if (!answer.decode(s)) return false;
        a1 = answer.code;
        // The text comes in a record after the code and is read only when the caller asked for it.
        if (a1 == brev::wire::JobArrivalAnswer::Refused && reason) {
            brev::wire::JobArrivalReason why;
            s.skiprecord();
            if (!why.decode(s)) return false;
            *reason = why.text.str();
        }
        if (a1 != brev::wire::JobArrivalAnswer::Taken) return true;
        // A job of an interface process brings no files: its second answer follows at once,
        // and the daemon takes anything sent after it as the next request (a file's first
        // word reads as the end of the batch, and the connection closes under what is still
        // being sent).
        if (job->kind != Job::JOB_API) {
            // The executable, then the job command file.
            s.encode();
            FileDesc* f = FileDesc::open(tmp.c_str(), O_RDONLY, 0);
            if (!f) return false;
            NetFile nf(tmp.c_str(), f, s);
            long long sent = nf.send();
            delete f;
            if (sent < 0) return false;
            if (!brev::wire::CommandFileFlag{1}.encode(s) || !s.endofrecord(TRUE)) return false;
            // The same temporary file also serves as the job command file. It is opened anew so
            // that the second transfer starts at its first byte.
            f = FileDesc::open(tmp.c_str(), O_RDONLY, 0);
            NetFile jcf(tmp.c_str(), f, s);
            sent = jcf.send();
            delete f;
            if (sent < 0) return false;
        }
        s.decode();
        s.skiprecord();
        if (!answer.decode(s)) return false;
        a2 = answer.code;
        if (a2 != brev::wire::JobArrivalAnswer::Refused || !reason) return true;
        brev::wire::JobArrivalReason why;
        s.skiprecord();
        if (!why.decode(s)) return false;
        *reason = why.text.str();
        return true;
    });
    // Removed only after the exchange, because the callback opens the file by name.
    unlink(tmp.c_str());
    return ok;
}

int submitJob(ScheddSetup& t, int steps, int notification, const std::function<void(Job*)>& shape) {
    std::string host;
    int n = 0;
    // The number check also catches a daemon that answered but gave no number, as a drained one
    // does with -1.
    if (!getJobid(t.port, host, n) || n <= 0) return -1;
    Job* j = makeJob(n, "nobody", steps);
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c))
        if (js->stepVars()) js->stepVars()->notification = notification;
    // Runs after the notification is set, so `shape` has the last word on that and on everything
    // makeJob filled in.
    if (shape) shape(j);
    int a1 = 0, a2 = 0;
    bool ok = submit(t.port, j, "#!/bin/sh\n", a1, a2) && a1 == 1 && a2 == 1;
    // Released whether or not the job was accepted; `shape` must not keep the pointer without a
    // reference of its own.
    j->rel_ref("test");
    return ok ? n : -1;
}

}  // namespace sqtest
