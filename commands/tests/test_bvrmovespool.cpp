// bvrmovespool against a fake target scheduler daemon that speaks the spool-move exchange: a
// lost daemon's job queue and spool files go over job by job, and each job's outcome comes
// back on the command's own port.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>

#include "QueryRun.h"
#include "daemon/InstanceLock.h"
#include "daemon/JobQueue.h"
#include "daemon/TransAction.h"
#include "model/Job.h"
#include "model/Step.h"
#include "tests/support/FakePeer.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/FileDesc.h"
#include "wire/MoveSpoolMessages.h"
#include "wire/NetFile.h"

namespace bw = brev::wire;

namespace {

void answer(BvStream& s, int code) {
    s.encode();
    bw::MoveSpoolAnswer{code}.encode(s);
    s.endofrecord(TRUE);
}

// One file of the exchange; its bytes. A file in the record after the one read last is
// reached by skipping the rest of that record first.
std::string receiveFile(BvStream& s, const std::string& scratch, bool skip) {
    s.decode();
    if (skip) s.skiprecord();
    FileDesc* f = FileDesc::open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    NetFile nf(scratch.c_str(), f, s);
    long long got = nf.receive();
    delete f;
    return got < 0 ? "<failed>" : brevtest::TestCluster::readFile(scratch);
}

// The target: adopts every job except those named in `refuse` (answered 3, "already
// managed here"), and reports each outcome from its own address to the command's port.
struct FakeTarget {
    brevtest::FakePeer peer{"127.0.0.2"};
    std::set<std::string> refuse;
    std::mutex mu;
    std::vector<std::string> seen;  // "<job id> last=<n> from=<host> exe=<bytes> jcf=<bytes>"
    std::string scratch;

    explicit FakeTarget(const std::string& dir) : scratch(dir + "/received") {
        peer.on(156, [this](int, BvStream& s) { serve(s); });
    }
    void serve(BvStream& s) {
        bw::MoveSpoolHeader h;
        if (!h.decode(s)) return answer(s, -1);
        s.skiprecord();
        answer(s, 1);
        s.decode();
        Element* e = nullptr;
        if (!s.route(e) || !dynamic_cast<Job*>(e)) {
            disposeElement(e);
            return answer(s, -1);
        }
        Job* job = static_cast<Job*>(e);
        std::string id = job->id().str();
        bw::MoveSpoolReturn r{1, job->id(), 0, string(("Job " + id + " moved to T.").c_str()), 1};
        std::string line = id + " last=" + std::to_string(h.lastJob) + " from=" + h.originalScheddHost.str();
        if (refuse.count(id)) {
            answer(s, 3);
            r = {1, job->id(), -1, string(("2512-731 Job " + id + " is already managed here.").c_str()), 0};
        } else if (job->kind == Job::JOB_API) {
            answer(s, 1);  // adopted
            answer(s, 1);  // stored
        } else {
            s.skiprecord();
            answer(s, 1);
            line += " exe=" + receiveFile(s, scratch, false);
            answer(s, 1);
            s.decode();
            s.skiprecord();
            int follows = 0;
            s.route(follows);
            line += " jcf=" + (follows ? receiveFile(s, scratch, true) : std::string("none"));
            answer(s, 1);
        }
        disposeElement(e);
        {
            std::lock_guard<std::mutex> g(mu);
            seen.push_back(line);
        }
        brevtest::sendTransactionFrom("127.0.0.2", h.apiPort, BV_SCHEDD, BV_API_PROCESS, 156,
                                      [&](BvStream& out) { return r.encode(out) != 0; });
    }
};

// A job the lost daemon keeps under a number of its own (one another daemon's spool handed
// to it earlier).
struct KeyedJob : Job {
    int key = 0;
    int queueKey() const override { return key; }
};

// A lost scheduler daemon's spool: a batch job with its executable and job command file, and
// an interactive job without either. With `handedOver`, a third job, "other.1", that the
// lost daemon took over from another daemon's spool and keeps under number 3.
void writeSpool(const std::string& spool, bool handedOver = false) {
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600);
    for (int n : {1, 2, 3}) {
        if (n == 3 && !handedOver) break;
        KeyedJob* job = new KeyedJob;
        job->get_ref("test");
        job->number = n == 3 ? 1 : n;
        job->key = n;
        job->submitHost = job->scheddHost = n == 3 ? "other" : "lost";
        job->owner = "someone";
        job->kind = n == 2 ? Job::JOB_API : Job::JOB_BATCH;
        job->executableCount = n == 2 ? 0 : 1;
        Step* st = Step::createNew();
        job->addStep(st);
        st->number(0);
        ASSERT_EQ(q.store(*job), 0);
        job->rel_ref("test");
    }
    std::ofstream(spool + "/job000001.ickpt.0") << "#!/bin/sh\necho moved\n";
    std::ofstream(spool + "/job000001.jcf") << "# @ queue\n";
    if (handedOver) {
        std::ofstream(spool + "/job000003.ickpt.0") << "#!/bin/sh\necho handed over\n";
        std::ofstream(spool + "/job000003.jcf") << "# other\n";
    }
}

// The jobs the spool's job queue still holds, and its job files.
std::vector<std::string> jobsLeft(const std::string& spool) {
    std::vector<std::string> ids;
    JobQueue q((spool + "/job_queue").c_str(), O_RDWR, 0600);
    q.scan([&](Job* j) {
        ids.push_back(j->id().str());
        j->get_ref("test");
        j->rel_ref("test");
        return 0;
    });
    return ids;
}
std::set<std::string> jobFilesLeft(const std::string& spool) {
    std::set<std::string> names;
    for (const char* f : {"job000001.ickpt.0", "job000001.jcf", "job000003.ickpt.0", "job000003.jcf"})
        if (access((spool + "/" + f).c_str(), F_OK) == 0) names.insert(f);
    return names;
}

struct SpoolMove {
    brevtest::TestCluster cluster;
    FakeTarget target{cluster.dir()};
    std::string spool = cluster.dir() + "/oldspool";
    explicit SpoolMove(bool handedOver = false) {
        mkdir(spool.c_str(), 0700);
        writeSpool(spool, handedOver);
        cluster.machine("here", "127.0.0.1");
        cluster.machine("T", "127.0.0.2", {"SCHEDD_STREAM_PORT = " + std::to_string(target.peer.port())});
        cluster.write();
    }
    querytest::Run run(const std::vector<std::string>& args) {
        return querytest::runCommand("bvrmovespool", args, cluster.env("here"));
    }
};

}  // namespace

TEST(Bvrmovespool, EveryJobOfTheSpoolGoesOverWithItsFilesAndIsReported) {
    SpoolMove t;
    querytest::Run r = t.run({"-h", "T", "-d", t.spool});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "The job spool records in " + t.spool + " are being moved to T.\n"
                     "Job lost.1 moved to T.\nJob lost.2 moved to T.\nThe transfer is complete.\n")
        << r.err;
    std::lock_guard<std::mutex> g(t.target.mu);
    EXPECT_EQ(t.target.seen, (std::vector<std::string>{
                                 "lost.1 last=0 from=lost exe=#!/bin/sh\necho moved\n jcf=# @ queue\n",
                                 "lost.2 last=1 from=lost",
                             }));
    // Moved, the jobs are no longer the lost daemon's: its queue and spool keep nothing of
    // them, so that it does not run them again when it starts.
    EXPECT_TRUE(jobsLeft(t.spool).empty());
    EXPECT_TRUE(jobFilesLeft(t.spool).empty());
}

// A job that the lost daemon had itself taken over keeps its first daemon's number, and its
// records and files are stored under the number the lost daemon gave it: those go over.
TEST(Bvrmovespool, AJobHandedOverBeforeGoesWithItsOwnFiles) {
    SpoolMove t(true);
    querytest::Run r = t.run({"-h", "T", "-d", t.spool});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::lock_guard<std::mutex> g(t.target.mu);
    EXPECT_EQ(t.target.seen, (std::vector<std::string>{
                                 "lost.1 last=0 from=lost exe=#!/bin/sh\necho moved\n jcf=# @ queue\n",
                                 "lost.2 last=0 from=lost",
                                 "other.1 last=1 from=lost exe=#!/bin/sh\necho handed over\n jcf=# other\n",
                             }));
    EXPECT_TRUE(jobsLeft(t.spool).empty());
    EXPECT_TRUE(jobFilesLeft(t.spool).empty());
}

TEST(Bvrmovespool, ARefusedJobIsNamedAndTheMoveFails) {
    SpoolMove t;
    t.target.refuse = {"lost.1"};
    querytest::Run r = t.run({"-q", "-h", "T", "-d", t.spool});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("The records for job lost.1 were not transferred."), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("2512-731 Job lost.1 is already managed here."), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Job lost.2 moved to T."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("The transfer is complete."), std::string::npos) << r.out;
    // The refused job stays the lost daemon's, with its files; the moved one goes.
    EXPECT_EQ(jobsLeft(t.spool), std::vector<std::string>{"lost.1"});
    EXPECT_EQ(jobFilesLeft(t.spool), (std::set<std::string>{"job000001.ickpt.0", "job000001.jcf"}));
}

// A spool whose scheduler daemon still runs (it holds the spool's lock) is left alone.
TEST(Bvrmovespool, ASpoolWhoseDaemonStillRunsIsNotMoved) {
    // The lock's holder is the spool's daemon, or another run of the command (named so).
    for (const char* holderName : {"", "bvrmovespool"}) {
        SCOPED_TRACE(holderName);
        SpoolMove t;
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t daemon = fork();
        if (daemon == 0) {
            if (*holderName) prctl(PR_SET_NAME, holderName);
            int fd = -1;
            long holder = 0;
            std::string why;
            char ok = brev::InstanceLock::take(t.spool + "/schedd_lock", fd, holder, why) == brev::InstanceLock::Taken;
            ssize_t w = write(ready[1], &ok, 1);
            (void)w;
            pause();
            _exit(0);
        }
        char ok = 0;
        ASSERT_EQ(read(ready[0], &ok, 1), 1);
        ASSERT_TRUE(ok);
        querytest::Run r = t.run({"-h", "T", "-d", t.spool});
        kill(daemon, SIGKILL);
        waitpid(daemon, nullptr, 0);
        close(ready[0]);
        close(ready[1]);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        const std::string said =
            *holderName ? "bvrmovespool: another bvrmovespool (process " + std::to_string(daemon) +
                              ") moves the spool directory " + t.spool + "; no job is moved."
                        : "bvrmovespool: the scheduler daemon of the spool directory " + t.spool + " still runs (process " +
                              std::to_string(daemon) + "); no job is moved.";
        EXPECT_NE(r.out.find(said), std::string::npos) << r.out << r.err;
        std::lock_guard<std::mutex> g(t.target.mu);
        EXPECT_TRUE(t.target.seen.empty());
        EXPECT_EQ(jobsLeft(t.spool), (std::vector<std::string>{"lost.1", "lost.2"}));
    }
}

// A job record of the lost daemon's queue that cannot be read is no job moved: the others
// go, and the move says that it did not take them all.
TEST(Bvrmovespool, AJobRecordThatCannotBeReadStaysAndTheMoveFails) {
    SpoolMove t;
    {
        JobQueue q((t.spool + "/job_queue").c_str(), O_RDWR, 0600);
        ASSERT_EQ(q.storeRecord("J:5", std::string(32, '\xa5')), 0);
    }
    querytest::Run r = t.run({"-h", "T", "-d", t.spool});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("the record J:5 of " + t.spool + "/job_queue cannot be decoded"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "The job spool records in " + t.spool + " are being moved to T.\n"
                     "Job lost.1 moved to T.\nJob lost.2 moved to T.\n"
                     "bvrmovespool: 1 job records of the job queue of " + t.spool +
                     " cannot be read; they stay there.\nbvrmovespool: 1 of 3 jobs were not moved to T.\n")
        << r.err;
    EXPECT_TRUE(jobsLeft(t.spool).empty());
    JobQueue q((t.spool + "/job_queue").c_str(), O_RDWR, 0600);
    EXPECT_TRUE(q.holdsJob(5));
}

// A directory named by mistake (no job queue in it) is refused and keeps no lock file of the
// command's; a spool's own lock file stays.
TEST(Bvrmovespool, ADirectoryWithoutAJobQueueIsRefusedAndKeepsNoLockFile) {
    SpoolMove t;
    for (bool lockFileThere : {false, true}) {
        SCOPED_TRACE(lockFileThere);
        const std::string wrong = t.cluster.dir() + (lockFileThere ? "/withlock" : "/wrong");
        mkdir(wrong.c_str(), 0700);
        if (lockFileThere) std::ofstream(wrong + "/schedd_lock") << "";
        querytest::Run r = t.run({"-h", "T", "-d", wrong});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_EQ(access((wrong + "/schedd_lock").c_str(), F_OK) == 0, lockFileThere) << r.out << r.err;
    }
    std::lock_guard<std::mutex> g(t.target.mu);
    EXPECT_TRUE(t.target.seen.empty());
}

TEST(Bvrmovespool, WithoutATargetHostTheUsage) {
    SpoolMove t;
    querytest::Run r = t.run({"-d", t.spool});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Usage: bvrmovespool { -? | -H | -v | [ -d directory ] -h hostname }\n");
    std::lock_guard<std::mutex> g(t.target.mu);
    EXPECT_TRUE(t.target.seen.empty());
}

TEST(Bvrmovespool, CommandLinesAndTheirAnswersToTheByte) {
    SpoolMove t;
    t.target.refuse = {"lost.1", "lost.2"};
    const std::string usage = "Usage: bvrmovespool { -? | -H | -v | [ -d directory ] -h hostname }\n";
    const std::string version = "bvrmovespool     4.1.0.7  brev-0  2010/07/31  RHEL  5.0  203\n";
    const std::string moved = "The job spool records in " + t.spool +
                              " are being moved to T.\nThe records for job lost.1 were not transferred.\n"
                              "The records for job lost.2 were not transferred.\nbvrmovespool: 2 of 2 jobs were not moved to T.\n";
    const std::string refused = "2512-731 Job lost.1 is already managed here.\n\n2512-731 Job lost.2 is already managed here.\n\n";
    const std::vector<querytest::Line> lines = {
        {{"-h", "T", "-d", t.spool}, 1, moved, refused},
        {{"-q", "-d", t.spool, "-h", "T"}, 1, moved, refused},
        {{"-v"}, 0, version, ""},
        {{"-q", "-v", "-x"}, 0, version, ""},
        {{"-?"}, 0, usage, ""},
        {{"-x", "-?"}, 0, usage, ""},
        {{"-d", t.spool}, 1, usage, ""},
        {{"-h"}, 1, usage, ""},
        {{"-h", "-d", t.spool}, 1, usage, ""},
        {{"-h", "T", "-d"}, 1, usage, ""},
        {{"-x", "-v"}, 1, usage, ""},
        {{"-h", "T", "-x"}, 1, usage, ""},
        {{"-hT"}, 1, usage, ""},
        {{"-h", "T", "stray"}, 1, usage, ""},
        {{"-h", "T\xc3\xa9"}, 1, "",
         "bvrmovespool: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
         "Exiting.\n"},
    };
    querytest::expectLines("bvrmovespool", t.cluster.env("here"), lines);
    querytest::Run h = t.run({"-H"});
    EXPECT_EQ(h.exitCode, 0);
    EXPECT_EQ(h.out.rfind(usage + "\nOptions:\n", 0), 0u);
}
