// The execution daemon's status files of running steps, damaged while the daemon was down (a
// power loss or a full disk leaves a file empty or cut short; a hand may remove one): the
// restarted daemon takes each step back from the starter that still runs it, writes the
// step's file again, and the step runs once.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "daemon/StatusFile.h"
#include "model/Status.h"
#include "tests/support/FakePeer.h"
#include "tests/support/OneMachine.h"
#include "tests/support/ProcScan.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace brevtest;
namespace fs = std::filesystem;

namespace {

// A job of one step whose task notes each run and waits for the case to let it go: the case
// lets it go when it ends, also when a starter that no daemon took back still runs it.
struct WaitingJob {
    std::string runs, go;
    explicit WaitingJob(OneMachine& m) : runs(m.jobDir() + "/job1.runs"), go(m.jobDir() + "/go") {}
    ~WaitingJob() { letGo(); }
    void letGo() const { std::ofstream(go) << "go\n"; }
    // Submits it (with `extra` lines) and waits until it runs; "" then, else what went wrong.
    std::string start(OneMachine& m, const std::vector<std::string>& extra = {}) const {
        std::string out;
        std::string id = m.submit("echo run >> " + runs + "\nwhile [ ! -f " + go + " ]; do sleep 0.1; done\n", out, extra);
        if (id != "node1.1") return "submitted as \"" + id + "\": " + out;
        if (!TestCluster::waitForText(runs, "run", 60)) return "never ran: " + TestCluster::readFile(m.log("StartLog"));
        if (!TestCluster::waitForText(m.log("SchedLog"), "->Running")) return "never Running";
        return "";
    }
};

}  // namespace

TEST(DamagedStepFiles, AStepWhoseStatusFileLostItsRecordsIsTakenBackFromItsRunningStarter) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    struct Case {
        const char* what;
        std::function<void(const std::string&)> damage;
        const char* logged;  // what the restarted daemon says of the file
    };
    const Case cases[] = {
        {"made and never written", [](const std::string& p) { fs::resize_file(p, 0); },
         "does not name its running starter"},
        // The first records stay; the dispatch time and the starter's process id are lost.
        {"cut short in its first records", [](const std::string& p) { fs::resize_file(p, 40); },
         "does not name its running starter"},
        {"removed", [](const std::string& p) { fs::remove(p); }, "has no status file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OneMachine m;
        ASSERT_TRUE(m.start());
        const WaitingJob job(m);
        ASSERT_EQ(job.start(m), "");
        const std::string file = m.dir() + "/execute/job_status.node1.1.0";
        ASSERT_TRUE(m.restart("Brev_startd", SIGKILL, [&] { c.damage(file); }));
        ASSERT_TRUE(TestCluster::waitForText(m.log("StartLog"), "taken back from its starter", 60))
            << TestCluster::readFile(m.log("StartLog"));
        EXPECT_EQ(TestCluster::countOf(m.log("StartLog"), c.logged), 1) << TestCluster::readFile(m.log("StartLog"));
        // The file is whole again: a second crash finds the step's starter in it.
        ASSERT_TRUE(m.restart("Brev_startd", SIGKILL));
        ASSERT_TRUE(TestCluster::waitForCount(m.log("StartLog"), "taken back from its starter", 2, 60))
            << TestCluster::readFile(m.log("StartLog"));
        EXPECT_EQ(TestCluster::countOf(m.log("StartLog"), c.logged), 1);
        job.letGo();
        ASSERT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Completed", 60))
            << TestCluster::readFile(m.log("StartLog"));
        EXPECT_EQ(TestCluster::countOf(job.runs, "run"), 1);
        EXPECT_EQ(TestCluster::countOf(m.log("SchedLog"), "->Completed"), 1);
    }
}

namespace {

// Where the first record of `code` begins in a status file (its size when there is none): the
// records are the code, the length (both 32-bit, least significant byte first), the body and
// a check word.
std::uintmax_t offsetOfRecord(const std::string& path, uint32_t code) {
    const std::string all = TestCluster::readFile(path);
    auto word = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t((unsigned char)all[at + i]) << (8 * i);
        return v;
    };
    size_t pos = 0;
    while (pos + 12 <= all.size()) {
        if (word(pos) == code) return pos;
        pos += 12 + word(pos + 4);
    }
    return all.size();
}

// Dates the file from before the machine's last start, as a file is that a power loss cut.
void fromBeforeTheBoot(const std::string& path) {
    std::ifstream in("/proc/stat");
    long long boot = 0;
    for (std::string key; in >> key && boot == 0;)
        if (key == "btime") in >> boot;
        else in.ignore(1 << 20, '\n');
    ASSERT_GT(boot, 60);
    struct timespec times[2] = {{boot - 60, 0}, {boot - 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

pid_t starterOf(const OneMachine& m) {
    const std::string log = TestCluster::readFile(m.log("StartLog"));
    const std::string mark = "Starter process id = ";
    size_t at = log.rfind(mark);
    return at == std::string::npos ? -1 : (pid_t)std::stoi(log.substr(at + mark.size()));
}

}  // namespace

// A power loss cut the status file and took the step's starter as well: the step cannot be
// taken back, and it is reported to the scheduler daemon as vacated (it may have run), which
// requeues a step that may be restarted and ends one that may not. What the starter left
// running is ended first, so that the step never runs twice at once. (A file written since the
// machine's last start holds all its writers wrote: one without the start's records there is
// a start never acknowledged, which the daemon's unit tests cover.)
TEST(DamagedStepFiles, AStepWhoseStatusFileLostItsRecordsAndWhoseStarterIsGoneIsVacated) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    struct Case {
        const char* what;
        std::function<void(const std::string&)> damage;
        const char* restart;
        int runs;  // how often the step ran once it is done
        const char* logged = "lost its records";  // what the restarted daemon says of the step
    };
    const auto removed = [](const std::string& p) { fs::remove(p); };
    const char* noFile = "holds it as started here";
    // Another user makes a directory of the step's name in the execute directory (every user
    // may write there) in place of the step's own.
    const auto replaced = [](const std::string& p) {
        fs::remove(p);
        const std::string run = (fs::path(p).parent_path() / "node1.1.0").string();
        fs::remove_all(run);
        ASSERT_TRUE(runAsUser("nobody", [&] { fs::create_directory(run); }));
        ASSERT_TRUE(fs::is_directory(run));
    };
    const Case cases[] = {
        {"emptied", [](const std::string& p) { fs::resize_file(p, 0); }, "no", 1},
        // The first records stay; the dispatch time is lost.
        {"cut short in its first records", [](const std::string& p) { fs::resize_file(p, 40); }, "yes", 2},
        // The records of the start stay; the starter's process id and the running state are lost.
        {"cut before its starter's record",
         [](const std::string& p) { fs::resize_file(p, offsetOfRecord(p, StatusFile::STARTER_PID)); }, "no", 1},
        // Only the step's run directory, which its owner's identity made, is left of it here.
        {"removed", removed, "no", 1, noFile},
        {"removed, of a step that may be restarted", removed, "yes", 2, noFile},
        // Not the step's owner's: nothing is reported (runs 0), and nothing of the step is ended.
        {"removed, and its directory made again by another user", replaced, "yes", 0, "not to the step's owner"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OneMachine m;
        ASSERT_TRUE(m.start());
        const WaitingJob job(m);
        ASSERT_EQ(job.start(m, {std::string("restart = ") + c.restart}), "");
        const pid_t starter = starterOf(m);
        ASSERT_GT(starter, 1);
        const std::string file = m.dir() + "/execute/job_status.node1.1.0";
        ASSERT_TRUE(m.restart("Brev_startd", SIGKILL, [&] {
            c.damage(file);
            if (fs::exists(file)) fromBeforeTheBoot(file);
            kill(starter, SIGKILL);
            ASSERT_TRUE(waitUntil([&] { return processEnded(starter); }, std::chrono::seconds(30)));
        }));
        ASSERT_TRUE(TestCluster::waitForText(m.log("StartLog"), c.logged, 60))
            << TestCluster::readFile(m.log("StartLog"));
        if (c.runs == 0) {
            EXPECT_EQ(TestCluster::countOf(m.log("StartLog"), "is killed"), 0) << TestCluster::readFile(m.log("StartLog"));
            EXPECT_EQ(TestCluster::countOf(m.log("SchedLog"), "->Vacate Pending"), 0);
            continue;
        }
        // The task the dead starter left behind does not run on beside what follows.
        EXPECT_TRUE(TestCluster::waitForText(m.log("StartLog"), "which is gone, is killed", 60))
            << TestCluster::readFile(m.log("StartLog"));
        ASSERT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Vacate Pending", 60))
            << TestCluster::readFile(m.log("SchedLog"));
        if (c.runs > 1) {
            ASSERT_TRUE(TestCluster::waitForCount(job.runs, "run", c.runs, 60)) << TestCluster::readFile(m.log("SchedLog"));
            job.letGo();
            ASSERT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Completed", 60))
                << TestCluster::readFile(m.log("StartLog"));
        } else {
            ASSERT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Removed", 60))
                << TestCluster::readFile(m.log("SchedLog"));
        }
        EXPECT_EQ(TestCluster::countOf(job.runs, "run"), c.runs);
        // Its files went once the scheduler daemon had the report.
        EXPECT_TRUE(waitUntil([&] { return !fs::exists(file) && !fs::exists(m.dir() + "/execute/terminated/job_status.node1.1.0"); },
                              std::chrono::seconds(30)));
    }
}

// Another execution daemon on the machine (of another cluster) runs a step of the same id,
// and its starter is gone too: what that step left running is not this daemon's to end.
TEST(DamagedStepFiles, WhatAStepOfTheSameIdOfAnotherExecutionDaemonLeftRunningIsNotEnded) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine other;
    ASSERT_TRUE(other.start());
    const std::string pidFile = other.jobDir() + "/task.pid", go = other.jobDir() + "/go";
    std::string out;
    ASSERT_EQ(other.submit("echo $$ > " + pidFile + "\nwhile [ ! -f " + go + " ]; do sleep 0.1; done\n", out), "node1.1")
        << out;
    ASSERT_TRUE(TestCluster::waitForText(pidFile, "\n", 60)) << TestCluster::readFile(other.log("StartLog"));
    const pid_t task = (pid_t)std::stoi(TestCluster::readFile(pidFile));
    // That daemon and its step's starter end; the task runs on, as one the daemon would end
    // at its own return.
    const pid_t otherStarter = starterOf(other);
    ASSERT_GT(otherStarter, 1);
    kill(other.pid("Brev_startd"), SIGKILL);
    kill(otherStarter, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return processEnded(otherStarter); }, std::chrono::seconds(30)));

    OneMachine m;
    ASSERT_TRUE(m.start());
    const WaitingJob job(m);
    ASSERT_EQ(job.start(m, {"restart = no"}), "");
    const pid_t starter = starterOf(m);
    ASSERT_GT(starter, 1);
    const std::string file = m.dir() + "/execute/job_status.node1.1.0";
    ASSERT_TRUE(m.restart("Brev_startd", SIGKILL, [&] {
        fs::resize_file(file, 0);
        fromBeforeTheBoot(file);
        kill(starter, SIGKILL);
        ASSERT_TRUE(waitUntil([&] { return processEnded(starter); }, std::chrono::seconds(30)));
    }));
    ASSERT_TRUE(TestCluster::waitForText(m.log("StartLog"), "which is gone, is killed", 60))
        << TestCluster::readFile(m.log("StartLog"));
    EXPECT_EQ(TestCluster::countOf(m.log("StartLog"), "process " + std::to_string(task) + ","), 0)
        << TestCluster::readFile(m.log("StartLog"));
    EXPECT_FALSE(processEnded(task));
    std::ofstream(go) << "go\n";
    EXPECT_TRUE(waitUntil([&] { return processEnded(task); }, std::chrono::seconds(30)));
}

// The scheduler daemon is down too when the execution daemon returns to a step whose status
// file was removed: the step cannot be confirmed and is not reported, but what its dead
// starter left running is ended. The scheduler daemon, once back, asks the machine for the
// step, hears that it has none, and puts the step back: it runs again, never twice at once.
TEST(DamagedStepFiles, AStepWhoseStatusFileWasRemovedWhileItsSchedulerDaemonWasDownRunsAgainOnceThatDaemonIsBack) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    const WaitingJob job(m);
    ASSERT_EQ(job.start(m, {"restart = yes"}), "");
    const pid_t starter = starterOf(m);
    ASSERT_GT(starter, 1);
    ASSERT_TRUE(m.restart("Brev_schedd", SIGKILL, [&] {
        ASSERT_TRUE(m.restart("Brev_startd", SIGKILL, [&] {
            fs::remove(m.dir() + "/execute/job_status.node1.1.0");
            kill(starter, SIGKILL);
            ASSERT_TRUE(waitUntil([&] { return processEnded(starter); }, std::chrono::seconds(30)));
        }));
        ASSERT_TRUE(TestCluster::waitForText(m.log("StartLog"), "did not say whether it holds the step", 60))
            << TestCluster::readFile(m.log("StartLog"));
        EXPECT_TRUE(TestCluster::waitForText(m.log("StartLog"), "which is gone, is killed", 60))
            << TestCluster::readFile(m.log("StartLog"));
    }));
    ASSERT_TRUE(TestCluster::waitForCount(job.runs, "run", 2, 60)) << TestCluster::readFile(m.log("SchedLog"));
    job.letGo();
    ASSERT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Completed", 60)) << TestCluster::readFile(m.log("StartLog"));
    EXPECT_EQ(TestCluster::countOf(m.log("SchedLog"), "->Completed"), 1);
    EXPECT_EQ(TestCluster::countOf(job.runs, "run"), 2);
}

namespace {

// A status file a local user plants in the execute directory (every user may write there),
// with the records of a running step: `plant` makes it at `path`.
struct Planted {
    const char* what;
    std::function<bool(const std::string& path)> plant;
};

bool writeRunningStep(const std::string& path) {
    StatusFile f(path.c_str());
    int running = Status::STATE_RUNNING, when = 1;
    string host("node1");
    return f.save(StatusFile::SCHEDD_HOST, &host) == 0 && f.save(StatusFile::DISPATCH_TIME, &when) == 0 &&
           f.save(Status::STATUS_RECORD_STATE, &running) == 0;
}

std::vector<Planted> plantings() {
    return {
        {"by a local user", [](const std::string& p) {
             bool ok = false;
             return runAsUser(OneMachine::jobUser(), [&] { ok = writeRunningStep(p); }) && ok;
         }},
        {"by the daemon's user, open to every user's writes",
         [](const std::string& p) { return writeRunningStep(p) && chmod(p.c_str(), 0666) == 0; }},
    };
}

}  // namespace

// A status file the daemon did not make (or that others may write) is no step of this machine:
// the restarted daemon neither takes a step from it nor reports one, and the file goes.
TEST(DamagedStepFiles, AStatusFileTheDaemonCannotBelieveIsNotRecoveredAtTheStart) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    for (const Planted& p : plantings()) {
        SCOPED_TRACE(p.what);
        OneMachine m;
        ASSERT_TRUE(m.start());
        const std::string file = m.dir() + "/execute/job_status.node1.7.0";
        ASSERT_TRUE(m.restart("Brev_startd", SIGKILL, [&] { ASSERT_TRUE(p.plant(file)); }));
        ASSERT_TRUE(TestCluster::waitForText(m.log("StartLog"), "is not trusted", 60))
            << TestCluster::readFile(m.log("StartLog"));
        // The daemon is past its start-up scan once it takes a job, which runs as ever.
        std::string out;
        ASSERT_EQ(m.submit("echo done\n", out), "node1.1") << out;
        ASSERT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Completed", 60))
            << TestCluster::readFile(m.log("StartLog"));
        EXPECT_EQ(TestCluster::countOf(m.log("StartLog"), "Step node1.7.0"), 0) << TestCluster::readFile(m.log("StartLog"));
        EXPECT_EQ(TestCluster::countOf(m.log("SchedLog"), "node1.7.0"), 0) << TestCluster::readFile(m.log("SchedLog"));
        EXPECT_FALSE(fs::exists(file));
    }
}

// A status file planted under the name of a step not yet started here would have every start
// order of that step refused as a repeat: it goes, and the step runs.
TEST(DamagedStepFiles, AStatusFileTheDaemonCannotBelieveDoesNotStopItsStepsStart) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    for (const Planted& p : plantings()) {
        SCOPED_TRACE(p.what);
        OneMachine m;
        ASSERT_TRUE(m.start());
        ASSERT_TRUE(p.plant(m.dir() + "/execute/job_status.node1.1.0"));
        std::string out;
        ASSERT_EQ(m.submit("echo run >> " + m.jobDir() + "/job1.runs\n", out), "node1.1") << out;
        ASSERT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Completed", 60))
            << TestCluster::readFile(m.log("StartLog"));
        EXPECT_EQ(TestCluster::countOf(m.jobDir() + "/job1.runs", "run"), 1);
        EXPECT_EQ(TestCluster::countOf(m.log("StartLog"), "is not trusted"), 1) << TestCluster::readFile(m.log("StartLog"));
    }
}
