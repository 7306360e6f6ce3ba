// The daemon's orders to a step's starter, sent on the step's own queue to a socket the test
// listens on: what each carries, how often a failed one is tried, and what the ping after a
// restart does with the starter's answer or its silence.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "daemon/MachineQueue.h"
#include "config/BvConfig.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Status.h"
#include "startd/Startd.h"
#include "startd/steps/StartdOutbound.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StepRules.h"
#include "tests/support/FakeStarter.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "thread/Semaphore.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"

namespace {

// A daemon with one step whose starter socket is the test's own.
struct Rig {
    brevtest::TempDir tmp{"startd-orders"};
    Startd d{1};
    Job* job = Job::createNew();
    StartdStep* step = new StartdStep(&d.services);
    Rig() {
        d.params.commDir = tmp.path();
        d.params.starterPath = tmp.path() + "/no-such-starter";
        job->get_ref("test");
        job->addStep(step);
        step->id(string("node1.1.0"));
        step->starterPid = getpid();
        // Running on this machine.
        step->addMachine(dynamic_cast<BvMachine*>(Machine::get_machine(BvConfig::localHostName())),
                         new Status(Status::STATE_RUNNING));
    }
    ~Rig() { job->rel_ref("test"); }
};

// The orders' record: the route word and what follows it up to the end of the record.
struct Order {
    int number = 0;
    std::vector<int> ints;
    bool ended = false;
};

// Accepts one connection and reads one order of ints; with `answer` the order is answered
// with that int.
Order readOrder(int lfd, int answer = -1) {
    Order o;
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) return o;
    BvStream s(new FileDesc(fd), true);
    s.decode();
    if (!s.routeHeader()) return o;
    o.number = routeNumber(s.routeWord());
    int v = 0;
    while (s.route(v)) o.ints.push_back(v);
    o.ended = s.skiprecord();
    if (answer >= 0) {
        s.encode();
        s.route(answer);
        s.endofrecord(TRUE);
    }
    return o;
}

}  // namespace

TEST(StarterOrders, PreemptCarriesTheFlagAndUnpreemptNothing) {
    Rig r;
    std::string path;
    int lfd = brevtest::listenStarterSocket(r.tmp.path(), path);
    ASSERT_GE(lfd, 0);
    r.step->unixStreamQueue()->enQueue(new PreemptOutboundTransaction(r.step->stepId(), 1), nullptr);
    Order pre = readOrder(lfd);
    EXPECT_EQ(pre.number, 95);
    EXPECT_EQ(pre.ints, std::vector<int>{1});
    EXPECT_TRUE(pre.ended);
    r.step->unixStreamQueue()->enQueue(new UnpreemptOutboundTransaction(r.step->stepId()), nullptr);
    Order un = readOrder(lfd);
    EXPECT_EQ(un.number, 96);
    EXPECT_TRUE(un.ints.empty());
    EXPECT_TRUE(un.ended);
    close(lfd);
}

TEST(StarterOrders, FailedOrdersAreTriedFourTimesAndSayWhatFailed) {
    signal(SIGPIPE, SIG_IGN);
    Startd d(1);
    PreemptOutboundTransaction pre("node1.1.0", 0);
    UnpreemptOutboundTransaction un("node1.1.0");
    SignalJobOutboundTransaction sig("node1.1.0", 9, 53, 3, 1, "node1.1.0");
    for (OutboundTransAction* t : std::vector<OutboundTransAction*>{&pre, &un, &sig}) {
        int tries = 1;
        while (t->reInit(tries) == OutboundTransAction::REINIT_RETRY) ++tries;
        EXPECT_EQ(tries, 4) << t->number;
    }
    // A starter that is gone before the body is written.
    struct Case {
        OutboundTransAction* tx;
        const char* text;
    } cases[] = {{new PreemptOutboundTransaction("node1.1.0", 1), "Cannot send preempt command data to starter\n"},
                 {new SignalJobOutboundTransaction("node1.1.0", 9, 53, 3, 1, "x"),
                  "Cannot send signal command data to starter\n"}};
    for (const Case& c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        close(sv[1]);
        BvStream s(new FileDesc(sv[0]), true);
        s.encode();
        c.tx->stream = &s;
        brevtest::LogCapture log(D_ALWAYS);
        c.tx->do_command();
        EXPECT_FALSE(c.tx->status);
        EXPECT_TRUE(log.has(c.text)) << log.text();
        c.tx->stream = nullptr;
        delete c.tx;
    }
}

TEST(StarterOrders, PingCountsAnAnsweringStarterAndRecoversASilentOne) {
    // The starter answers: its step is counted for the shutdown wait.
    {
        Rig r;
        std::string path;
        int lfd = brevtest::listenStarterSocket(r.tmp.path(), path);
        Semaphore done(0, 0);
        brevtest::LogCapture log(D_ALWAYS);
        r.step->unixStreamQueue()->enQueue(new PingOutboundTransaction(r.step, &done), nullptr);
        Order ping = readOrder(lfd, 1);
        done.p();
        EXPECT_EQ(ping.number, 75);
        EXPECT_TRUE(ping.ints.empty());
        // and its status is processed.
        EXPECT_TRUE(log.has("JOB_STATUS: Job node1.1.0 Status = RUNNING")) << log.text();
        EXPECT_EQ(r.d.table.active_starters_wait(0), 1);
        close(lfd);
    }
    // Nobody answers: a step whose starter was not started again gets a recovery starter (here
    // one that cannot be spawned); a reattached one is left alone.
    for (bool reattached : {false, true}) {
        Rig r;
        if (reattached) r.step->stepFlags |= startd::SF_REATTACHED;
        brevtest::LogCapture log(D_ALWAYS);
        Semaphore done(0, 0);
        r.step->unixStreamQueue()->enQueue(new PingOutboundTransaction(r.step, &done), nullptr);
        done.p();
        EXPECT_EQ(log.has("Can't spawn new Starter Process in recovery mode, Step node1.1.0"), !reattached)
            << log.text();
        EXPECT_EQ(r.d.table.active_starters_wait(0), 0);
    }
}
