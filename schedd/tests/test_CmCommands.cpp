// The central manager's job control without a daemon: each command on a step in a given
// state, its answer, the step's state after it, and what goes on to the central manager, the
// registered schedulers and the step's machines.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/HierarchicalCommunique.h"
#include "model/Status.h"
#include "schedd/RmEvents.h"
#include "schedd/SqTransactions.h"
#include "schedd/links/CmCommands.h"
#include "schedd/links/CmReports.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/records/ScheddServices.h"
#include "schedd/tests/SqStepFixture.h"
#include "tests/support/LogCapture.h"
#include "wire/BvStream.h"
#include "wire/CmJobMessages.h"
#include "wire/FileDesc.h"
#include "wire/Transactions.h"

namespace {

// The part over services that keep one step, with what it asked of them.
struct Commands {
    sqtest::StepOnMachines step;
    // Stays null: these tests run without a job queue, and storing a step goes through the
    // storeStep hook below.
    JobQueue* jobQueue = nullptr;
    ScheddServices services;
    std::vector<int> toCm;                 // report numbers queued to the central manager
    std::vector<int> events;               // the states of the registered schedulers' events
    std::vector<std::string> stored;       // the labels the step was stored under
    // Remains -1 as long as completeStep is not called, which the table test relies on for the
    // rows that end nothing.
    int completed = -1;                    // the state the step ended in
    std::unique_ptr<CmReports> reports;
    std::unique_ptr<CmCommands> commands;

    // The step gets one running machine, which the expected log lines show as 127.0.6.1.
    Commands(int state, int number) : step({Status::STATE_RUNNING}, number, "127.0.6.") {
        step.st->state((Step::state_code)state);
        // An old release: preempt and resume go to the machine directly.
        step.machines[0]->setLastKnownVersion(139);
        // Knows exactly one step. A match is handed out with a reference taken under the caller's
        // label; another id, such as localhost.999.0, gives null and sends the command down its
        // unknown-step path.
        services.findStep = [this](const string& id, const char* label) -> ScheddStep* {
            if (id != step.rec->stepId) return nullptr;
            step.rec->get_stepRef(label);
            return step.rec;
        };
        // Only the state changes, with no queue behind it, so the state read after a command is
        // the one the command asked for.
        services.requeueStep = [](ScheddStep* s, int n) { s->step->state((Step::state_code)n); };
        services.dequeueStep = [](ScheddStep*) {};
        services.enqueueStep = [](ScheddStep*) {};
        services.storeStep = [this](ScheddStep*, const char* label) {
            stored.push_back(label);
            return 0;
        };
        // Notes the final state and also sets it, so a completed step shows in both places.
        services.completeStep = [this](ScheddStep* s, int n) {
            completed = n;
            s->step->state((Step::state_code)n);
        };
        // Stands in for sending. The number is read first, because taking and dropping a reference
        // disposes of a transaction that nobody else holds, and tx must not be touched after that.
        auto queue = [this](OutboundTransAction* tx) {
            toCm.push_back(tx->number);
            tx->get_ref(nullptr);
            tx->rel_ref(nullptr);
            return 1;
        };
        // The same recorder serves the services here and the reports below, so toCm shows what is
        // queued by either way, in one order.
        services.queueToCm = queue;
        services.queueRmEvent = [this](RmEvent* e, const char*) {
            // Takes over the event and deletes it on return, which is why the state is copied out.
            // Events of other types are dropped without a record.
            std::unique_ptr<RmEvent> owned(e);
            if (auto* c = dynamic_cast<JobStateChangeRmEvent*>(e)) events.push_back(c->state);
        };
        // The reports must exist before the commands, which are given a reference to them. Members
        // are destroyed in reverse order, so the commands also go first.
        reports = std::make_unique<CmReports>(queue);
        commands = std::make_unique<CmCommands>(services, *reports, jobQueue);
    }

    // One request of the central manager served by the part: its answer (-99: none) and
    // what the command returned.
    int serve(int number, const std::function<bool(BvStream&)>& body, int* status) {
        // Both ends are in this one thread: the request is written completely, then the command
        // reads it from the other end, and last the answer is read. This works because the short
        // requests fit in the socket's buffer.
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -99;
        BvStream c(new FileDesc(sv[0]), true);
        c.encode();
        if (!body(c) || !c.endofrecord(TRUE)) return -99;
        {
            // The command's end lives only in this block. When a command gives no answer, closing
            // it lets the read below meet the end of the connection and yield -99 instead of
            // waiting for ever.
            BvStream s(new FileDesc(sv[1]), true);
            switch (number) {
            case 95: *status = commands->jobPreemptCommand(s); break;
            case 96: *status = commands->jobResumeCommand(s); break;
            case 4: *status = commands->jobFlagsCommand(s); break;
            case 5: *status = commands->jobPrioCommand(s); break;
            // Any number not listed above is served as Not Run; the table uses 65 for it.
            default: *status = commands->jobNotrunCommand(s); break;
            }
        }
        c.decode();
        int answer = -99;
        return c.route(answer) ? answer : -99;
    }
};

}  // namespace

TEST(CmCommands, EachCommandOnAStepInAGivenState) {
    // The port lookup is shared by the whole process, so it is saved here and put back at the end.
    // The checks in between are all EXPECTs, which do not leave the function early.
    auto portOf = HierarchicalCommunique::portOf;
    // No execution daemon to reach: a direct order is given up with its log line.
    HierarchicalCommunique::portOf = [](const string&, int) { return 0; };
    // The number of the job status report, expected in toCm where a command finds the step
    // unknown, completed or being removed.
    const int removed = transNumber(Trans::CMJobStatus);
    using Body = std::function<bool(BvStream&, const string& id)>;
    // The last field, 1, is what the idle row finds in adapter_preemptable, although the preempt
    // itself is not carried out.
    auto preempt = [](BvStream& s, const string& id) {
        return brev::wire::JobPreemptRequest{id, string("localhost.9.0"), 1}.encode(s) != 0;
    };
    auto resume = [](BvStream& s, const string& id) {
        string v(id);
        return s.route(v) != 0;
    };
    // Builds a request body for a given flag word. The times 111, 222 and 333 differ so that the
    // user hold row can tell which field each one lands in.
    auto flags = [](int f) {
        return Body([f](BvStream& s, const string& id) {
            return brev::wire::JobFlagsRequest{id, f, 111, 222, 333}.encode(s) != 0;
        });
    };
    auto prio = [](BvStream& s, const string& id) { return brev::wire::JobPrioRequest{id, -40}.encode(s) != 0; };
    auto notRun = [](BvStream& s, const string& id) {
        return brev::wire::JobNotRunRequest{id, string("Nothing fits.\n")}.encode(s) != 0;
    };
    // A resume request is the step id alone, so the same body is a cut-short request for the other
    // commands: the id arrives and the next field is missing. Not Run answers that with -1, the
    // others with nothing.
    auto idOnly = resume;
    struct Row {
        const char* what;
        int number;
        // State and flag word are put on the step before the request is served.
        int before;  // the step's state
        int beforeFlags;
        bool known;  // the request names the step (else an unknown one)
        Body body;
        int answer, status;
        int after;
        std::vector<int> toCm;
        std::vector<int> events;
        const char* line;  // a line of the log, "%s" the step id
        std::function<bool(SqStep*)> check;
    } rows[] = {
        {"preempt of a running step", 95, Step::RUNNING, 0, true, preempt, 1, 1, Step::PREEMPT_PENDING, {}, {},
         "PREEMPT_JOB: %s unable to queue order to 127.0.6.1.",
         [](SqStep* s) { return s->preemptingStepId == "localhost.9.0" && s->preemptStartTime > 0; }},
        {"preempt of an idle step", 95, Step::IDLE, 0, true, preempt, 1, 1, Step::IDLE, {}, {},
         "PREEMPT: Step %s not running.  Unable to preempt.", [](SqStep* s) { return s->adapter_preemptable == 1; }},
        {"preempt of an unknown step", 95, Step::RUNNING, 0, false, preempt, 1, 1, Step::RUNNING, {removed}, {},
         "PREEMPT: Cannot find step localhost.999.0. Sending Step::STATE_REMOVED to CM.", nullptr},
        {"preempt cut short", 95, Step::RUNNING, 0, true, idOnly, -99, 0, Step::RUNNING, {}, {},
         "PREEMPT: Step %s cannot receive preempting step id from CM.", nullptr},
        {"resume of a preempted step", 96, Step::PREEMPTED, 0, true, resume, 1, 1, Step::RESUME_PENDING, {}, {},
         "RESUME_JOB: %s unable to queue order to 127.0.6.1.", [](SqStep* s) { return s->preemptingStepId.empty(); }},
        {"resume of a held step", 96, Step::HOLD, 0, true, resume, 1, 1, Step::HOLD, {}, {},
         "RESUME: Step %s not running or preempted.  Unable to resume.", nullptr},
        {"resume of an unknown step", 96, Step::RUNNING, 0, false, resume, 1, 1, Step::RUNNING, {removed}, {},
         "RESUME: Cannot find step localhost.999.0.", nullptr},
        {"a user hold of an idle step", 4, Step::IDLE, 0, true, flags(0x10), 1, 1, Step::IDLE, {}, {Step::HOLD},
         "JOB_FLAGS: Step %s new flags 16.",
         [](SqStep* s) {
             // The hold shows in the flag word, the hold type and the times, while the state stays
             // Idle; only the event sent to the schedulers says Hold.
             return s->flags == 0x10 && s->holdType == 1 && s->userHoldTime == 111 && s->lastHoldTime == 222 &&
                    s->lastSystemHoldTime == 333;
         }},
        {"a system hold released", 4, Step::IDLE, 0x08, true, flags(0), 1, 1, Step::IDLE, {}, {Step::IDLE},
         "JOB_FLAGS: Step %s new flags 0.", [](SqStep* s) { return s->flags == 0 && s->holdType == 0; }},
        {"a hold of a running step", 4, Step::RUNNING, 0, true, flags(0x10), 1, 1, Step::RUNNING, {}, {},
         "JOB_FLAGS: Step %s new flags 16.", [](SqStep* s) { return s->flags == 0x10; }},
        {"flags of a completed step", 4, Step::COMPLETED, 0, true, flags(0x10), 1, 1, Step::COMPLETED, {removed}, {},
         "JOB_FLAGS: Step %s is REMOVED or COMPLETED.", [](SqStep* s) { return s->flags == 0; }},
        {"flags of an unknown step", 4, Step::IDLE, 0, false, flags(0x10), 1, 1, Step::IDLE, {removed}, {},
         "JOB_FLAGS: Cannot find step localhost.999.0. Sending REMOVED to CM.", nullptr},
        {"flags cut short", 4, Step::IDLE, 0, true, idOnly, -99, 0, Step::IDLE, {}, {},
         "JOB_FLAGS: Step %s cannot receive flags from CM.", [](SqStep* s) { return s->flags == 0; }},
        {"priority of an idle step", 5, Step::IDLE, 0, true, prio, 1, 1, Step::IDLE, {}, {},
         "PRIO: Step %s new priority -40.", [](SqStep* s) { return s->priority == -40; }},
        {"priority of a step being removed", 5, Step::REMOVE_PENDING, 0, true, prio, 1, 1, Step::REMOVE_PENDING,
         {removed}, {}, "PRIO: Step %s is REMOVED or COMPLETED.", [](SqStep* s) { return s->priority == 0; }},
        {"priority of an unknown step", 5, Step::IDLE, 0, false, prio, 1, 1, Step::IDLE, {removed}, {},
         "PRIO: Cannot find step localhost.999.0. Sending Step::STATE_REMOVED to CM.", nullptr},
        {"not run of an idle batch step", 65, Step::IDLE, 0, true, notRun, 1, 1, Step::NOT_RUN, {}, {},
         "NOT_RUN: Marking step %s \"not runnable\".", [](SqStep* s) { return s->completionCode == 1002; }},
        {"not run of an unknown step", 65, Step::IDLE, 0, false, notRun, 1, 1, Step::IDLE, {}, {},
         "NOT_RUN: Marking step localhost.999.0 \"not runnable\".", nullptr},
        {"not run cut short", 65, Step::IDLE, 0, true, idOnly, -1, 0, Step::IDLE, {}, {},
         "NOT_RUN: Cannot receive messages from CM.", [](SqStep* s) { return s->completionCode == 0; }},
    };
    // Each row gets a step number of its own, counted up from 600, so no two rows share a step id.
    int number = 600;
    for (const Row& r : rows) {
        // A fresh capture for each row, so a line found below was logged for this row and not by
        // an earlier one.
        brevtest::LogCapture log(D_ALWAYS | D_JOB);
        Commands c(r.before, number++);
        c.step.st->flags = r.beforeFlags;
        // The only flag word a row starts with, apart from 0, is the system hold 0x08, and hold
        // type 2 goes with it. The release row then expects both back at 0.
        c.step.st->holdType = r.beforeFlags ? 2 : 0;
        std::string id = c.step.rec->stepId.c_str();
        string named(r.known ? id.c_str() : "localhost.999.0");
        int status = -99;
        // The command runs inside this first check; all the checks after it look at what it left.
        EXPECT_EQ(r.answer, c.serve(r.number, [&](BvStream& s) { return r.body(s, named); }, &status)) << r.what;
        EXPECT_EQ(r.status, status) << r.what;
        EXPECT_EQ(r.after, c.step.st->state()) << r.what;
        EXPECT_EQ(r.toCm, c.toCm) << r.what;
        EXPECT_EQ(r.events, c.events) << r.what;
        std::string line = r.line;
        // Puts the real step id in place of the "%s". Lines for an unknown step name
        // localhost.999.0 outright and stay as they are.
        if (size_t at = line.find("%s"); at != std::string::npos) line.replace(at, 2, id);
        EXPECT_TRUE(log.has(line)) << r.what << "\n" << log.text();
        if (r.check) {
            EXPECT_TRUE(r.check(c.step.st)) << r.what;
        }
        // Not Run is the central manager's own word: the step is ended without a report of it.
        EXPECT_EQ(r.after == Step::NOT_RUN && r.before != Step::NOT_RUN ? Step::NOT_RUN : -1, c.completed) << r.what;
        // Only a preempt or resume that is taken stores the step through the hook, and exactly
        // once. A refused order such as preempt of an idle step stores nothing, and the flag,
        // priority and Not Run rows expect no call either.
        bool ordered = r.after == Step::PREEMPT_PENDING || r.after == Step::RESUME_PENDING;
        EXPECT_EQ(ordered ? 1u : 0u, c.stored.size()) << r.what;
        // An order that found no port must not stay counted as under way, so the count is back at
        // 0 even in the rows that sent one.
        EXPECT_EQ(0, c.step.rec->activeTransactionCount()) << r.what;
    }
    HierarchicalCommunique::portOf = portOf;
}
