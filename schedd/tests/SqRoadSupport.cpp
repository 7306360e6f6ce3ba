/*
 * Drives a scheduler daemon through the life of a step by playing its partners: the central
 * manager that orders a start and the execution daemons that receive orders and report states. The
 * fake execution daemons pass each hierarchical message to HierOrders, which copies what it needs
 * under one mutex, so tests can query it while messages still arrive. runningStep() ties the
 * pieces together: it submits a job, waits until the central manager hears of it, sends the start
 * order with jobStart() and then the status reports with report(), using one dispatch time
 * throughout.
 */
#include "schedd/tests/SqRoadSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "daemon/HierarchicalCommunique.h"
#include "model/HierarchicalData.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Status.h"
#include "model/Step.h"
#include "wire/BvStream.h"
#include "tests/support/Wait.h"
#include "tests/support/MailProgram.h"
#include "wire/StepMessages.h"

namespace sqtest {

// The acknowledgement is sent before `seen` runs, so the daemon may move on before a recorder has
// the message; tests should wait for a record instead of checking once. `seen` is also called when
// decoding failed, and the message lives only for that call, so copy whatever must be kept.
void onHierarchical(brevtest::FakePeer& p, std::function<void(HierarchicalCommunique&)> seen) {
    p.on(103, [seen](int, BvStream& s) {
        HierarchicalCommunique hc(BV_NO_DAEMON, BV_NO_DAEMON, 0);
        int ok = hc.route(s);
        s.encode();
        int ack = ok ? 1 : 0;
        s.route(ack);
        s.endofrecord(TRUE);
        seen(hc);
    });
}

void HierOrders::attach(brevtest::FakePeer& p) {
    onHierarchical(p, [this](HierarchicalCommunique& hc) {
        // Both fake daemons record into the same lists, so this lock also fixes one arrival order
        // across them.
        std::lock_guard<std::mutex> g(mu_);
        if (auto* o = dynamic_cast<JobStartOrder*>(hc.data())) {
            std::string line = o->stepId.str() + ":";
            for (const string& d : hc.destinations()) line += " " + d.str();
            starts_.push_back(line);
        } else if (auto* c = dynamic_cast<HierJobCmd*>(hc.data())) {
            // Each job command adds one entry here and one to destinations_, so the two lists stay
            // in step; a command without destinations is kept with an empty name.
            commands_.push_back({c->command, hc.destinations().empty() ? "" : hc.destinations()[0].str()});
            std::vector<std::string> names;
            for (const string& d : hc.destinations()) names.push_back(d.str());
            destinations_.push_back({c->command, names});
        }
    });
}

RoadSetup::RoadSetup(const std::vector<std::pair<std::string, std::string>>& extra) : ScheddSetup(extra) {
    // Attached while the daemon is not yet running, so no order can arrive unrecorded.
    orders.attach(*exec1);
    orders.attach(*exec2);
}

int HierOrders::startCount() {
    std::lock_guard<std::mutex> g(mu_);
    return (int)starts_.size();
}

std::vector<std::string> HierOrders::starts() {
    std::lock_guard<std::mutex> g(mu_);
    return starts_;
}

int HierOrders::count(int command) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (auto& c : commands_) n += c.first == command;
    return n;
}

std::vector<std::string> HierOrders::firstDestinations(int command) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (auto& c : commands_)
        if (c.first == command) out.push_back(c.second);
    return out;
}

std::vector<std::string> HierOrders::allDestinations(int command) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<std::string> out;
    for (auto& c : destinations_)
        if (c.first == command)
            for (const std::string& d : c.second)
                if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
    return out;
}

// Polls through count(), which takes and releases the lock each time, so the fakes can record
// between two looks.
bool HierOrders::waitFor(int command, int times, int seconds) {
    return brevtest::waitUntil([&] { return count(command) >= times; }, std::chrono::seconds(seconds));
}

bool HierOrders::waitForStarts(int n, int seconds) {
    return brevtest::waitUntil([&] { return startCount() >= n; }, std::chrono::seconds(seconds));
}

// The step id must look like localhost.12.0, with no dot in the host part: the number after the
// first dot is the job, the one after the last dot the step. std::stoi throws on an id of another
// shape.
int jobStart(int port, const std::string& stepId, int dispatchTime, int notification,
             const std::vector<const char*>& machines, const std::function<void(Job*)>& shape) {
    brev::wire::StepAnswer answer{-99};
    sendFrom(
        kCm, port, 3, 3,
        [&](BvStream& s) {
            // The central manager sends the step as it had it from the job, with its machines.
            int n = std::stoi(stepId.substr(stepId.find('.') + 1));
            // For localhost.12.0 this gives job 12 and step 0, so a job with one step is made;
            // step 2 would need a job with three.
            int number = std::stoi(stepId.substr(stepId.rfind('.') + 1));
            Job* j = makeJob(n, "nobody", number + 1);
            if (shape) shape(j);
            Step* st = nullptr;
            UiLink<JobStep>* c = nullptr;
            // Runs to the end of the list and so leaves st at the last step, which is the one the
            // id names.
            for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c)) st = dynamic_cast<Step*>(js);
            st->stepVars()->notification = notification;
            st->dispatchTime = dispatchTime;
            for (const char* m : machines)
                st->addMachine(dynamic_cast<BvMachine*>(Machine::get_machine(m)), new Status(Status::STATE_PENDING));
            brev::wire::JobStartRequest order;
            order.stepId = string(stepId);
            order.step = st;
            bool ok = order.encode(s);
            // The order points into the job, so the job is released only after encoding, whatever
            // the result.
            j->rel_ref("test");
            return ok;
        },
        [&](BvStream& s) { return answer.decode(s) != 0; });
    return answer.value;
}

int report(const char* from, int port, const std::string& stepId, int dispatchTime, int code,
           const std::vector<std::string>& messages) {
    using brev::wire::StatusReport;
    brev::wire::StepAnswer ack{-99};
    sendFrom(
        from, port, 4, 63,
        [&](BvStream& s) {
            Status st((Status::state_code)code);
            for (const std::string& m : messages) st.setMessage(string(m));
            StatusReport report;
            report.stepId = string(stepId);
            report.dispatchTime = dispatchTime;
            // The report borrows this local status, which must live until encode() has run.
            report.status = &st;
            // The second end of record closes the empty record the daemon skips.
            return report.encode(s) && s.endofrecord(TRUE);
        },
        [&](BvStream& s) {
            if (!ack.decode(s)) return false;
            // The daemon asks for the number of networks before it is done. It is sent on the same
            // connection and no further acknowledgement is read, so the caller gets askNetworks
            // back, which accepted() counts as taken.
            if (ack.value == StatusReport::askNetworks) {
                s.encode();
                brev::wire::NetworkCount count;
                count.networks = 2;
                return count.encode(s) && s.endofrecord(TRUE);
            }
            return true;
        });
    return ack.value;
}

std::string runningStep(ScheddSetup& t, int dt, int notification, const std::function<void(Job*)>& shape) {
    // Counted before submitting, so the wait below needs one more message than earlier jobs had
    // caused: with 3 already there it waits for 4.
    int arrivals = t.cm->count(7);
    int n = submitJob(t, 1, notification, shape);
    if (n < 0 || !t.cm->waitFor(7, arrivals + 1)) return "";
    std::string step = "localhost." + std::to_string(n) + ".0";
    // The same shape is applied to the submitted job and to the central manager's copy, so both
    // describe the same step.
    if (jobStart(t.port, step, dt, notification, {kExec1, kExec2}, shape) != 1) return "";
    // Both machines send the first code before either sends the second. The acknowledgements are
    // not checked; the wait for the step's state decides whether it worked.
    report(kExec1, t.port, step, dt, 2);
    report(kExec2, t.port, step, dt, 2);
    report(kExec1, t.port, step, dt, 4);
    report(kExec2, t.port, step, dt, 4);
    return t.waitStepState(step, "->Running(new)") ? step : "";
}

CapturedMail::CapturedMail(const std::string& dir) : out(dir + "/mail.out"), program(dir + "/mail.sh") {
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before it is made executable. The paths go into the script unquoted and must contain no
    // spaces.
    std::ofstream(program) << "#!/bin/sh\n"
                           << brevtest::oneMailAtATime(out) << "echo \"ARGS $*\" >> " << out << "\ncat >> " << out
                           << "\n";
    chmod(program.c_str(), 0755);
}

std::string CapturedMail::text() { return brevtest::TestCluster::readFile(out); }

bool CapturedMail::waitFor(const std::string& what) { return brevtest::TestCluster::waitForText(out, what); }

// The returned function keeps the pointer, not a copy of the text, so `name` must outlive it; a
// string literal does.
std::function<void(Job*)> checkpointableInto(const char* name) {
    return [name](Job* j) {
        UiLink<JobStep>* c = nullptr;
        for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c)) {
            js->stepVars()->checkpoint = 1;
            js->stepVars()->ckptDir = "/d";
            js->stepVars()->ckptFile = name;
        }
    };
}

}  // namespace sqtest
