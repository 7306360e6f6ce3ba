#pragma once
// What the road tests of the scheduler daemon share: a recorder of the hierarchical messages
// the fake execution daemons get, the central manager's start order and the execution
// daemons' status reports.
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "daemon/HierarchicalCommunique.h"
#include "model/StepVars.h"
#include "schedd/tests/SqTestSupport.h"

namespace sqtest {

// Serves 103 on a fake execution daemon: each hierarchical message is decoded and acknowledged
// (1 when it decoded), then handed to `seen`.
void onHierarchical(brevtest::FakePeer& p, std::function<void(HierarchicalCommunique&)> seen);

// The start orders and job commands sent to the fake execution daemons. Declare it before
// the ScheddSetup whose peers it is attached to: an order that arrives while the test ends
// must still find it.
class HierOrders {
public:
    void attach(brevtest::FakePeer& p);
    int startCount();
    // "step id: dest1 dest2 ..." of each start order, in arrival order.
    std::vector<std::string> starts();
    int count(int command);
    bool hasCommand(int command) { return count(command) > 0; }
    // The first destination of each order of the command.
    std::vector<std::string> firstDestinations(int command);
    // Every destination named by the orders of the command, each once, in order.
    std::vector<std::string> allDestinations(int command);
    bool waitFor(int command, int times = 1, int seconds = 20);
    bool waitForStarts(int n, int seconds = 20);

private:
    std::mutex mu_;
    std::vector<std::string> starts_;
    std::vector<std::pair<int, std::string>> commands_;
    std::vector<std::pair<int, std::vector<std::string>>> destinations_;
};

struct RecordedOrders {
    HierOrders orders;
};

// A daemon whose fake execution daemons record the orders they get. The recorder is the
// first base: it is made before the fakes and outlives them, so that an order arriving while
// the test ends still finds it.
struct RoadSetup : RecordedOrders, ScheddSetup {
    explicit RoadSetup(const std::vector<std::pair<std::string, std::string>>& extra = {});
    // start() and started().
    bool run() { return start() && started(); }
};

// The central manager's start order for the step of job `stepId` on `machines` (kExec1 and
// kExec2 unless named), with the dispatch time and the owner's notification setting; the
// daemon's answer (-99 when none). `shape` may change the job the step is taken from.
int jobStart(int port, const std::string& stepId, int dispatchTime,
             int notification = StepVars::NOTIFY_NEVER,
             const std::vector<const char*>& machines = {kExec1, kExec2},
             const std::function<void(Job*)>& shape = nullptr);

// An execution daemon's status report (63) from `from`; the acknowledgement (99 is followed by
// the number of networks, 2).
int report(const char* from, int port, const std::string& stepId, int dispatchTime, int code,
           const std::vector<std::string>& messages = {});
// A report taken: 1, or 99 while the daemon has not yet read a number of networks (a report
// answered 99 just before may not have been read to its end yet).
inline bool accepted(int ack) { return ack == 1 || ack == 99; }

// Submits a job of one step whose owner is mailed as `notification` says and starts it on both
// machines with dispatch time `dt`, reporting it Running; the step id, or "" when that failed.
std::string runningStep(ScheddSetup& t, int dt, int notification = StepVars::NOTIFY_NEVER,
                        const std::function<void(Job*)>& shape = nullptr);
// A shape for runningStep: every step checkpointable, into checkpoint directory "/d" and file `name`.
std::function<void(Job*)> checkpointableInto(const char* name);


// A mail program that appends its arguments and the mail to a file.
struct CapturedMail {
    std::string out, program;
    explicit CapturedMail(const std::string& dir);
    std::string text();
    bool waitFor(const std::string& what);
};

}  // namespace sqtest
