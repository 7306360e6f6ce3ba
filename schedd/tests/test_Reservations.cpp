// Reservations through the real Brev_schedd: a user's request forwarded to a fake central
// manager and answered, the central manager's changes, removals, job bindings and full
// exchanges kept across a kill, and a job of a recurring reservation announced again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

#include "model/Job.h"
#include "model/Reservation.h"
#include "model/ReservationMessages.h"
#include "model/Step.h"
#include "schedd/SqDaemon.h"
#include "schedd/reservations/ScheddReservations.h"
#include "schedd/SqReservations.h"
#include "schedd/tests/SqRoadSupport.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/ManagerMessages.h"

using namespace sqtest;
using brev::wire::ReservationAnswer;

namespace {

const std::vector<std::pair<std::string, std::string>> kReservationLog = {
    {"SCHEDD_DEBUG", "D_ALWAYS D_JOB D_SECURITY D_RESERVATION"}, {"ACCT", "true"}};

struct Made {
    bool sent = false;
    int code = -99, number = -99;
    std::string host;
};

// The reservation command: a request (kind, step, bind flag) and the daemon's two records.
Made makeReservation(int port, int kind = 0, const std::string& step = "", int bind = 0) {
    Made m;
    BvMakeReservationParms& p = *new BvMakeReservationParms();
    p.get_ref("test");
    p.kind = kind;
    p.stepId = step;
    p.bind = bind;
    p.duration = 600;
    p.userName = "forged";  // the daemon fills who asks from the credential
    p.isAdministrator = 1;
    m.sent = sendFrom("127.0.0.1", port, 8, 123, [&](BvStream& s) {
        Element* e = &p;
        return s.route(e) != 0;
    }, [&](BvStream& s) {
        ReservationAnswer a;
        if (!a.decode(s)) return false;
        m.code = a.code;
        s.skiprecord();
        brev::wire::ReservationNumber n;
        if (!n.decode(s)) return false;
        m.number = n.number;
        m.host = n.host.str();
        return true;
    }, 60);
    p.rel_ref("test");
    return m;
}

// What the fake central manager was asked to make, and what it answers.
struct FakeReservationCm {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> asked;  // "number host user admin"
    int answer = 0;
    bool hold = false;   // keep the answer back until released
    bool drop = false;   // close the connection instead of answering

    void attach(brevtest::FakePeer& cm) {
        cm.on(123, [this](int, BvStream& s) {
            Element* e = nullptr;
            Element::route_decode(s, e);
            auto* p = dynamic_cast<BvMakeReservationParms*>(e);
            std::unique_lock<std::mutex> g(mu);
            if (p)
                asked.push_back(std::to_string(p->number) + " " + p->scheddHost.str() + " " + p->userName.str() + " " +
                                std::to_string(p->isAdministrator));
            disposeElement(e);
            cv.notify_all();
            if (drop) {
                shutdown(s.get_fd(), SHUT_RDWR);
                return;
            }
            cv.wait(g, [&] { return !hold; });
            s.encode();
            ReservationAnswer{answer}.encode(s);
            s.endofrecord(TRUE);
        });
    }
    size_t count() {
        std::lock_guard<std::mutex> g(mu);
        return asked.size();
    }
    bool waitAsked(size_t n, int seconds = 20) {
        std::unique_lock<std::mutex> g(mu);
        return cv.wait_for(g, std::chrono::seconds(seconds), [&] { return asked.size() >= n; });
    }
    void release() {
        std::lock_guard<std::mutex> g(mu);
        hold = false;
        cv.notify_all();
    }
};

Reservation* reservation(const std::string& id, int number, int kind = 0) {
    Reservation* r = new Reservation();
    r->get_ref("test");
    r->id = id.c_str();
    r->number = number;
    r->kind = kind;
    r->duration = 600;
    return r;
}

// 124 from `from`: the daemon's answer (-99 when none).
int change(const char* from, int port, Reservation* r) {
    ReservationAnswer a{-99};
    sendFrom(from, port, 3, 124, [&](BvStream& s) {
        Element* e = r;
        return s.route(e) != 0;
    }, [&](BvStream& s) { return a.decode(s) != 0; });
    return a.code;
}

int removeReservation(const char* from, int port, const std::string& id, int type, std::vector<int> occ = {}) {
    brev::wire::RemoveReservationRequest req;
    req.id = id.c_str();
    req.actualEndTime = 4242;
    req.type = type;
    req.occurrences = std::move(occ);
    ReservationAnswer a{-99};
    sendFrom(from, port, 3, 125, [&](BvStream& s) { return req.encode(s) != 0; },
             [&](BvStream& s) { return a.decode(s) != 0; });
    return a.code;
}

int jobBind(const char* from, int port, const std::string& step, const std::string& rid, int method) {
    brev::wire::JobBindRequest req;
    req.stepId = step.c_str();
    req.reservationId = rid.c_str();
    req.method = method;
    ReservationAnswer a{-99};
    sendFrom(from, port, 3, 126, [&](BvStream& s) { return req.encode(s) != 0; },
             [&](BvStream& s) { return a.decode(s) != 0; });
    return a.code;
}

// A full exchange (131) as the central manager: the daemon's reservations ("id/update count/
// canceled..." each) and whether its list ended with the marker and the record; then the
// central manager's list (`tail`, when given, is sent after it in place of the end marker;
// `beforeAnswer`, when given, runs between the two lists).
struct Exchange {
    bool ok = false, marker = false;
    std::vector<std::string> theirs;
};
std::string describe(Reservation* r) {
    std::string d = r->id.str() + "/" + std::to_string(r->updateCount);
    for (int c : r->canceled) d += "/" + std::to_string(c);
    return d;
}
Exchange exchange(int port, const std::vector<Reservation*>& ours, Element* tail = nullptr,
                  const std::function<void()>& beforeAnswer = nullptr) {
    Exchange x;
    x.ok = sendFrom(kCm, port, 3, 131, nullptr, [&](BvStream& s) {
        for (;;) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e) || !e) return false;
            if (auto* r = dynamic_cast<Reservation*>(e)) {
                x.theirs.push_back(describe(r));
                disposeElement(e);
                continue;
            }
            int v = 0;
            x.marker = e->type() == BV_INTEGER && e->to_int(v) && v == -1;
            disposeElement(e);
            break;
        }
        // Nothing follows the marker in the record.
        if (!s.skiprecord()) return false;
        if (beforeAnswer) beforeAnswer();
        s.encode();
        for (Reservation* r : ours) {
            Element* e = r;
            if (!s.route(e)) return false;
        }
        Element* end = tail ? tail : Element::allocate_int(-1);
        bool sent = s.route(end);
        end->deallocate();
        return sent && s.endofrecord(TRUE);
    });
    return x;
}

bool enableQueue(int port) {
    brev::wire::EnableQueueAnswer ack{0};
    return sendFrom(kCm, port, 3, 118, nullptr, [&](BvStream& s) { return ack.decode(s) != 0; }) && ack.ack == 1;
}

// Reservation accounting on or off (145, from the local master).
bool reservationAccounting(int port, int on) {
    int one = 0;
    return sendFrom("127.0.0.1", port, 9, 145, [&](BvStream& s) {
        Element* e = Element::allocate_int(on);
        int ok = s.route(e);
        e->deallocate();
        return ok != 0;
    }, [&](BvStream& s) { return s.route(one) != 0; }) && one == 1;
}

// The first step of every job the daemon gives the central manager (25): "id reservation
// method".
std::vector<std::string> boundSteps(int port) {
    std::vector<std::string> out;
    sendFrom(kCm, port, 3, 25, nullptr, [&](BvStream& s) {
        brev::wire::JobListAnswer list;
        if (!list.decode(s)) return false;
        for (Element* e : list.jobs) {
            if (Job* j = dynamic_cast<Job*>(e))
                if (Step* st = j->firstStep())
                    out.push_back(st->id().str() + " " + st->reservationId.str() + " " +
                                  std::to_string(st->bindingMethod));
            disposeElement(e);
        }
        return true;
    });
    enableQueue(port);
    return out;
}

}  // namespace

TEST(Reservations, MakeRequestGoesToTheCentralManagerWithTheProvenUserAndItsAnswerComesBack) {
    RoadSetup t(kReservationLog);
    FakeReservationCm fake;
    fake.attach(*t.cm);
    ASSERT_TRUE(t.run()) << t.logText();

    Made m = makeReservation(t.port);
    ASSERT_TRUE(m.sent) << t.logText();
    EXPECT_EQ(m.code, 0);
    EXPECT_EQ(m.number, 1);
    EXPECT_EQ(m.host, "localhost");
    ASSERT_EQ(fake.count(), 1u);
    // The number, this host and the user of the request's credential, whatever it wrote.
    EXPECT_EQ(fake.asked[0].substr(0, 17), "1 localhost root ");
    EXPECT_TRUE(t.logHas("CM made reservation localhost.1.r, rc=0"));

    // The central manager's own code reaches the requester; a refusal is not sent again.
    fake.answer = 5;
    m = makeReservation(t.port);
    EXPECT_EQ(m.code, 5);
    EXPECT_EQ(m.number, 2);
    usleep(300000);
    EXPECT_EQ(fake.count(), 2u);

    // A request that is no reservation request gets no answer and costs no number.
    EXPECT_FALSE(sendFrom("127.0.0.1", t.port, 8, 123, [](BvStream& s) {
        Element* e = Element::allocate_string("make me one");
        int ok = s.route(e);
        e->deallocate();
        return ok != 0;
    }, [](BvStream& s) {
        ReservationAnswer a;
        return a.decode(s) != 0;
    }, 5));
    EXPECT_TRUE(t.logHas("Cannot receive reservation request."));

    // While a request waits for the central manager, other requests are served.
    fake.hold = true;
    fake.answer = 0;
    Made waiting;
    std::thread client([&] { waiting = makeReservation(t.port); });
    ASSERT_TRUE(fake.waitAsked(3));
    std::string host;
    int n = 0;
    EXPECT_TRUE(getJobid(t.port, host, n));
    EXPECT_GT(n, 0);
    fake.release();
    client.join();
    EXPECT_EQ(waiting.code, 0);
    EXPECT_EQ(waiting.number, 3);

    // A central manager that takes the request but never answers: three sends, then -8 with
    // the number that was used up.
    fake.drop = true;
    m = makeReservation(t.port);
    EXPECT_EQ(m.code, -8);
    EXPECT_EQ(m.number, 4);
    EXPECT_EQ(fake.count(), 6u);
    EXPECT_TRUE(t.logHas("RES: Tried to send request to make reservation localhost.4.r to CM 3 times. Giving up."));
}

TEST(Reservations, WithoutAReservationQueueARequestGetsNoNumberAndNothingIsSent) {
    SqDaemon* d = SqDaemon::theSqDaemon ? SqDaemon::theSqDaemon : new SqDaemon(1);
    ASSERT_EQ(d->reservations().queue(), nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    FileDesc* client = new FileDesc(sv[0]);
    FileDesc* daemonEnd = new FileDesc(sv[1]);
    BvStream c(client, true);
    BvMakeReservationParms& p = *new BvMakeReservationParms();
    p.get_ref("test");
    c.encode();
    Element* e = &p;
    ASSERT_TRUE(c.route(e) && c.endofrecord(TRUE));
    {
        BvStream s(daemonEnd, true);
        d->reservations().makeReservationCommand(s);
    }
    c.decode();
    ReservationAnswer a{-99};
    brev::wire::ReservationNumber n;
    ASSERT_TRUE(a.decode(c));
    c.skiprecord();
    ASSERT_TRUE(n.decode(c));
    EXPECT_EQ(a.code, -9);
    EXPECT_EQ(n.number, -1);
    EXPECT_EQ(d->negotiatorQueue(), nullptr);
    p.rel_ref("test");
}

TEST(Reservations, CentralManagerChangesRemovalsBindingsAndExchangesSurviveAKill) {
    RoadSetup t(kReservationLog);
    FakeReservationCm fake;
    fake.attach(*t.cm);
    ASSERT_TRUE(t.run()) << t.logText();
    time_t now = time(nullptr);

    // An empty tree sends the end marker alone; the manager's list is applied up to an
    // element that is no reservation; a new number above the counter raises it, a lower one
    // does not lower it.
    Reservation* a = reservation("localhost.1.r", 1, 1);
    a->schedule.start = (int)now + 3600;
    a->schedule.interval = 3600;
    Reservation* b = reservation("localhost.50.r", 50);
    Reservation* c = reservation("localhost.10.r", 10);
    Reservation* late = reservation("localhost.60.r", 60);
    Exchange x = exchange(t.port, {a, b, c});
    ASSERT_TRUE(x.ok) << t.logText();
    EXPECT_TRUE(x.marker);
    EXPECT_TRUE(x.theirs.empty());
    EXPECT_TRUE(t.logHas("Sent 0 reservations to CM, received 3 reservations from CM."));
    x = exchange(t.port, {late}, Element::allocate_string("odd"));
    EXPECT_TRUE(t.logHas("Received unexpected data type (55:"));
    x = exchange(t.port, {});
    EXPECT_EQ(x.theirs, (std::vector<std::string>{"localhost.1.r/0", "localhost.10.r/0", "localhost.50.r/0",
                                                  "localhost.60.r/0"}));
    // The central manager's queue stays blocked until it lets it go.
    Made made;
    std::thread client([&] { made = makeReservation(t.port); });
    usleep(1500000);
    EXPECT_EQ(fake.count(), 0u);
    EXPECT_TRUE(enableQueue(t.port));
    client.join();
    EXPECT_EQ(made.code, 0);
    EXPECT_EQ(made.number, 61);

    // A change of a known reservation replaces it; a change of an occurrence of an unknown one
    // is dropped.
    // The first two of them on one connection, as the central manager's queue sends them.
    a->updateCount = 2;
    {
        FileDesc* f = new FileDesc(brevtest::connectFrom(kCm, t.port));
        f->setReadTimeout(30);
        BvStream s(f, true);
        auto one = [&](int number, const std::function<bool(BvStream&)>& body) {
            s.encode();
            s.setRouteWord(routeWord(3, 2, number));
            if (!s.routeHeader() || !body(s) || !s.endofrecord(TRUE)) return -99;
            s.decode();
            ReservationAnswer x{-99};
            if (!x.decode(s)) return -99;
            s.skiprecord();
            return x.code;
        };
        EXPECT_EQ(one(124, [&](BvStream& s) {
            Element* e = a;
            return s.route(e) != 0;
        }), 0);
        brev::wire::RemoveReservationRequest first;
        first.id = "localhost.1.r";
        first.type = 1;
        first.occurrences = {3};
        EXPECT_EQ(one(125, [&](BvStream& s) { return first.encode(s) != 0; }), 0);
    }
    Reservation* occ = reservation("localhost.99.r.3", 99, 1);
    occ->occurrence = 3;
    EXPECT_EQ(change(kCm, t.port, occ), 0);
    EXPECT_TRUE(t.logHas("failed to find reservation  localhost.99.r.3"));

    // Occurrences 3 and 5 of a reservation that has 3 canceled already add 5 alone.
    EXPECT_EQ(removeReservation(kCm, t.port, "localhost.1.r", 1, {3, 5}), 0);
    EXPECT_EQ(removeReservation(kCm, t.port, "localhost.77.r", 0), -1);

    // A recurring reservation removed while its occurrence 4 runs records 4 and goes; with
    // reservation accounting on it is in the reservation history, with it off it is not.
    Reservation* d = reservation("localhost.20.r", 20, 1);
    d->schedule.start = (int)now - 4 * 3600 - 60;
    d->schedule.interval = 3600;
    EXPECT_EQ(change(kCm, t.port, d), 0);
    EXPECT_TRUE(reservationAccounting(t.port, 0));
    EXPECT_EQ(removeReservation(kCm, t.port, "localhost.50.r", 0), 0);
    EXPECT_TRUE(reservationAccounting(t.port, 1));
    EXPECT_EQ(removeReservation(kCm, t.port, "localhost.20.r", 1), 0);
    std::string history = brevtest::TestCluster::readFile(t.spool + "/reservation_history");
    EXPECT_NE(history.find("Occurrence 4 of Reservation localhost.20.r"), std::string::npos) << history;
    EXPECT_EQ(history.find("localhost.50.r"), std::string::npos) << history;

    // JobBind: method 8 stays 8, any other becomes 4; an unknown step is still answered 0.
    int job1 = submitJob(t), job2 = submitJob(t);
    ASSERT_GT(job1, 0);
    ASSERT_GT(job2, 0);
    std::string s1 = "localhost." + std::to_string(job1) + ".0", s2 = "localhost." + std::to_string(job2) + ".0";
    EXPECT_EQ(jobBind(kCm, t.port, s1, "localhost.1.r", 8), 0);
    EXPECT_EQ(jobBind(kCm, t.port, s2, "localhost.10.r", 7), 0);
    EXPECT_EQ(jobBind(kCm, t.port, "localhost.999.0", "localhost.10.r", 8), 0);
    std::vector<std::string> bound = {s1 + " localhost.1.r 8", s2 + " localhost.10.r 4"};
    EXPECT_EQ(boundSteps(t.port), bound);

    // Only the central manager changes, removes and binds.
    Reservation* forged = reservation("localhost.1.r", 1, 1);
    EXPECT_EQ(change(kStranger, t.port, forged), -99);
    EXPECT_EQ(removeReservation(kStranger, t.port, "localhost.10.r", 0), -99);
    EXPECT_EQ(jobBind(kStranger, t.port, s1, "localhost.60.r", 4), -99);
    EXPECT_EQ(jobBind("127.0.0.1", t.port, s1, "localhost.60.r", 4), -99);

    std::vector<std::string> expected = {"localhost.1.r/2/3/5", "localhost.10.r/0", "localhost.60.r/0"};
    x = exchange(t.port, {});
    EXPECT_EQ(x.theirs, expected);
    EXPECT_TRUE(enableQueue(t.port));

    // After a kill all of it is there, and the counter goes on from where it was.
    ASSERT_GE(t.schedd().stop(9), 0);
    ASSERT_TRUE(t.run()) << t.logText();
    x = exchange(t.port, {});
    EXPECT_EQ(x.theirs, expected);
    EXPECT_TRUE(enableQueue(t.port));
    EXPECT_EQ(boundSteps(t.port), bound);
    made = makeReservation(t.port);
    EXPECT_EQ(made.number, 62);

    for (Reservation* r : {a, b, c, late, occ, d, forged}) r->rel_ref("test");
}

// A central manager slow to send its part of the exchange keeps nobody else waiting: a job is
// submitted while it has not answered, and what it sends then is stored.
TEST(Reservations, ASlowCentralManagerInTheExchangeDoesNotHoldUpSubmissions) {
    RoadSetup t(kReservationLog);
    FakeReservationCm fake;
    fake.attach(*t.cm);
    ASSERT_TRUE(t.run()) << t.logText();
    std::mutex mu;
    std::condition_variable cv;
    bool listRead = false, submitted = false, submittedFirst = false;
    Reservation* theirs = reservation("localhost.7.r", 7);
    Exchange x;
    std::thread cm([&] {
        x = exchange(t.port, {theirs}, nullptr, [&] {
            std::unique_lock<std::mutex> g(mu);
            listRead = true;
            cv.notify_all();
            // Answers once the job is in, or at the deadline when it is held up.
            cv.wait_for(g, std::chrono::seconds(20), [&] { return submitted; });
            submittedFirst = submitted;
        });
    });
    {
        std::unique_lock<std::mutex> g(mu);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return listRead; }));
    }
    int n = submitJob(t);
    {
        std::lock_guard<std::mutex> g(mu);
        submitted = true;
    }
    cv.notify_all();
    cm.join();
    EXPECT_GT(n, 0) << t.logText();
    EXPECT_TRUE(submittedFirst);
    ASSERT_TRUE(x.ok) << t.logText();
    EXPECT_TRUE(t.logHas("Sent 0 reservations to CM, received 1 reservations from CM."));
    EXPECT_TRUE(enableQueue(t.port));
    x = exchange(t.port, {});
    EXPECT_EQ(x.theirs, (std::vector<std::string>{"localhost.7.r/0"}));
    EXPECT_TRUE(enableQueue(t.port));
    theirs->rel_ref("test");
}

TEST(Reservations, RecurringJobIdentifierTakesTheNewOccurrence) {
    struct Case {
        const char* id;
        int oid;
        const char* expected;
    } cases[] = {
        {"h.1.r", 7, "h.1.r.7"},       {"h.1.r.3", 9, "h.1.r.9"}, {"abc", 2, "r.2"},
        {"rh.1.r.4", 5, "rh.1.r.5"},   {"r", 4, "r.4"},           {"", 1, "r.1"},
    };
    for (const Case& c : cases) EXPECT_STREQ(recurringReservationId(c.id, c.oid).c_str(), c.expected) << c.id;
}

TEST(Reservations, AJobOfARecurringReservationRunsAgainAndIsAnnouncedWithItsNextOccurrence) {
    RoadSetup t(kReservationLog);
    t.cm->on(171, [](int, BvStream& s) {
        Element* e = nullptr;
        Element::route_decode(s, e);
        disposeElement(e);
        int ending = 0;
        s.route(ending);
        s.encode();
        int oid = 7, ack = 1;
        s.route(oid);
        s.route(ack);
        s.endofrecord(TRUE);
    });
    ASSERT_TRUE(t.run()) << t.logText();
    Reservation* r = reservation("localhost.1.r", 1, 1);
    r->schedule.start = (int)time(nullptr) - 60;
    r->schedule.interval = 3600;
    ASSERT_EQ(change(kCm, t.port, r), 0);
    r->rel_ref("test");

    std::string host;
    int n = 0;
    ASSERT_TRUE(getJobid(t.port, host, n));
    Job* j = makeJob(n);
    j->firstStep()->reservationId = "localhost.1.r";
    j->firstStep()->recurring = 1;
    int a1 = 0, a2 = 0;
    ASSERT_TRUE(submit(t.port, j, "#!/bin/sh\n", a1, a2));
    j->rel_ref("test");
    ASSERT_EQ(a2, 1);
    std::string step = "localhost." + std::to_string(n) + ".0";
    const int dt = 1000;
    ASSERT_EQ(jobStart(t.port, step, dt), 1) << t.logText();
    for (int code : {2, 4, 11}) {
        report(kExec1, t.port, step, dt, code);
        report(kExec2, t.port, step, dt, code);
    }
    ASSERT_TRUE(t.cm->waitFor(171)) << t.logText();
    EXPECT_TRUE(t.logHas("stepsHaveTerminated: new_reservation_id = localhost.1.r.7."));
    // The job stays, Idle, bound to the new occurrence.
    std::vector<std::string> expected = {step + " localhost.1.r.7 0"};
    EXPECT_TRUE(brevtest::waitUntil([&] { return boundSteps(t.port) == expected; }, std::chrono::seconds(20)));
    EXPECT_FALSE(t.logHas("TERMINATE_JOB: Job localhost." + std::to_string(n) + " is terminating.", 1));
}

// A reservation made from a step with the bind flag binds the step's recurring job to it when
// the job's owner or an administrator asks; another user's request makes the reservation but
// leaves the job where it was.
TEST(Reservations, OnlyTheOwnerOrAnAdministratorBindsAJobToTheReservationMadeFromItsStep) {
    auto settings = kReservationLog;
    settings.push_back({"BREV_ADMIN", "daemon"});
    RoadSetup t(settings);
    FakeReservationCm fake;
    fake.attach(*t.cm);
    ASSERT_TRUE(t.run()) << t.logText();
    Reservation* r = reservation("localhost.1.r", 1, 1);
    r->schedule.start = (int)time(nullptr) + 3600;
    r->schedule.interval = 3600;
    ASSERT_EQ(change(kCm, t.port, r), 0);
    r->rel_ref("test");

    struct Case {
        const char* asker;
        bool binds;
        std::string step, expected;
    } cases[] = {{"nobody", true, "", ""}, {"daemon", true, "", ""}, {"bin", false, "", ""}};
    for (Case& c : cases) {
        std::string host;
        int n = 0;
        ASSERT_TRUE(getJobid(t.port, host, n));
        Job* j = makeJob(n, "nobody");
        j->firstStep()->reservationId = "localhost.1.r";
        j->firstStep()->recurring = 1;
        int a1 = 0, a2 = 0;
        ASSERT_TRUE(submit(t.port, j, "#!/bin/sh\n", a1, a2));
        j->rel_ref("test");
        ASSERT_EQ(a2, 1) << t.logText();
        c.step = "localhost." + std::to_string(n) + ".0";
        Made m;
        ASSERT_TRUE(brevtest::runAsUser(c.asker, [&] {
            m = makeReservation(t.port, BvMakeReservationParms::KIND_FROM_STEP, c.step, 1);
        })) << c.asker;
        ASSERT_TRUE(m.sent) << c.asker << "\n" << t.logText();
        ASSERT_EQ(m.code, 0) << c.asker;
        c.expected = c.step + " " + (c.binds ? "localhost." + std::to_string(m.number) + ".r" : "localhost.1.r");
    }
    std::vector<std::string> bound = boundSteps(t.port);
    for (const Case& c : cases)
        EXPECT_NE(std::find(bound.begin(), bound.end(), c.expected + " 0"), bound.end())
            << c.asker << ": " << c.expected << " not among\n" << ::testing::PrintToString(bound);
    EXPECT_TRUE(t.logHas("bin may not bind job localhost."));
}

TEST(Reservations, AReconfigurationDumpsEachReservationAsABlockFollowedByAnEmptyLine) {
    RoadSetup t(kReservationLog);
    const std::string tmp = t.cluster.dir() + "/tmp";
    mkdir(tmp.c_str(), 0700);
    t.env["TMPDIR"] = tmp;
    ASSERT_TRUE(t.run()) << t.logText();
    std::vector<Reservation*> rs = {reservation("localhost.1.r", 1), reservation("localhost.2.r", 2),
                                    reservation("localhost.3.r", 3)};
    ASSERT_TRUE(::exchange(t.port, rs).ok) << t.logText();
    ASSERT_TRUE(t.logHas("received 3 reservations from CM.")) << t.logText();
    kill(t.schedd().pid(), SIGHUP);
    ASSERT_TRUE(t.logHas("Configuration reread.")) << t.logText();
    std::string text = brevtest::TestCluster::readFile(tmp + "/SCHEDD.BvReservation");
    EXPECT_EQ(3, brevtest::countOf(text, "\n\n")) << text;
    EXPECT_EQ(text.size() - 2, text.rfind("\n\n")) << text;
    for (const char* id : {"localhost.1.r", "localhost.2.r", "localhost.3.r"})
        EXPECT_NE(std::string::npos, text.find(id)) << text;
    for (Reservation* r : rs) r->rel_ref("test");
}
