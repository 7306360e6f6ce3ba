// Checkpoint orders through the real Brev_schedd: orders per second for N running steps, each
// taken from its acceptance (CkptOrder 94 from the requester) through the order to the step's
// first machine (a fake execution daemon that answers with the checkpoint's start, 93) to the
// start update the daemon has applied, stored and passed to the central manager (the fake
// central manager's 93 for the step). Beside it, in the same run and interleaved, a plain 94
// round trip: the same number of orders for a step the daemon does not have (the connection,
// the credential and the decode, nothing carried out).
//
//   bench_ckpt_orders [steps] [rounds]   (defaults 100 and 5)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchMedian.h"
#include "config/CmdParms.h"
#include "daemon/CkptTransactions.h"
#include "model/Job.h"
#include "model/StepVars.h"
#include "schedd/tests/SqRoadSupport.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/Munged.h"
#include "tests/support/Wait.h"
#include "wire/RequestCredential.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/Transactions.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

const int kOrder = transNumber(Trans::CkptOrder);
const int kUpdate = transNumber(Trans::CkptUpdate);

bool order(int port, const std::string& step) {
    CkptParms p(0);
    p.stepId() = string(step.c_str());
    p.ckptType = CkptParms::CKPT_AND_CONTINUE;
    return sqtest::sendFrom("127.0.0.1", port, 8, kOrder, [&](BvStream& s) {
        Element* e = &p;
        return s.route(e) != 0;
    });
}

bool update(int port, const std::string& step, int event) {
    CkptUpdateData u;
    u.stepId = string(step.c_str());
    u.event = event;
    u.startTime = 1700003000;
    return sqtest::sendFrom(sqtest::kExec1, port, BV_STARTD, kUpdate, [&](BvStream& s) {
        Element* e = &u;
        return s.route(e) != 0;
    });
}

void checkpointable(Job* j) {
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c)) {
        js->stepVars()->checkpoint = 1;
        js->stepVars()->flags |= StepVars::SV_SNAPWELL | 0x1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    brevtest::startTestCredentials();
    brev::setCredentialSocket(brevtest::testMungeSocket());
    int steps = argc > 1 ? std::atoi(argv[1]) : 100;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    std::atomic<int> starts{0}, ends{0};
    sqtest::RoadSetup t(std::vector<std::pair<std::string, std::string>>{{"BREV_ADMIN", "root"}});
    // The fake execution daemon starts each checkpoint it is ordered to make.
    t.exec1->on(kOrder, [&](int, BvStream& s) {
        CkptParms got;
        if (receiveCkptData(s, &got) != 0) return;
        update(t.port, got.stepId().str(), CkptUpdateData::EVENT_STARTED);
    });
    t.cm->on(kUpdate, [&](int, BvStream& s) {
        CkptUpdateData u;
        if (receiveCkptData(s, &u) != 0) return;
        (u.event == CkptUpdateData::EVENT_STARTED ? starts : ends)++;
    });
    if (!t.run()) {
        std::fprintf(stderr, "the scheduler daemon did not start\n%s", t.logText().c_str());
        return 1;
    }
    std::vector<std::string> ids;
    for (int i = 0; i < steps; i++) {
        std::string id = sqtest::runningStep(t, 1700003000 + i, StepVars::NOTIFY_NEVER, checkpointable);
        if (id.empty()) {
            std::fprintf(stderr, "step %d did not start\n%s", i, t.logText().c_str());
            return 1;
        }
        ids.push_back(id);
    }
    std::vector<double> base, figure;
    for (int r = 0; r < rounds; r++) {
        auto t0 = Clock::now();
        for (int i = 0; i < steps; i++) order(t.port, "localhost.99999." + std::to_string(i));
        base.push_back(steps / seconds(t0, Clock::now()));

        int before = starts.load();
        t0 = Clock::now();
        for (const std::string& id : ids) order(t.port, id);
        bool all = brevtest::waitUntil([&] { return starts.load() >= before + steps; }, std::chrono::seconds(120));
        double took = seconds(t0, Clock::now());
        if (!all) {
            std::fprintf(stderr, "round %d: %d of %d starts reached the central manager\n", r, starts.load() - before,
                         steps);
            return 1;
        }
        figure.push_back(steps / took);
        std::printf("round %d: baseline %.0f/s, orders %.0f/s\n", r, base.back(), figure.back());
        // Untimed: the checkpoints end, so that the next round's orders are taken.
        int endsBefore = ends.load();
        for (const std::string& id : ids) update(t.port, id, CkptUpdateData::EVENT_COMPLETED);
        brevtest::waitUntil([&] { return ends.load() >= endsBefore + steps; }, std::chrono::seconds(120));
    }
    auto mm = [](const std::vector<double>& v) {
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        return std::make_pair(s.front(), s.back());
    };
    std::printf("steps %d rounds %d\n", steps, rounds);
    std::printf("plain 94 round trip (unknown step): min %.0f median %.0f max %.0f per second\n", mm(base).first,
                median(base), mm(base).second);
    std::printf("orders accepted to stored start:    min %.0f median %.0f max %.0f per second (aim 200)\n",
                mm(figure).first, median(figure), mm(figure).second);
    return 0;
}
