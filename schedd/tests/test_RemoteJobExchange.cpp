// The outbound side of a job for another cluster, in this process: the RemoteJob (137)
// exchange against a scripted inbound host on a socket pair, the retries and hand-offs along
// the inbound hosts, the clean-up of the local copy and the report of a failed distribution.
// The daemon's part is played by recording services.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "model/ClusterInfo.h"
#include "model/Job.h"
#include "model/JobCommandFile.h"
#include "model/Machine.h"
#include "model/Step.h"
#include "schedd/SqRemoteJob.h"
#include "schedd/records/ScheddRecords.h"
#include "tests/support/FakePeer.h"
#include "tests/support/TempDir.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/FileDesc.h"
#include "wire/ManagerMessages.h"
#include "wire/NetFile.h"
#include "wire/RemoteJob.h"

namespace {

struct Report {
    int type, dataType, cmd, rc;
    std::string text;
};

struct Services : RemoteJobServices {
    std::mutex mu;
    std::string me = "a1";
    std::string spool;
    std::vector<Report> reports;
    std::vector<std::pair<std::string, int>> holds;
    std::vector<std::tuple<std::string, std::string, int>> removeMoved;  // host, job, rc
    std::vector<std::string> knownHosts{"a2"};
    int removed = 0;
    std::vector<std::pair<std::string, std::string>> inbound;  // cluster, host
    std::vector<std::string> outbound;
    std::vector<OutboundTransAction*> held;  // what the queues took
    std::vector<brev::wire::DistributeFailReport> distributeFails;

    ~Services() override {
        for (OutboundTransAction* t : held) t->rel_ref("queue");
    }
    string localName() override { return string(me.c_str()); }
    int queueToInbound(const string& cluster, const string& host, OutboundTransAction* tx) override {
        inbound.emplace_back(cluster.str(), host.str());
        tx->get_ref("queue");
        held.push_back(tx);
        return 1;
    }
    int queueToOutbound(const string& host, OutboundTransAction* tx) override {
        outbound.push_back(host.str());
        tx->get_ref("queue");
        held.push_back(tx);
        return 1;
    }
    int queueLocal(OutboundTransAction* tx) override {
        tx->get_ref("queue");
        held.push_back(tx);
        return 1;
    }
    int report(Job*, int type, int dataType, int cmd, int rc, const string& text) override {
        std::lock_guard<std::mutex> g(mu);
        reports.push_back({type, dataType, cmd, rc, text.str()});
        return 0;
    }
    void holdJob(const string& id, int type) override { holds.emplace_back(id.str(), type); }
    int queueRemoveMoved(const string& host, const string& id, int rc) override {
        bool known = false;
        for (const std::string& h : knownHosts) known = known || h == host.str();
        if (!known) return -1;
        removeMoved.emplace_back(host.str(), id.str(), rc);
        return 0;
    }
    void removeJob(Job*) override { removed++; }
    int queueNegotiator(OutboundTransAction* tx) override {
        tx->get_ref("queue");
        if (auto* d = dynamic_cast<DistributeFailOutboundTransaction*>(tx))
            distributeFails.push_back({d->stepId, d->reason, d->clusterName});
        tx->rel_ref("queue");
        return 1;
    }
    string spoolDir() override { return string(spool.c_str()); }
};

// A job a1.7 of one step whose executable and job command file are in the spool.
struct Fixture {
    brevtest::TempDir dir;
    std::shared_ptr<Services> svc = std::make_shared<Services>();
    Job* job = nullptr;
    ScheddJob* sj = nullptr;

    explicit Fixture(bool withStep = true, const std::string& environment = "") {
        signal(SIGPIPE, SIG_IGN);
        Step::_allocFcn = SqStep::createSqStep;
        Job::_allocFcn = SqJob::createSqJob;
        svc->spool = dir.path();
        JobDescription d;
        if (withStep) {
            d.steps.emplace_back();
            d.steps.back().executable = "/bin/true";
            if (!environment.empty()) d.steps.back().environment.push_back(environment);
        }
        std::vector<std::string> execs;
        job = buildJob(d, execs, {});
        job->get_ref("test");
        job->number = 7;
        job->submitHost = "a1";
        job->scheddHost = "a1";
        UiLink<JobStep>* c = nullptr;
        for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c))
            if (auto* st = dynamic_cast<Step*>(js)) st->createId();
        auto* ci = new ClusterInfo;
        ci->clusterList.push_back("beta");
        job->clusterInfo(ci);
        std::ofstream(dir.path() + "/job000007.ickpt.0") << "#!/bin/sh\necho executable\n";
        std::ofstream(dir.path() + "/job000007.jcf") << "executable = /bin/true\n";
        sj = new ScheddJob(static_cast<SqJob*>(job));
        sj->get_ref("test");
    }
    ~Fixture() {
        // What the queues took holds the services in turn: let go of it first.
        for (OutboundTransAction* t : svc->held) t->rel_ref("queue");
        svc->held.clear();
        sj->rel_ref("test");
        job->rel_ref("test");
    }
    SubmitRemoteJobOutboundTransaction* submit(std::vector<string> dests = {"b1"}, const char* command = "bvsubmit") {
        auto* tx = new SubmitRemoteJobOutboundTransaction(transNumber(Trans::RemoteJobCmd), BV_SOCK_STREAM, sj, dests,
                                                          string(command), svc, string("beta"));
        tx->get_ref("test");
        return tx;
    }
};

// What the scripted inbound host does after the job: its first and second acknowledgements,
// then a third (kHangUp: none, the connection is closed).
constexpr int kHangUp = -100;
struct Script {
    int version = 203;
    int ack1 = 1, ack2 = 1, ack3 = 0;
    bool distributed = false;
};
struct Seen {
    int flag = -1;         // the distribute flag read (-1: none was sent)
    std::string jobId;     // the job decoded
    std::vector<std::string> files;  // contents received
};

// The received files go below `into`.
Seen serve(int fd, const Script& sc, const std::string& into) {
    Seen seen;
    FileDesc* f = new FileDesc(fd);
    f->setReadTimeout(10);
    BvStream s(f, true);
    s.decode();
    if (sc.version > brev::remotejob::kDistributeVersion && !s.route(seen.flag)) return seen;
    Element* e = nullptr;
    if (Element::route_decode(s, e) && e) {
        if (auto* j = dynamic_cast<Job*>(e)) seen.jobId = j->id().str();
        disposeElement(e);
    }
    s.skiprecord();
    s.encode();
    int a1 = sc.ack1;
    if (!s.route(a1) || !s.endofrecord(TRUE) || a1 != 1) return seen;
    int files = sc.distributed ? 1 : 2;
    s.decode();
    for (int i = 0; i < files; i++) {
        if (i > 0) s.skiprecord();
        std::string path = into + "/received." + std::to_string(i);
        FileDesc* out = FileDesc::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        if (!out) return seen;
        NetFile nf(path.c_str(), out, s);
        bool ok = nf.receive() >= 0;
        delete out;
        std::ifstream in(path);
        seen.files.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        unlink(path.c_str());
        if (!ok) return seen;
    }
    s.encode();
    int a2 = sc.ack2;
    if (!s.route(a2) || !s.endofrecord(TRUE) || a2 == 0) return seen;
    // A peer at 179 or below sends no third acknowledgement: what follows is a trap that a
    // sender waiting for one would read.
    if (sc.ack3 == kHangUp) return seen;
    int a3 = sc.ack3;
    s.route(a3);
    s.endofrecord(TRUE);
    s.decode();
    int more = 0;
    s.route(more);  // until the sender hangs up
    return seen;
}

// Runs the transaction's exchange against the script; its status.
int exchange(OutboundTransAction* tx, const Script& sc, Seen& seen) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    brevtest::TempDir into("remotejob");
    std::thread peer([&] { seen = serve(sv[1], sc, into.path()); });
    FileDesc* f = new FileDesc(sv[0]);
    f->setReadTimeout(5);
    int st;
    {
        BvStream s(f, true);
        s.setPeerVersion(sc.version);
        st = tx->executeCommand(&s);
    }
    peer.join();
    return st;
}

const std::string kAssigned = "Job a1.7 assigned to remote inbound Schedd b1.\n";

}  // namespace

TEST(RemoteJobExchange, EachAcknowledgementEndsTheExchangeAsItMeans) {
    struct Case {
        const char* what;
        Script sc;
        int status, removed;
        std::vector<std::string> reports;  // texts, in order
        int lastRc;
    } cases[] = {
        // Refusals the receiver explains to the submitter itself: the job goes, nothing said here.
        {"invalid copy", {203, 2}, 1, 1, {}, 0},
        {"not inserted", {203, 3}, 1, 1, {}, 0},
        {"not found", {203, 4}, 1, 1, {}, 0},
        {"not inbound", {203, 5}, 1, 1, {}, 0},
        {"drained", {203, 6}, 1, 1, {}, 0},
        // A refusal nobody explains is told here.
        {"unexplained 7", {203, 7}, 1, 1, {"bvsubmit: 2512-374 Error occured processing remote job a1.7.\n"}, -1},
        {"unexplained -1", {203, -1}, 1, 1, {"bvsubmit: 2512-374 Error occured processing remote job a1.7.\n"}, -1},
        {"files not taken", {203, 1, 0}, 1, 1, {kAssigned}, 0},
        {"accepted", {203, 1, 1, 0}, 1, 1, {kAssigned}, 0},
        {"not processed", {203, 1, 1, 1}, 1, 1, {kAssigned}, 0},
        // The receiver had the job and its files: no second copy is sent.
        {"third acknowledgement lost", {203, 1, 1, kHangUp}, 1, 1, {kAssigned}, 0},
        {"peer at 179", {179, 1, 1, kHangUp}, 1, 1, {kAssigned}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        auto* tx = fx.submit();
        Seen seen;
        EXPECT_EQ(exchange(tx, c.sc, seen), c.status);
        EXPECT_EQ(fx.svc->removed, c.removed);
        ASSERT_EQ(fx.svc->reports.size(), c.reports.size());
        for (size_t i = 0; i < c.reports.size(); i++) EXPECT_EQ(fx.svc->reports[i].text, c.reports[i]);
        if (!c.reports.empty()) {
            const Report& last = fx.svc->reports.back();
            EXPECT_EQ(last.rc, c.lastRc);
            EXPECT_EQ(last.cmd, c.lastRc < 0 ? transNumber(Trans::JobArrived) : transNumber(Trans::RemoteJobCmd));
            EXPECT_EQ(last.dataType, c.lastRc < 0 ? 1 : 0);
        }
        EXPECT_EQ(seen.jobId, "a1.7");
        EXPECT_EQ(seen.flag, c.sc.version > 179 ? 0 : -1);
        if (c.sc.ack1 == 1) {
            ASSERT_EQ(seen.files.size(), 2u);
            EXPECT_EQ(seen.files[0], "#!/bin/sh\necho executable\n");
            EXPECT_EQ(seen.files[1], "executable = /bin/true\n");
        }
        EXPECT_TRUE(fx.svc->distributeFails.empty());
        tx->rel_ref("test");
    }
}

TEST(RemoteJobExchange, AStreamFailureBeforeTheFilesLeavesTheJobForAnotherAttempt) {
    Fixture fx;
    auto* tx = fx.submit();
    // The inbound host hangs up instead of acknowledging the job.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::thread peer([&] {
        FileDesc* f = new FileDesc(sv[1]);
        BvStream s(f, true);
        s.decode();
        int flag = 0;
        s.route(flag);
    });
    FileDesc* f = new FileDesc(sv[0]);
    f->setReadTimeout(5);
    {
        BvStream s(f, true);
        EXPECT_EQ(tx->executeCommand(&s), 0);
    }
    peer.join();
    EXPECT_EQ(fx.svc->removed, 0);
    EXPECT_TRUE(fx.svc->reports.empty());
    tx->rel_ref("test");
}

TEST(RemoteJobExchange, ADistributedJobSendsOnlyItsJobCommandFileAndReportsToTheCentralManager) {
    struct Case {
        const char* what;
        Script sc;
        std::vector<int> reasons;  // of the DistributeFail reports
    } cases[] = {
        {"drained", {203, 6, 1, 0, true}, {1}},
        {"not inserted", {203, 3, 1, 0, true}, {1}},
        {"invalid copy", {203, 2, 1, 0, true}, {0}},
        {"files not taken", {203, 1, 0, 0, true}, {0}},
        {"not processed", {203, 1, 1, 1, true}, {0}},
        {"accepted", {203, 1, 1, 0, true}, {}},
        // At 179 the trap value after the second acknowledgement is never read.
        {"peer at 179", {179, 1, 1, 1, true}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        auto* tx = fx.submit({"b1"}, "DistributeJob");
        tx->distributeFlag = 1;
        tx->clusterName = "beta";
        Seen seen;
        EXPECT_EQ(exchange(tx, c.sc, seen), 1);
        EXPECT_EQ(seen.flag, c.sc.version > 179 ? 1 : -1);
        if (c.sc.ack1 == 1) {
            ASSERT_EQ(seen.files.size(), 1u);
            EXPECT_EQ(seen.files[0], "executable = /bin/true\n");
        }
        // Nothing is cleaned up or told to the submitter here.
        EXPECT_EQ(fx.svc->removed, 0);
        EXPECT_TRUE(fx.svc->reports.empty());
        ASSERT_EQ(fx.svc->distributeFails.size(), c.reasons.size());
        for (size_t i = 0; i < c.reasons.size(); i++) {
            EXPECT_EQ(fx.svc->distributeFails[i].reason, c.reasons[i]);
            EXPECT_EQ(fx.svc->distributeFails[i].cluster.str(), "beta");
            EXPECT_EQ(fx.svc->distributeFails[i].stepId.str(), "a1.7.0");
        }
        tx->rel_ref("test");
    }
}

TEST(RemoteJobRetries, SixAttemptsOnEachInboundHostThenTheNextThenTheGiveUp) {
    Fixture fx;
    auto* tx = fx.submit({"b1", "b2"});
    for (int i = 0; i < 5; i++) EXPECT_EQ(tx->reInit(i + 1), OutboundTransAction::REINIT_RETRY);
    EXPECT_EQ(tx->reInit(6), OutboundTransAction::REINIT_QUEUED_ELSEWHERE);
    ASSERT_EQ(fx.svc->inbound.size(), 1u);
    EXPECT_EQ(fx.svc->inbound[0], std::make_pair(std::string("beta"), std::string("b2")));
    EXPECT_EQ(tx->tries, 0);
    for (int i = 0; i < 5; i++) EXPECT_EQ(tx->reInit(i + 1), OutboundTransAction::REINIT_RETRY);
    EXPECT_TRUE(fx.svc->reports.empty());
    EXPECT_EQ(tx->reInit(6), OutboundTransAction::REINIT_GIVE_UP);
    ASSERT_EQ(fx.svc->reports.size(), 1u);
    EXPECT_EQ(fx.svc->reports[0].text, "bvsubmit: 2539-837 The job a1.7 failed to connect to the remote Schedd.\n");
    EXPECT_EQ(fx.svc->reports[0].rc, -2);
    EXPECT_EQ(fx.svc->reports[0].dataType, 1);
    EXPECT_EQ(fx.svc->reports[0].cmd, transNumber(Trans::JobArrived));
    EXPECT_EQ(fx.svc->removed, 1);
    tx->rel_ref("test");
}

TEST(RemoteJobRetries, ThisMachineNextInTheListTakesTheJobInWithAnEmptyList) {
    Fixture fx;
    auto* tx = fx.submit({"b1", "a1", "b3"});
    for (int i = 0; i < 5; i++) tx->reInit(i + 1);
    EXPECT_EQ(tx->reInit(6), OutboundTransAction::REINIT_QUEUED_ELSEWHERE);
    EXPECT_TRUE(fx.svc->inbound.empty());
    ASSERT_EQ(fx.svc->held.size(), 1u);
    auto* local = dynamic_cast<RemoteOnLocalOutboundTransaction*>(fx.svc->held[0]);
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(local->destinations.empty());
    EXPECT_EQ(local->scheddJob, fx.sj);
    EXPECT_EQ(local->jobId.str(), "a1.7");
    EXPECT_EQ(local->number, transNumber(Trans::RemoteJobCmd));
    EXPECT_EQ(local->tries, 0);
    // The copy holds its own reference on the job's record.
    EXPECT_EQ(fx.sj->rel_ref("peek") + 1, fx.sj->get_ref("peek"));
    EXPECT_EQ(fx.svc->removed, 0);
    EXPECT_TRUE(fx.svc->reports.empty());
    tx->rel_ref("test");
}

TEST(RemoteJobRetries, AForwardSkipsThisMachineAndGivesUpAtTheEndOfTheList) {
    Fixture fx;
    std::vector<string> dests{"x1", "a1", "x3"};
    auto* tx = new ForwardRemoteJobOutboundTransaction(transNumber(Trans::ForwardRemoteJobCmd), BV_SOCK_STREAM, fx.sj,
                                                       dests, string("bvsubmit"), fx.svc);
    tx->get_ref("test");
    EXPECT_EQ(tx->reQueueTx(), OutboundTransAction::REINIT_QUEUED_ELSEWHERE);
    EXPECT_EQ(fx.svc->outbound, std::vector<std::string>{"x3"});
    EXPECT_EQ(tx->reQueueTx(), OutboundTransAction::REINIT_GIVE_UP);
    tx->rel_ref("test");
}

TEST(RemoteJobCleanup, AMovedJobIsReleasedByItsOwnerAndTheLocalCopyGoesUnlessItIsTheOwnersJob) {
    struct Case {
        const char* what;
        int moved;
        const char* owner;
        int code;
        int holds, notices, removed;
    } cases[] = {
        {"own moved job, destination has it", 1, "a1", 0, 0, 0, 0},
        {"own moved job, move failed", 1, "a1", -1, 1, 0, 0},
        {"moved job of a2, move failed", 1, "a2", -1, 0, 1, 1},
        {"moved job of a host unknown here", 1, "zz", -1, 0, 0, 1},
        {"moved job of a2, destination has it", 1, "a2", 0, 0, 0, 1},
        {"submitted job, failed", 0, "a1", -1, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        fx.job->clusterInfo()->movedJob = c.moved;
        fx.job->scheddHost = c.owner;
        auto* tx = fx.submit();
        EXPECT_EQ(tx->reportCommand, c.moved ? transNumber(Trans::MoveJobCmd) : transNumber(Trans::JobArrived));
        tx->cleanupJob(c.code);
        ASSERT_EQ((int)fx.svc->holds.size(), c.holds);
        if (c.holds) {
            EXPECT_EQ(fx.svc->holds[0], std::make_pair(std::string("a1.7"), 3));
        }
        ASSERT_EQ((int)fx.svc->removeMoved.size(), c.notices);
        if (c.notices) {
            EXPECT_EQ(fx.svc->removeMoved[0], std::make_tuple(std::string("a2"), std::string("a1.7"), -1));
        }
        EXPECT_EQ(fx.svc->removed, c.removed);
        tx->rel_ref("test");
    }
}

TEST(RemoteJobCleanup, ADistributionFailureIsReportedOnlyForADistributedJobWithSteps) {
    {
        Fixture fx;
        auto* tx = fx.submit();
        tx->reportDistributeFail("beta", 1);
        EXPECT_TRUE(fx.svc->distributeFails.empty());
        tx->rel_ref("test");
    }
    {
        Fixture fx(false);
        auto* tx = fx.submit({"b1"}, "DistributeJob");
        tx->distributeFlag = 1;
        tx->reportDistributeFail("beta", 1);
        EXPECT_TRUE(fx.svc->distributeFails.empty());
        tx->rel_ref("test");
    }
    {
        Fixture fx;
        auto* tx = fx.submit({"b1"}, "DistributeJob");
        tx->distributeFlag = 1;
        tx->clusterName = "beta";
        // Given up on every host: the central manager hears of it, the job stays.
        for (int i = 0; i < 6; i++) tx->reInit(i + 1);
        ASSERT_EQ(fx.svc->distributeFails.size(), 1u);
        EXPECT_EQ(fx.svc->distributeFails[0].stepId.str(), "a1.7.0");
        EXPECT_EQ(fx.svc->distributeFails[0].reason, 0);
        EXPECT_EQ(fx.svc->removed, 0);
        tx->rel_ref("test");
    }
}

// ---------------------------------------------------------------- ForwardRemoteJob (138)

namespace {

// What the scripted outbound daemon does: the job-arrival answers of a scheduler daemon to the
// job and to its files (a reason after a refusal, 2), or a hang-up in their place.
struct ArrivalScript {
    int answer1 = 1, answer2 = 1;
    std::string reason = "";
};
struct Arrived {
    std::string jobId;
    int flag = -1;  // the job command file flag
    std::vector<std::string> files;
};

// The receiving side as the daemon reads a submission (SqDaemon::jobArrivedFromSubmit).
Arrived serveArrival(int fd, const ArrivalScript& sc, const std::string& into) {
    Arrived seen;
    FileDesc* f = new FileDesc(fd);
    f->setReadTimeout(10);
    BvStream s(f, true);
    s.decode();
    Element* e = nullptr;
    if (Element::route_decode(s, e) && e) {
        if (auto* j = dynamic_cast<Job*>(e)) seen.jobId = j->id().str();
        disposeElement(e);
    }
    auto answer = [&](int v) {
        s.encode();
        return brev::wire::JobArrivalAnswer{v}.encode(s) && s.endofrecord(TRUE);
    };
    auto receive = [&](int i) {
        std::string path = into + "/received." + std::to_string(i);
        FileDesc* out = FileDesc::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        if (!out) return false;
        bool ok = NetFile(path.c_str(), out, s).receive() >= 0;
        delete out;
        seen.files.push_back(brevtest::TestCluster::readFile(path));
        return ok;
    };
    if (sc.answer1 == kHangUp || !answer(sc.answer1) || sc.answer1 != 1) return seen;
    s.decode();
    s.skiprecord();
    if (!receive(0)) return seen;
    s.decode();
    s.skiprecord();
    brev::wire::CommandFileFlag flag;
    if (!flag.decode(s)) return seen;
    seen.flag = flag.follows;
    s.skiprecord();
    if (!receive(1) || sc.answer2 == kHangUp || !answer(sc.answer2)) return seen;
    if (sc.answer2 == 2) (void)(brev::wire::JobArrivalReason{string(sc.reason.c_str())}.encode(s) && s.endofrecord(TRUE));
    return seen;
}

// A connection whose write of the job command file flag (its record: the mark and the int 1)
// fails, after the first answer was read.
struct FlagWriteFails : FileDesc {
    using FileDesc::FileDesc;
    bool answered = false;
    ssize_t read(void* b, size_t n) override {
        ssize_t r = FileDesc::read(b, n);
        if (r > 0) answered = true;
        return r;
    }
    ssize_t write(const void* b, size_t n) override {
        static const unsigned char flagRecord[8] = {0x80, 0, 0, 4, 0, 0, 0, 1};
        if (answered && n == sizeof flagRecord && memcmp(b, flagRecord, n) == 0) {
            errno = EPIPE;
            return -1;
        }
        return FileDesc::write(b, n);
    }
};

int forwardExchange(OutboundTransAction* tx, const ArrivalScript& sc, Arrived& seen, bool failFlag = false) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    brevtest::TempDir into("forward");
    std::thread peer([&] { seen = serveArrival(sv[1], sc, into.path()); });
    FileDesc* f = failFlag ? new FlagWriteFails(sv[0]) : new FileDesc(sv[0]);
    f->setReadTimeout(5);
    int st;
    {
        BvStream s(f, true);
        st = tx->executeCommand(&s);
    }
    peer.join();
    return st;
}

}  // namespace

TEST(ForwardRemoteJobExchange, EachAnswerEndsTheHandOnAsItMeansAndOnlyAStreamFailureIsTriedAgain) {
    const std::string k374 = "bvsubmit: 2512-374 Error occured processing remote job a1.7.\n";
    struct Case {
        const char* what;
        ArrivalScript sc;
        bool failFlag;
        int status, removed;
        std::string report;  // "" for none
        size_t files;
    } cases[] = {
        {"refused at once", {0}, false, 1, 1, k374, 0},
        {"refused at once with 2", {2}, false, 1, 1, k374, 0},
        {"files not taken", {1, 0}, false, 1, 1, k374, 2},
        {"refused with a reason", {1, 2, "no room for it"}, false, 1, 1, k374 + "no room for it\n", 2},
        // The outbound daemon has the job: this daemon's copy goes, nobody is told from here.
        {"taken", {1, 1}, false, 1, 1, "", 2},
        // Tried again: nothing is lost yet.
        {"no first answer", {kHangUp}, false, 0, 0, "", 0},
        {"no last answer", {1, kHangUp}, false, 0, 0, "", 2},
        // Reported and cleaned up: the transaction ends, the job is not sent again.
        {"the flag of the job command file fails", {1, 1}, true, 1, 1, k374, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        std::vector<string> dests{"a2", "a3"};
        auto* tx = new ForwardRemoteJobOutboundTransaction(transNumber(Trans::ForwardRemoteJobCmd), BV_SOCK_STREAM,
                                                           fx.sj, dests, string("bvsubmit"), fx.svc, string("beta"));
        tx->get_ref("test");
        Arrived seen;
        EXPECT_EQ(forwardExchange(tx, c.sc, seen, c.failFlag), c.status);
        EXPECT_EQ(seen.jobId, "a1.7");
        EXPECT_EQ(fx.svc->removed, c.removed);
        if (c.report.empty()) {
            EXPECT_TRUE(fx.svc->reports.empty());
        } else {
            ASSERT_EQ(fx.svc->reports.size(), 1u);
            EXPECT_EQ(fx.svc->reports[0].text, c.report);
            EXPECT_EQ(fx.svc->reports[0].rc, -1);
            EXPECT_EQ(fx.svc->reports[0].dataType, 1);
            EXPECT_EQ(fx.svc->reports[0].cmd, -1);
        }
        ASSERT_EQ(seen.files.size(), c.files);
        if (c.files > 0) {
            EXPECT_EQ(seen.files[0], "#!/bin/sh\necho executable\n");
        }
        if (c.files > 1) {
            EXPECT_EQ(seen.flag, 1);
            EXPECT_EQ(seen.files[1], "executable = /bin/true\n");
        }
        // Ended (status 1): the queue lets it go. Tried again (0): the next attempt, and after
        // the sixth the next outbound daemon.
        if (c.status == 0) {
            for (int i = 0; i < 5; i++) EXPECT_EQ(tx->reInit(i + 1), OutboundTransAction::REINIT_RETRY);
            EXPECT_EQ(tx->reInit(6), OutboundTransAction::REINIT_QUEUED_ELSEWHERE);
            EXPECT_EQ(fx.svc->outbound, std::vector<std::string>{"a3"});
        }
        tx->rel_ref("test");
    }
}

// The job is encoded with each step held against change: a start order of the central manager
// rewrites a step's fields under the step's lock, and an encoder reading them meanwhile would
// follow freed memory. With a job larger than the socket takes, the sender stops in the middle
// of it until the inbound host reads; a writer of the step waits until the job has gone.
TEST(RemoteJobExchange, TheStepsCannotChangeWhileTheJobIsSent) {
    Fixture f(true, "BIG=" + std::string(2 << 20, 'x'));
    Step* step = nullptr;
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = f.job->getFirstJobStep(c); js && !step; js = f.job->getNextJobStep(c))
        step = dynamic_cast<Step*>(js);
    ASSERT_NE(step, nullptr);
    SubmitRemoteJobOutboundTransaction* tx = f.submit();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::thread sender([&] {
        FileDesc* fd = new FileDesc(sv[0]);
        fd->setReadTimeout(20);
        BvStream s(fd, true);
        s.setPeerVersion(203);
        tx->executeCommand(&s);
    });
    // The sender is stopped in the job once the bytes waiting for the reader no longer grow.
    int waiting = -1;
    for (int i = 0; i < 200; ++i) {
        usleep(20000);
        int n = 0;
        ioctl(sv[1], FIONREAD, &n);
        if (n > 0 && n == waiting) break;
        waiting = n;
    }
    ASSERT_GT(waiting, 0);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        step->stepLock().p();
        written = true;
        step->stepLock().v();
    });
    usleep(300000);
    EXPECT_FALSE(written.load());

    Script sc;
    sc.ack3 = kHangUp;
    brevtest::TempDir into("remotejob");
    Seen seen = serve(sv[1], sc, into.path());
    sender.join();
    writer.join();
    EXPECT_EQ(seen.jobId, "a1.7");
    EXPECT_TRUE(written.load());
    tx->rel_ref("test");
}
