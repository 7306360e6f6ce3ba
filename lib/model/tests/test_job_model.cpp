// The step and status header code: the per-machine status table apart from the step states,
// the terminal test, the step lock that history records skip, the reference traces, the status
// file write-through and the usage sums.
#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <string>

#include "core/Log.h"
#include "core/Printer.h"
#include "model/Job.h"
#include "model/ProcId.h"
#include "wire/BvStream.h"

namespace {

// Sends the process-wide log output into memory for as long as the object lives. The destructor
// sets a null printer and mask 0x1 instead of the values found at the start, so captures must not
// be nested.
struct LogCapture {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f;
    Printer* p;
    explicit LogCapture(uint64_t mask) {
        f = open_memstream(&buf, &len);
        p = new Printer(new PrinterToFile(f, "test log", 0, 1));
        dprintf_set_printer(p);
        dprintf_set_mask(mask);
    }
    std::string text() {
        // buf and len are only up to date after a flush or close of the memory stream, so reading
        // them without this could miss the latest lines.
        fflush(f);
        return std::string(buf, len);
    }
    ~LogCapture() {
        // The order matters: the printer is detached before it is deleted, deleted while its
        // stream is still open, and buf is freed only after fclose, because the stream may still
        // write to it until then.
        dprintf_set_printer(nullptr);
        dprintf_set_mask(0x1);
        delete p;
        fclose(f);
        free(buf);
    }
};

TEST(StatusCodes, OneTableOfNamesAndTheTerminalTest) {
    // The terminal test does not follow from the names: IDLE and unknown codes such as -1 and 21
    // count as terminated, CANCELED and PREEMPTED do not. Callers that branch on it depend on
    // these answers.
    struct Row {
        int code;
        const char* name;
        bool terminated;
    } rows[] = {
        {0, "IDLE", true},          {1, "PENDING", false},    {2, "READY", false},
        {3, "SOME_RUNNING", false}, {4, "RUNNING", false},    {5, "SUSPENDED", false},
        {6, "COMPLETE_PENDING", true}, {8, "REMOVE_PENDING", false}, {9, "VACATE_PENDING", true},
        {10, "CANCELED", false},    {11, "COMPLETED", true},
        {12, "REJECTED", true},     {13, "REMOVED", true},    {14, "VACATED", true},
        {15, "BACK_TO_IDLE", true}, {16, "TERMINATED", true}, {17, "NONE", true},
        {18, "PREEMPTED", false},   {19, "PREEMPT_PENDING", false}, {20, "RESUME_PENDING", false},
        {21, "UNKNOWN", true},      {-1, "UNKNOWN", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_STREQ(Status::stateName(r.code), r.name);
        EXPECT_EQ(Status::isTerminated(r.code), r.terminated);
    }
    // The step states are their own numbering: 15 is shown as Idle, 8 is Completed.
    EXPECT_STREQ(Step::stateName(Step::IDLE_AGAIN), "Idle");
    EXPECT_STREQ(Step::stateName(Step::COMPLETED), "Completed");
    EXPECT_STREQ(Step::stateName(Step::RESUME_PENDING), "Resume Pending");
    EXPECT_STREQ(Step::stateName(23), "Unknown");
    Status s(Status::STATE_RUNNING);
    EXPECT_TRUE(s.isPreemptable());
    // Setting a state moves the old one to prevState(), here RUNNING, and preemption is possible
    // in RUNNING but not in SUSPENDED.
    s.state(Status::STATE_SUSPENDED);
    EXPECT_FALSE(s.isPreemptable());
    EXPECT_EQ(s.prevState(), Status::STATE_RUNNING);
}

// Kept at namespace scope because the replacement functions below capture nothing. Records are
// keyed by number alone, so two Status objects see the same ones.
std::map<int, int> g_records;
bool g_failWrites = false;

TEST(StatusFileRecords, StateAndStartTimeAreWrittenThroughAndAWriteErrorAnswers2) {
    // The hooks are static and shared by every Status, so they are put back at the end. The checks
    // in between are EXPECTs, which carry on after a failure; a failing ASSERT would return early
    // and leave the replacements in place.
    auto savedSave = Status::saveRecord;
    auto savedRestore = Status::restoreRecord;
    Status::saveRecord = [](StatusFile*, int rec, const int* v) {
        if (g_failWrites) return 2;
        g_records[rec] = *v;
        return 0;
    };
    Status::restoreRecord = [](StatusFile*, int rec, int* v) {
        auto it = g_records.find(rec);
        if (it == g_records.end()) return 4;
        *v = it->second;
        return 0;
    };
    auto* file = reinterpret_cast<StatusFile*>(&g_records);  // only passed through
    Status s;
    EXPECT_EQ(s.state(Status::STATE_READY), 0);  // no file attached: nothing written
    EXPECT_TRUE(g_records.empty());
    s.statusFile(file);
    EXPECT_EQ(s.state(Status::STATE_RUNNING), 0);
    EXPECT_EQ(s.startTime(1234), 0);
    EXPECT_EQ(g_records[Status::STATUS_RECORD_STATE], Status::STATE_RUNNING);
    // A second Status on the same file has only the records to go by, so RUNNING and 1234 prove
    // that both were written.
    Status back;
    back.statusFile(file);
    EXPECT_EQ(back.restoreStatus(), 0);
    EXPECT_EQ(back.state(), Status::STATE_RUNNING);
    EXPECT_EQ(back.startTime(), 1234);
    g_failWrites = true;
    // The hook's 2 comes back through state(). Only the returned code is checked here, not the
    // state held in memory afterwards.
    EXPECT_EQ(s.state(Status::STATE_COMPLETED), 2);
    g_failWrites = false;
    Status::saveRecord = savedSave;
    Status::restoreRecord = savedRestore;
}

TEST(StatusUpdate, AReportLandsInTheStoredStatusAndItsOwnDispatchRecord) {
    Status stored(Status::STATE_PENDING);
    stored.startTime(0);
    auto* mine = new DispatchUsage();
    stored.dispatchUsage(mine);
    MachineUsage mu(string("node1"));
    // From here the stored status and the usage record point to one DispatchUsage. The update must
    // therefore copy the reported figures into it; swapping the pointer would leave mu with the
    // old record.
    mu.addDispatchUsage(mine);  // the step's usage record shares it
    Status report(Status::STATE_RUNNING);
    report.startTime(1700);
    report.setMessage(string("running"), Status::MSG_INFO);
    auto* theirs = new DispatchUsage();
    theirs->jobUsage.usage.ru_utime_sec = 5;
    report.dispatchUsage(theirs);
    Status::update(&stored, &report);
    EXPECT_EQ(stored.state(), Status::STATE_RUNNING);
    // The update counts as a state change: the earlier PENDING is kept as the previous state.
    EXPECT_EQ(stored.prevState(), Status::STATE_PENDING);
    EXPECT_EQ(stored.startTime(), 1700);
    EXPECT_EQ(stored.messageText(), "running");
    EXPECT_EQ(stored.dispatchUsage(), mine);
    EXPECT_EQ(mu.lastDispatch()->jobUsage.usage.ru_utime_sec, 5);
    stored.addVacateEvent();
    ASSERT_EQ(mine->events.size(), 1u);
    EXPECT_EQ(mine->events[0]->name, "vacate");
}

TEST(StepLock, HistoryRecordsTakeNoLockAndANullStepIsLogged) {
    LogCapture log(0x21);
    Step step;
    datum buf{nullptr, 0};
    BvStream history(&buf, XDR_ENCODE);
    history.setRouteWord(0x27000000u);
    history.recordLocks = false;
    int before = step.stepLock().value();
    step.contextLock(&history);
    step.contextLock(&history);  // would block if it took the lock
    EXPECT_EQ(step.stepLock().value(), before);
    // The unlock has to skip history streams too. Releasing a lock that was never taken would
    // shift its value and upset the comparisons below.
    step.contextUnLock(&history);
    // A null stream is not a history stream, so the lock is really taken and has to be released
    // again.
    step.contextLock(nullptr);
    EXPECT_NE(step.stepLock().value(), before);
    step.contextUnLock(nullptr);
    EXPECT_EQ(step.stepLock().value(), before);
    // The static form accepts a null step: it logs the attempt with the given name and line, and
    // returns.
    Step::contextLock(nullptr, nullptr, "test", 7);
    EXPECT_NE(log.text().find("test: Attempt to lock null Step exclusive at line 7"), std::string::npos)
        << log.text();
}

TEST(StepReferences, LastReleaseNamesTheDestroyedStepAndNullLabels) {
    LogCapture log(0x200000000ULL);
    Job job;
    job.submitHost = "h";
    job.number = 3;
    Step* s = new Step();
    s->job(&job);
    s->number(1);
    // The traces name the step as host, job number and step number, here h.3.1, and print a null
    // label as NULL.
    s->get_ref(nullptr);
    // rel_ref() answers the count that is left. At 0 the step is destroyed, so s must not be used
    // after this; the checks read the captured log only.
    EXPECT_EQ(s->rel_ref(nullptr), 0);
    std::string t = log.text();
    EXPECT_NE(t.find("+REF(STEP): h.3.1: count incremented to 1, label NULL."), std::string::npos) << t;
    EXPECT_NE(t.find("-REF(STEP): h.3.1: count decremented to 0, label NULL."), std::string::npos) << t;
}

TEST(JobReferences, TraceNamesTheJobWithItsAddress) {
    LogCapture log(0x200000000ULL);
    Job* j = new Job();
    j->submitHost = "sub";
    j->number = 9;
    j->get_ref("holder");
    char expect[128];
    // The expected line is built while the job still exists, because the release below destroys
    // it.
    snprintf(expect, sizeof expect, "+REF(JOB): sub.9(%p): count incremented to 1, label holder.", (void*)j);
    EXPECT_EQ(j->rel_ref("holder"), 0);
    EXPECT_NE(log.text().find(expect), std::string::npos) << log.text();
}

TEST(Usage, UpdateRusageCarriesMicrosecondsAndRefusesInvalidData) {
    rusage64 total;
    total.ru_utime_sec = 1;
    total.ru_utime_usec = 900000;
    total.ru_maxrss = 50;
    rusage64 add;
    add.ru_utime_usec = 200000;
    add.ru_maxrss = 40;
    add.ru_minflt = 3;
    // Times are added with a carry: 1.9 s + 0.2 s gives 2 s and 100000 us. ru_maxrss is a peak, so
    // the larger of 50 and 40 stays, while faults are summed, 0 + 3.
    EXPECT_EQ(update_rusage(total, add), 0);
    EXPECT_EQ(total.ru_utime_sec, 2);
    EXPECT_EQ(total.ru_utime_usec, 100000);
    EXPECT_EQ(total.ru_maxrss, 50);
    EXPECT_EQ(total.ru_minflt, 3);
    rusage64 bad;
    // One million is the first microsecond value out of range. The refusal leaves total as it was,
    // so the data must be checked before anything is added.
    bad.ru_stime_usec = 1000000;
    rusage64 kept = total;
    EXPECT_EQ(update_rusage(total, bad), -4);
    EXPECT_EQ(total, kept);
    bad = rusage64();
    bad.ru_nswap = -1;
    EXPECT_EQ(update_rusage(total, bad), -4);
}

TEST(TaskVarsCopy, CopiesArgumentsAndValuesAndSetsTheExecutables) {
    TaskVars a;
    a.executable(string("/bin/run"));
    a.execArgs = "-x";
    a.taskExecutable(string("/bin/task"));
    a.taskExecArgs = "-y";
    // 2 to the power of 33 does not fit into 32 bits, so a copy through a narrower type would
    // show.
    a.execSize = 1LL << 33;
    a.spoolIndex = 2;
    TaskVars b(a);
    EXPECT_EQ(b.executable(), "/bin/run");
    EXPECT_EQ(b.executableDir(), "/bin");
    EXPECT_EQ(b.taskExecutable(), "/bin/task");
    EXPECT_EQ(b.execArgs, "-x");
    EXPECT_EQ(b.taskExecArgs, "-y");
    EXPECT_EQ(b.execSize, 1LL << 33);
    EXPECT_EQ(b.spoolIndex, 2);
    // The reference count belongs to the object and is not copied; a new copy starts at 0.
    EXPECT_EQ(b.display_ref(), 0);
}

}  // namespace

namespace {
// A status handed to a step with no machine is released, not left to nobody (the sanitizer
// build's leak check sees the difference).
TEST(StepMachines, AStatusGivenWithoutAMachineIsReleased) {
    Step step;
    // The step takes over the status even when the answer is nullptr, so the caller must not
    // delete it as well.
    EXPECT_EQ(step.addMachine(nullptr, new Status(Status::STATE_PENDING)), nullptr);
    EXPECT_EQ(step.machineCount(), 0);
}
}  // namespace

TEST(ProcIds, JobAndStepIdentifiersParseWithTheirHostOrNotAtAll) {
    // A step of -1 means the word names a job only. "12.0" is job 12, step 0, because its first
    // part is a number; "node1.0" would be job 0 and is refused. 1234567890 is refused although a
    // 32-bit int could hold it.
    const struct {
        const char* word;
        bool parsed;
        const char* host;
        int job, step;
    } rows[] = {
        {"node1.example.com.12.3", true, "node1.example.com", 12, 3},
        {"node1.12", true, "node1", 12, -1},
        {"12.0", true, "", 12, 0},
        {"12", true, "", 12, -1},
        {"node1.0", false, "", 0, 0},       // job numbers start at 1
        {".12", false, "", 0, 0},           // no host before the dot
        {"node1.12.x", false, "", 0, 0},
        {"node1.1234567890", false, "", 0, 0},  // does not fit
        {"", false, "", 0, 0},
    };
    for (const auto& r : rows) {
        std::optional<ProcId> p = brev::ConvertToProcId(r.word);
        ASSERT_EQ(r.parsed, p.has_value()) << r.word;
        if (!p) continue;
        EXPECT_EQ(r.host, p->host.str()) << r.word;
        EXPECT_EQ(r.job, p->cluster) << r.word;
        EXPECT_EQ(r.step, p->proc) << r.word;
    }
    EXPECT_EQ("node1.12.3", brev::ConvertToProcId("node1.12.3")->stepId().str());
    EXPECT_EQ("node1.12", brev::ConvertToProcId("node1.12.3")->jobId().str());
}
