// The fair-share part of step completion in the scheduler daemon: for each of N completed
// steps (default 10,000) its usage table is made, added to the daemon's global table (kept in
// a durable fair-share queue, as the daemon keeps it) and sent to a stand-in central manager
// as SendFairShareData on the daemon's queue to it; the figure is completions per second,
// from the first addition to the last answer taken. Beside it, measured in the same run: one
// thread writing and syncing a small file in the same directory (the disk's own rate) and the
// stand-in's round trips of an empty transaction on the same queue.
//
//   bench_schedd_fairshare [completions]
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "daemon/JobQueue.h"
#include "daemon/MachineQueue.h"
#include "model/DispatchUsage.h"
#include "model/FairShareHashtable.h"
#include "model/Job.h"
#include "model/Step.h"
#include "schedd/SqFairShare.h"
#include "tests/support/FakePeer.h"
#include "tests/support/Munged.h"
#include "tests/support/TempDir.h"
#include "wire/FairShareMessages.h"
#include "wire/RequestCredential.h"

namespace {
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A transaction with no fields, answered by the stand-in with one int.
class Ping : public SqOutbound {
public:
    Ping() : SqOutbound(Trans::SendFairShareData, BV_NEGOTIATOR) {}
    void do_command() override {
        stream->encode();
        string name("ping");
        int none = 0;
        if (!stream->route(name) || !stream->route(none) || !stream->endofrecord(TRUE)) {
            status = 0;
            return;
        }
        stream->decode();
        int v = 0;
        status = stream->route(v) ? 1 : 0;
        stream->skiprecord();
    }
};

void waitDrained() {
    while (SendFairShareDataOutboundTransaction::cur_total_transactions.load() > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}
}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 10000;
    if (n <= 0) n = 10000;
    brevtest::startTestCredentials();
    brev::setCredentialSocket(brevtest::testMungeSocket());
    brevtest::TempDir dir;

    brevtest::FakePeer cm("127.0.0.1");
    cm.on(153, [](int, BvStream& s) {
        brev::wire::FairShareDataRequest r;
        r.decode(s);
        s.encode();
        int a = 300;
        s.route(a);
        s.endofrecord(TRUE);
    });
    MachineQueue* q = new MachineQueue("127.0.0.1", cm.port(), BV_SOCK_STREAM);

    // The stand-in's round trips alone.
    int pings = n < 2000 ? n : 2000;
    Clock::time_point p0 = Clock::now();
    for (int i = 0; i < pings; i++) q->enQueue(new Ping(), nullptr);
    while (cm.count(153) < pings) std::this_thread::sleep_for(std::chrono::microseconds(200));
    double pingRate = pings / seconds(p0, Clock::now());

    // The disk's rate: one small file written and synced, again and again.
    std::string probe = dir.path() + "/probe";
    int fsyncs = n < 2000 ? n : 2000;
    Clock::time_point f0 = Clock::now();
    for (int i = 0; i < fsyncs; i++) {
        int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        (void)!::write(fd, "0123456789abcdef0123456789abcdef", 32);
        fsync(fd);
        ::close(fd);
    }
    double fsyncRate = fsyncs / seconds(f0, Clock::now());

    // The completions: 100 users in 10 groups.
    JobQueue* fsq = new JobQueue((dir.path() + "/fair_share_queue").c_str(), O_RDWR | O_CREAT, 0660,
                                 JobQueue::FAIR_SHARE_QUEUE);
    FairShareQueueStore store(&fsq);
    FairShareHashtable* global = new FairShareHashtable("globalScheddFairShareHashtable");
    SendFairShareDataOutboundTransaction::globalTable = global;
    global->setStore(&store);
    std::vector<Job*> jobs;
    for (int i = 0; i < n; i++) {
        Job* j = Job::createNew();
        j->get_ref("bench");
        j->owner = string::format("user%02d", i % 100);
        j->group = string::format("group%d", i % 10);
        j->number = i + 1;
        j->submitHost = "bench";
        Step* st = Step::createNew();
        j->addStep(st);
        auto* d = new DispatchUsage();
        d->jobUsage.usage.ru_utime_sec = i % 60;
        st->findMachineUsage(string("m1"))->addDispatchUsage(d);
        jobs.push_back(j);
    }
    int before = cm.count(153);
    Clock::time_point c0 = Clock::now();
    for (Job* j : jobs) {
        FairShareHashtable* t = j->firstStep()->getFairShareData("bench", 0);
        global->add(t, "SqDaemon::completeStep");
        q->enQueue(new SendFairShareDataOutboundTransaction(t, -1), nullptr);
    }
    waitDrained();
    double rate = n / seconds(c0, Clock::now());
    int sent = cm.count(153) - before;

    std::printf("fair-share completions: %d in the durable global table (%u records), %d transfers taken\n", n,
                global->size(), sent);
    std::printf("  completions per second:            %10.0f   (goal 5,000)\n", rate);
    std::printf("  baseline, write+fsync per second:   %10.0f   ratio %.2f\n", fsyncRate, rate / fsyncRate);
    std::printf("  baseline, queue round trips/second: %10.0f   ratio %.2f\n", pingRate, rate / pingRate);
    for (Job* j : jobs) j->rel_ref("bench");
    q->rel_ref("bench");
    return sent == n ? 0 : 1;
}
