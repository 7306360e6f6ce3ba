// Figures of the real Brev_schedd's reservations, each beside a baseline measured in the same
// run:
//  - a full exchange (SendAllReservations) of N reservations each way (the central manager's
//    N new ones stored, then N sent back and N known ones replaced), beside the same
//    reservations encoded and decoded in memory with the element routines alone and the
//    raw sync rate of the spool's file system;
//  - MakeReservation round trips through the daemon to a fake central manager, from 8
//    concurrent clients, beside GetJobid round trips (the same connection and credential
//    work, without the forwarding).
//
//   bench_schedd_reservations [reservations] [requests]   (defaults 10000 and 4000)
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "model/Reservation.h"
#include "model/ReservationMessages.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/Munged.h"
#include "wire/BvStream.h"
#include "wire/ManagerMessages.h"
#include "wire/RequestCredential.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::vector<Reservation*> makeReservations(int n, int from) {
    std::vector<Reservation*> v;
    for (int i = 0; i < n; i++) {
        Reservation* r = new Reservation();
        r->get_ref("bench");
        r->number = from + i;
        r->id = string::format("localhost.%d.r", r->number);
        r->owner = "alice";
        r->kind = 1;
        r->duration = 3600;
        r->schedule.start = 2000000000;
        r->schedule.interval = 86400;
        r->machines = {"node1", "node2", "node3", "node4"};
        v.push_back(r);
    }
    return v;
}

// One exchange as the central manager; the number of reservations the daemon sent.
int fullExchange(int port, const std::vector<Reservation*>& ours) {
    int theirs = -1;
    bool ok = sqtest::sendFrom(sqtest::kCm, port, 3, 131, nullptr, [&](BvStream& s) {
        int n = 0;
        for (;;) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e) || !e) return false;
            bool res = e->sub_type() == BV_TYPE_RESERVATION;
            disposeElement(e);
            if (!res) break;
            n++;
        }
        s.skiprecord();
        s.encode();
        for (Reservation* r : ours) {
            Element* e = r;
            if (!s.route(e)) return false;
        }
        Element* end = Element::allocate_int(-1);
        bool sent = s.route(end);
        end->deallocate();
        theirs = n;
        return sent && s.endofrecord(TRUE);
    }, 300);
    brev::wire::EnableQueueAnswer ack{0};
    sqtest::sendFrom(sqtest::kCm, port, 3, 118, nullptr, [&](BvStream& s) { return ack.decode(s) != 0; });
    return ok ? theirs : -1;
}

// The same reservations encoded and decoded in memory.
double memoryRoundTrip(const std::vector<Reservation*>& v) {
    auto t0 = Clock::now();
    datum d{nullptr, 0};
    BvStream out(&d, XDR_ENCODE);
    for (Reservation* r : v) {
        Element* e = r;
        out.route(e);
    }
    out.endofrecord(TRUE);
    std::vector<char> bytes = out.memoryBytes();
    datum in{bytes.data(), (int)bytes.size()};
    BvStream s(&in, XDR_DECODE);
    for (size_t i = 0; i < v.size(); i++) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) break;
        disposeElement(e);
    }
    return seconds(t0, Clock::now());
}

// Syncs a second of small writes in `dir` take.
double syncRate(const std::string& dir) {
    std::string p = dir + "/sync.probe";
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int n = 0;
    auto t0 = Clock::now();
    while (seconds(t0, Clock::now()) < 1.0) {
        if (write(fd, "x", 1) != 1) break;
        fdatasync(fd);
        n++;
    }
    double rate = n / seconds(t0, Clock::now());
    close(fd);
    unlink(p.c_str());
    return rate;
}

// Round trips a second of `fn` from `clients` threads, `total` in all.
double rate(int total, int clients, const std::function<bool()>& fn, int& failed) {
    std::atomic<int> left{total}, bad{0};
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; c++)
        ts.emplace_back([&] {
            while (left.fetch_sub(1) > 0)
                if (!fn()) bad++;
        });
    for (auto& t : ts) t.join();
    failed = bad.load();
    return total / seconds(t0, Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
    brevtest::startTestCredentials();
    brev::setCredentialSocket(brevtest::testMungeSocket());
    int count = argc > 1 ? atoi(argv[1]) : 10000;
    int requests = argc > 2 ? atoi(argv[2]) : 4000;

    sqtest::ScheddSetup t;
    t.cm->on(123, [](int, BvStream& s) {
        Element* e = nullptr;
        Element::route_decode(s, e);
        disposeElement(e);
        s.encode();
        brev::wire::ReservationAnswer{0}.encode(s);
        s.endofrecord(TRUE);
    });
    if (!t.start() || !t.started()) {
        std::fprintf(stderr, "the scheduler daemon did not start:\n%s\n", t.logText().c_str());
        return 1;
    }

    std::vector<Reservation*> fresh = makeReservations(count, 100);
    std::vector<Reservation*> known = makeReservations(count, 100);
    for (Reservation* r : known) r->updateCount = 1;
    double mem = memoryRoundTrip(fresh);
    double syncs = syncRate(t.spool);

    auto t0 = Clock::now();
    int sent1 = fullExchange(t.port, fresh);
    auto t1 = Clock::now();
    int sent2 = fullExchange(t.port, known);
    auto t2 = Clock::now();
    std::printf("SendAllReservations, %d reservations (%d sent back):\n", count, sent2);
    std::printf("  %d new from the central manager, stored:        %8.3f s\n", count, seconds(t0, t1));
    std::printf("  %d each way, the known ones replaced:           %8.3f s (aim: under 1 s)\n", count,
                seconds(t1, t2));
    std::printf("  baseline, the same encoded and decoded in memory: %8.3f s (ratio %.1f)\n", mem,
                mem > 0 ? seconds(t1, t2) / mem : 0.0);
    std::printf("  baseline, syncs of the spool's file system:       %8.0f a second\n", syncs);
    if (sent1 != 0 || sent2 != count) std::printf("  (unexpected: the daemon sent %d, then %d)\n", sent1, sent2);

    int failedMake = 0, failedIds = 0;
    double makes = rate(requests, 8, [&] {
        BvMakeReservationParms* p = new BvMakeReservationParms();
        p->get_ref("bench");
        p->duration = 600;
        int code = -99;
        bool ok = sqtest::sendFrom("127.0.0.1", t.port, 8, 123, [&](BvStream& s) {
            Element* e = p;
            return s.route(e) != 0;
        }, [&](BvStream& s) {
            brev::wire::ReservationAnswer a;
            if (!a.decode(s)) return false;
            code = a.code;
            s.skiprecord();
            brev::wire::ReservationNumber n;
            return n.decode(s) != 0;
        });
        p->rel_ref("bench");
        return ok && code == 0;
    }, failedMake);
    double ids = rate(requests, 8, [&] {
        std::string host;
        int n = 0;
        return sqtest::getJobid(t.port, host, n) && n > 0;
    }, failedIds);
    std::printf("MakeReservation through a fake central manager, 8 clients, %d requests:\n", requests);
    std::printf("  %8.0f round trips a second (aim: 1,000)%s\n", makes, failedMake ? " (some failed)" : "");
    std::printf("  baseline, GetJobid round trips:  %8.0f a second (ratio %.2f)\n", ids, ids > 0 ? makes / ids : 0.0);

    for (Reservation* r : fresh) r->rel_ref("bench");
    for (Reservation* r : known) r->rel_ref("bench");
    t.schedd().stop(15);
    return 0;
}
