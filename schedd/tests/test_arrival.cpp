// Job arrival at the real Brev_schedd: what it refuses and how the submitter learns why, and
// a job whose files never came that does not outlive a crash.
#include <gtest/gtest.h>

#include "tests/support/Wait.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/NetFile.h"
#include "schedd/tests/SqRoadSupport.h"
#include "schedd/tests/SqTestSupport.h"
#include "wire/ManagerMessages.h"
#include "wire/StepMessages.h"
#include "tests/support/FakePeer.h"
#include "tests/support/Skip.h"

using namespace sqtest;

namespace {

bool exists(const std::string& p) {
    struct stat sb;
    return stat(p.c_str(), &sb) == 0;
}

std::string spoolName(const std::string& spool, int n, const char* suffix) {
    char buf[64];
    snprintf(buf, sizeof buf, "/job%06d%s", n, suffix);
    return spool + buf;
}

// The log written since `from` (a size of the log taken before).
bool logHasSince(ScheddSetup& t, size_t from, const std::string& text, int seconds = 20) {
    return brevtest::waitUntil(
        [&] {
            std::string log = t.logText();
            return log.size() > from && log.find(text, from) != std::string::npos;
        },
        std::chrono::seconds(seconds));
}

// The size of the file the daemon is receiving for job `n`'s executable, from the daemon's
// descriptors (one to a file of that name, or to a file of the spool without a name); -1 when
// it has none open.
long long executableBeingReceived(pid_t pid, const std::string& spool, int n) {
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(fds.c_str()), closedir);
    if (!d) return -1;
    long long size = -1;
    while (dirent* e = readdir(d.get())) {
        std::string fd = fds + "/" + e->d_name;
        char buf[4096];
        ssize_t len = readlink(fd.c_str(), buf, sizeof buf - 1);
        if (len <= 0) continue;
        std::string target(buf, static_cast<size_t>(len));
        if (target != spoolName(spool, n, ".ickpt.0") && target.rfind(spool + "/#", 0) != 0) continue;
        struct stat st;
        if (stat(fd.c_str(), &st) == 0) size = std::max<long long>(size, st.st_size);
    }
    return size;
}

}  // namespace

// A job the daemon cannot take is answered 1, then 2 with the reason after its files; it
// leaves nothing behind and never reaches the central manager.
TEST(Arrival, AJobTheDaemonCannotTakeIsRefusedWithItsReason) {
    struct Case {
        const char* what;
        std::function<void(Step*)> change;
        const char* reason;  // empty: accepted
    } cases[] = {
        {"parallel step", [](Step* st) { st->stepType = Step::STEP_PARALLEL; }, ""},
        {"PVM step", [](Step* st) { st->stepType = Step::STEP_PVM; }, "is a PVM step"},
        {"address with a blank", [](Step* st) { st->stepVars()->notifyUser = "hc user@example.com"; },
         "The notification address \"hc user@example.com\""},
        {"two addresses", [](Step* st) { st->stepVars()->notifyUser = "a@example.com,b@example.com"; },
         "is not one user name or mail address"},
        {"one address", [](Step* st) { st->stepVars()->notifyUser = " user@example.com "; }, ""},
    };
    ScheddSetup t;
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.started()) << t.logText();
    for (const Case& c : cases) {
        std::string host;
        int n = 0;
        ASSERT_TRUE(getJobid(t.port, host, n));
        Job* j = makeJob(n);
        c.change(j->firstStep());
        int announced = t.cm->count(7);
        int a1 = 0, a2 = 0;
        std::string reason;
        EXPECT_TRUE(submit(t.port, j, "#!/bin/sh\n", a1, a2, &reason)) << c.what;
        j->rel_ref("test");
        EXPECT_EQ(a1, 1) << c.what;
        if (!*c.reason) {
            EXPECT_EQ(a2, 1) << c.what;
            EXPECT_TRUE(t.cm->waitFor(7, announced + 1)) << c.what;
            continue;
        }
        EXPECT_EQ(a2, 2) << c.what;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
        EXPECT_FALSE(exists(spoolName(t.spool, n, ".ickpt.0"))) << c.what;
        EXPECT_FALSE(exists(spoolName(t.spool, n, ".jcf"))) << c.what;
        EXPECT_TRUE(t.logHas("JOB_ARRIVED: " + reason)) << c.what;
        EXPECT_EQ(t.cm->count(7), announced) << c.what;
    }
}

// A job runs as the owner it names: a plain user may send only jobs of its own, root (as an
// administrator) anyone's. The refused job leaves nothing behind.
TEST(Arrival, AJobNamingAnotherOwnerThanItsSenderIsRefused) {
    if (geteuid() != 0) BREV_SKIP_UNLESS_CI("needs root to send as another user");
    struct Case {
        const char* sender;  // "" : root, the test itself
        const char* owner;
        bool taken;
    } cases[] = {
        {"nobody", "daemon", false},
        {"nobody", "bin", false},
        {"nobody", "nobody", true},
        {"", "daemon", true},
    };
    ScheddSetup t;
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.started()) << t.logText();
    for (const Case& c : cases) {
        const std::string what = std::string(*c.sender ? c.sender : "root") + " sending a job of " + c.owner;
        int n = 0, a1 = -1, a2 = -1;
        std::string reason;
        auto send = [&] {
            std::string host;
            if (!getJobid(t.port, host, n)) return;
            Job* j = makeJob(n, c.owner);
            EXPECT_TRUE(submit(t.port, j, "#!/bin/sh\n", a1, a2, &reason)) << what;
            j->rel_ref("test");
        };
        if (*c.sender) ASSERT_TRUE(brevtest::runAsUser(c.sender, send)) << what;
        else send();
        ASSERT_GT(n, 0) << what;
        EXPECT_EQ(a1, 1) << what;
        if (c.taken) {
            EXPECT_EQ(a2, 1) << what << ": " << reason;
            continue;
        }
        EXPECT_EQ(a2, 2) << what;
        const std::string expected = "Job localhost." + std::to_string(n) + " names the owner " + c.owner +
                                     ", but it was sent by the user " + c.sender + "; it was not accepted.";
        EXPECT_EQ(reason, expected) << what;
        EXPECT_FALSE(exists(spoolName(t.spool, n, ".ickpt.0"))) << what;
        EXPECT_FALSE(exists(spoolName(t.spool, n, ".jcf"))) << what;
    }
}

// A job that is already in the queue is refused as a duplicate, with the duplicate's message,
// and the queued job keeps its files.
TEST(Arrival, AJobAlreadyInTheQueueIsRefusedAsADuplicate) {
    ScheddSetup t;
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.started()) << t.logText();
    int n = submitJob(t);
    ASSERT_GT(n, 0) << t.logText();
    Job* j = makeJob(n);
    int a1 = -1, a2 = -1;
    EXPECT_TRUE(submit(t.port, j, "#!/bin/sh\necho other\n", a1, a2));
    j->rel_ref("test");
    EXPECT_EQ(a1, 0);
    EXPECT_TRUE(t.logHas("insertJob: ATTENTION Job localhost." + std::to_string(n) + " is a duplicate.")) << t.logText();
    EXPECT_TRUE(t.logHas("JOB_ARRIVED: InsertJob failed for Job localhost." + std::to_string(n)));
    EXPECT_EQ(brevtest::TestCluster::readFile(spoolName(t.spool, n, ".ickpt.0")), "#!/bin/sh\n");
}

// An executable on its way is in the spool under no name: a reader of the spool never sees
// it cut short. When its sender goes away in the middle, nothing of it stays, and the next
// job is taken.
TEST(Arrival, AnExecutableOnItsWayHasNoNameInTheSpool) {
    ScheddSetup t;
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.started()) << t.logText();
    std::string host;
    int n = 0;
    ASSERT_TRUE(getJobid(t.port, host, n));
    Job* j = makeJob(n);
    int a1 = -1;
    long long received = -1;
    bool named = false;
    sendJobArrival(t.port, j, [&](BvStream& s) {
        brev::wire::JobArrivalAnswer answer;
        if (!answer.decode(s)) return false;
        a1 = answer.code;
        // A megabyte announced, a quarter of it sent (the stream passes on full buffers).
        s.encode();
        unsigned long long size = 1 << 20;
        if (!s.route(size)) return false;
        std::vector<char> block(NetFile::blockSize, 'x');
        for (int i = 0; i < 4; i++) {
            datum d = {block.data(), static_cast<int>(block.size())};
            if (!s.route(d)) return false;
        }
        brevtest::waitUntil([&] {
            received = executableBeingReceived(t.schedd().pid(), t.spool, n);
            return received >= static_cast<long long>(NetFile::blockSize);
        });
        named = exists(spoolName(t.spool, n, ".ickpt.0"));
        return true;  // the connection ends here, the file cut short
    });
    j->rel_ref("test");
    ASSERT_EQ(a1, 1) << t.logText();
    EXPECT_GE(received, static_cast<long long>(NetFile::blockSize)) << t.logText();
    EXPECT_FALSE(named);
    EXPECT_TRUE(t.logHas("RECEIVE_EXECUTABLES: Error receiving file " + spoolName(t.spool, n, ".ickpt.0")))
        << t.logText();
    EXPECT_FALSE(exists(spoolName(t.spool, n, ".ickpt.0")));
    EXPECT_FALSE(exists(spoolName(t.spool, n, ".jcf")));
    EXPECT_TRUE(brevtest::waitUntil([&] { return executableBeingReceived(t.schedd().pid(), t.spool, n) < 0; }));
    int next = submitJob(t);
    ASSERT_GT(next, 0) << t.logText();
    EXPECT_EQ(brevtest::TestCluster::readFile(spoolName(t.spool, next, ".ickpt.0")), "#!/bin/sh\n");
}

// The daemon is killed after it answered the job but before the job's files came: the
// submitter was never told the job was accepted, so after the restart the job is not in the
// queue and leaves no spool file; a job accepted before it is recovered.
TEST(Arrival, AJobWhoseFilesNeverCameIsNotRecoveredAfterACrash) {
    ScheddSetup t;
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.started()) << t.logText();
    int accepted = submitJob(t);
    ASSERT_GT(accepted, 0) << t.logText();
    std::string host;
    int n = 0;
    ASSERT_TRUE(getJobid(t.port, host, n));
    Job* j = makeJob(n);
    int a1 = -1;
    sendJobArrival(t.port, j, [&](BvStream& s) {
        if (!s.route(a1)) return false;
        // The job is stored; its files never leave.
        kill(t.schedd().pid(), SIGKILL);
        t.schedd().waitExit(20);
        return true;
    });
    j->rel_ref("test");
    ASSERT_EQ(a1, 1) << t.logText();
    // Where the file system makes no file without a name, an executable is received under its
    // own name: one cut short by the kill stays behind.
    {
        std::ofstream cut(spoolName(t.spool, n, ".ickpt.0"));
        cut << "#!/bin/sh\nec";
    }
    size_t before = t.logText().size();
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(logHasSince(t, before, "1 jobs recovered from the job queue.")) << t.logText().substr(before);
    EXPECT_TRUE(logHasSince(t, before, "Job localhost." + std::to_string(n) + " did not arrive completely"));
    EXPECT_TRUE(logHasSince(t, before, "doScanQueueJob: Step localhost." + std::to_string(accepted) + ".0 is marked Idle."));
    EXPECT_TRUE(exists(spoolName(t.spool, accepted, ".ickpt.0")));
    EXPECT_FALSE(exists(spoolName(t.spool, n, ".ickpt.0")));
    // A second restart finds the same queue: the unfinished job is gone for good.
    kill(t.schedd().pid(), SIGKILL);
    t.schedd().waitExit(20);
    before = t.logText().size();
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(logHasSince(t, before, "1 jobs recovered from the job queue.")) << t.logText().substr(before);
    EXPECT_FALSE(t.logText().substr(before).find("did not arrive completely") != std::string::npos);
}

// Submitters are sending jobs when the daemon is killed, right after it acknowledged some of
// them, and the files a machine crash could lose are lost. Every acknowledged job is in the
// queue after the restart with its executable and its job command file in the spool, and a
// starter of a machine it is started on gets the executable's bytes.
TEST(Arrival, EveryJobAcknowledgedBeforeACrashComesBackWithItsFiles) {
    RoadSetup t;
    ASSERT_TRUE(t.run()) << t.logText();
    auto bytesOf = [](int n) { return "#!/bin/sh\necho job " + std::to_string(n) + "\n"; };
    std::mutex mu;
    std::set<int> acked;
    std::atomic<bool> stop{false};
    std::vector<std::thread> submitters;
    for (int w = 0; w < 8; w++)
        submitters.emplace_back([&] {
            while (!stop) {
                std::string host;
                int n = 0, a1 = -1, a2 = -1;
                if (!getJobid(t.port, host, n) || n <= 0) return;
                Job* j = makeJob(n);
                bool sent = submit(t.port, j, bytesOf(n), a1, a2);
                j->rel_ref("test");
                if (!sent || a1 != 1 || a2 != 1) return;
                std::lock_guard<std::mutex> g(mu);
                acked.insert(n);
            }
        });
    // The kill comes as soon as 40 jobs were acknowledged, while the others are on their way.
    bool enough = brevtest::waitUntil([&] {
        std::lock_guard<std::mutex> g(mu);
        return acked.size() >= 40;
    }, std::chrono::seconds(60));
    kill(t.schedd().pid(), SIGKILL);
    t.schedd().waitExit(20);
    stop = true;
    for (auto& th : submitters) th.join();
    ASSERT_TRUE(enough) << t.logText();
    // A kill of the daemon leaves what it wrote in the page cache; a crash of the machine
    // can lose every block that was not synced. The acknowledged jobs' files are taken away
    // as such a crash would leave them unsynced (the few jobs here are far from a checkpoint
    // of the job queue): what the daemon synced before its acknowledgements must bring them
    // back.
    {
        std::lock_guard<std::mutex> g(mu);
        for (int n : acked)
            for (const char* kind : {".ickpt.0", ".jcf"}) unlink(spoolName(t.spool, n, kind).c_str());
    }

    size_t before = t.logText().size();
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(logHasSince(t, before, "jobs recovered from the job queue.")) << t.logText().substr(before);
    // Recovery comes before the listener: the start orders wait for it.
    ASSERT_TRUE(t.listening()) << t.logText().substr(before);
    std::set<int> copy;
    {
        std::lock_guard<std::mutex> g(mu);
        copy = acked;
    }
    int dt = 2000;
    for (int n : copy) {
        const std::string what = "job " + std::to_string(n);
        EXPECT_EQ(brevtest::TestCluster::readFile(spoolName(t.spool, n, ".ickpt.0")), bytesOf(n)) << what;
        EXPECT_EQ(brevtest::TestCluster::readFile(spoolName(t.spool, n, ".jcf")), bytesOf(n)) << what;
        std::string step = "localhost." + std::to_string(n) + ".0";
        ASSERT_EQ(jobStart(t.port, step, ++dt), 1) << what << "\n" << t.logText().substr(before);
        std::string got;
        EXPECT_TRUE(fetchExecutable(kExec1, t.port, step, t.cluster.dir() + "/fetched", got)) << what;
        EXPECT_EQ(got, bytesOf(n)) << what;
    }
}
