// Checkpoint orders (94) of the checkpoint/restart product in the master's handler: 64 orders
// taken one after another, as the master's command driver runs them, while the checkpoint
// programs of the orders before them start on their own threads (the platform stand-in, run
// as "nobody"). The figure is the time from an order's arrival at the handler to the queueing
// of its start (93, event 1), median and worst of the 64 over several rounds. Baseline of the
// same run: one start of the same program (fork, exec, wait), the work each order sets off.
// Goal: every start within 10 ms.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/CkptOrders.h"
#include "config/CmdParms.h"
#include "master/MasterCkpt.h"
#include "daemon/CkptTransactions.h"
#include "model/Machine.h"
#include "wire/FileDesc.h"
#include "wire/BvStream.h"
#include "wire/Element.h"

namespace {
using Clock = std::chrono::steady_clock;
const int kOrders = getenv("BENCH_ORDERS") ? atoi(getenv("BENCH_ORDERS")) : 64;
constexpr int kRounds = 5;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
    double median = 0, worst = 0;
};

Figures summarize(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.empty() ? 0 : v[v.size() / 2], v.empty() ? 0 : v.back()};
}

// The handler's services: the start and end of every order noted with their time.
class BenchServices : public MasterCkptServices {
public:
    MasterUserProcessList& userProcesses() override { return list; }
    void queueToStartd(Machine*, OutboundTransAction* tx) override {
        auto* u = static_cast<CkptUpdateOutboundTransaction*>(tx)->update();
        {
            std::lock_guard<std::mutex> g(mu);
            if (u->event == CkptUpdateData::EVENT_STARTED) started[u->stepId.str()] = Clock::now();
            else ended++;
        }
        cv.notify_all();
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
    }
    std::string programDirectory() override { return BREV_BIN_DIR; }
    std::string logDirectory() override { return "/tmp"; }
    bool allowRootJobs() override { return false; }
    MasterUserProcessList list;
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, Clock::time_point> started;
    int ended = 0;
};

// One order from the execution daemon of `host`, as the driver hands it to the handler; the
// time it arrived in `at`.
void serveOrder(const std::string& step, const std::string& host, const std::string& dir, Clock::time_point& at) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    {
        BvStream out(new FileDesc(sv[0]), true);
        SnapwellCkptParms p;
        p.cmdType = 3;
        p.stepId() = string(step.c_str());
        p.requestingHost() = string(host.c_str());
        p.jobId = string("swjob.b");
        p.ckptFile = string(dir.c_str());
        p.owner = string("nobody");
        sealCkptParms(&p);
        out.encode();
        Element* e = &p;
        out.route(e);
        out.endofrecord(TRUE);
    }
    BvStream in(new FileDesc(sv[1]), true);
    auto* t = new MasterCkptOrderInboundTransaction(in, Machine::get_machine(host.c_str()));
    t->get_ref("bench");
    at = Clock::now();
    t->do_command();
    t->rel_ref("bench");
}

double programStart() {
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1);
        std::string path = std::string(BREV_BIN_DIR) + "/bv_swcr-checkpoint";
        execl(path.c_str(), "bv_swcr-checkpoint", "-v", (char*)nullptr);
        _exit(127);
    }
    int ws;
    waitpid(pid, &ws, 0);
    return ms(Clock::now() - t0);
}

}  // namespace

int main() {
    if (geteuid() != 0) {
        std::printf("bench_master_ckpt: the program runs as another user, which needs root; skipped\n");
        return 0;
    }
    const std::string host = "localhost";
    char tmpl[] = "/tmp/bench_master_ckpt.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    chmod(dir.c_str(), 0777);
    BenchServices services;
    MasterCkptOrderInboundTransaction::services = &services;
    std::vector<double> orders, baseline;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Clock::time_point> arrived(kOrders);
        std::vector<std::string> ids;
        for (int i = 0; i < kOrders; ++i) {
            ids.push_back("b" + std::to_string(round) + "." + std::to_string(i) + ".0");
            serveOrder(ids.back(), host, dir, arrived[i]);
        }
        std::unique_lock<std::mutex> g(services.mu);
        services.cv.wait_for(g, std::chrono::seconds(60), [&] { return services.ended >= (round + 1) * kOrders; });
        for (int i = 0; i < kOrders; ++i) {
            auto f = services.started.find(ids[i]);
            if (f != services.started.end()) orders.push_back(ms(f->second - arrived[i]));
        }
        g.unlock();
        for (int i = 0; i < 8; ++i) baseline.push_back(programStart());
    }
    std::filesystem::remove_all(dir);
    Figures o = summarize(orders), b = summarize(baseline);
    std::printf("bench_master_ckpt: %d rounds of %d orders, %zu starts queued, %d ends\n", kRounds, kOrders,
                orders.size(), services.ended);
    std::printf("  order -> start update queued: median %.3f ms, worst %.3f ms (goal: worst within 10 ms)\n",
                o.median, o.worst);
    std::printf("  baseline program start (fork, exec, wait): median %.3f ms, worst %.3f ms\n", b.median, b.worst);
    std::printf("  ratio (median): %.2f\n", b.median > 0 ? o.median / b.median : 0.0);
    MasterCkptOrderInboundTransaction::services = nullptr;
    return orders.size() == (size_t)kOrders * kRounds ? 0 : 1;
}
