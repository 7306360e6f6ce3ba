// Jobs from another cluster at beta's inbound scheduler daemon: beta's real daemon on its
// gateway b1 with a fake central manager, the real bvuserproxy and a test user. Alpha's
// outbound gateway a1 is played by this test: it sends RemoteJob over TLS with alpha's keys
// (the job, its executables and its job command file) and its gateway listener takes the
// reports that go back to the submitter as RemoteReturn.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "config/RemoteCmd.h"
#include "daemon/SocketUtil.h"
#include "model/ClusterInfo.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskVars.h"
#include "schedd/arrival/SpoolDirectory.h"
#include "schedd/tests/SqRemoteSupport.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/Munged.h"
#include "tests/support/Skip.h"
#include "tests/support/TestUsers.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/FileDesc.h"
#include "wire/ManagerMessages.h"
#include "wire/NetFile.h"
#include "wire/RemoteJob.h"
#include "wire/SslFileDesc.h"
#include "wire/Transactions.h"

using namespace sqtest;
using brev::remotejob::Ack;

namespace {

const char* kUser = "bvrjob_t1";

// The answers beta gave, in order; -100 where none came.
struct Answers {
    int first = -100, second = -100, third = -100;
};

// What alpha's gateway sends: the claimed sending cluster, the job command file, and whether
// something that is no job goes where the job belongs.
struct Sending {
    std::string sendingCluster = "alpha";
    std::string jcf;
    bool notAJob = false;
};

// A parallel step whose two tasks run different programs, as alpha's daemon holds it: the
// master task the launcher (spool index 0), the other task the program (spool index 1).
Job* remoteJob(int number, const std::string& owner, int steps, const std::string& sendingCluster) {
    Job* j = Job::createNew();
    j->get_ref("test");
    j->number = number;
    j->submitHost = "a1";
    j->scheddHost = "a1";
    j->owner = owner;
    j->submitTime = (int)time(nullptr);
    for (int i = 0; i < steps; i++) {
        Step* st = Step::createNew();
        st->stepType = Step::STEP_PARALLEL;
        StepVars* v = new StepVars();
        v->iwd = "/tmp";
        v->flags |= 0x1;
        st->stepVars(v);
        Node* n = new Node();
        Task* master = new Task();
        master->type = Task::TASK_MASTER;
        master->taskVars()->executable("/bin/sh");
        master->taskVars()->execArgs = "-c launcher";
        master->taskVars()->spoolIndex = 0;
        Task* program = new Task();
        program->instanceCount = 2;
        program->taskVars()->executable("/bin/echo");
        program->taskVars()->execArgs = "from alpha";
        program->taskVars()->spoolIndex = 1;
        n->addTask(master);
        n->addTask(program);
        st->addNode(n);
        j->addStep(st);
        st->number(i);
    }
    auto* ci = new ClusterInfo();
    ci->submittingCluster = "alpha";
    ci->sendingCluster = string(sendingCluster.c_str());
    ci->destinationCluster = "beta";
    ci->schedulingCluster = "beta";
    ci->submittingScheddHost = "a1";
    ci->sendingScheddHost = "a1";
    ci->submittingUser = string(owner.c_str());
    ci->outboundScheddHosts.push_back("a1");
    ci->clusterList.push_back("beta");
    ci->reportPort = kRemotePort;
    j->clusterInfo(ci);
    return j;
}

const char* kTwoTasks =
    "job_type = parallel\nnode = 1\ntasks_per_node = 2\nexecutable = /bin/echo\narguments = from the parse\n"
    "environment = COPY_ALL\n";

struct RemoteJobs : ::testing::Test, RemoteClusters {
    void SetUp() override {
        if (geteuid() != 0) BREV_SKIP_UNLESS_CI("needs root to start bvuserproxy's identity phase");
        if (brevtest::testMungeSocket().empty()) BREV_SKIP_UNLESS_CI("no credential service");
        if (!brevtest::ensureUser(kUser, "/tmp", "/bin/sh")) BREV_SKIP_UNLESS_CI("cannot create the test user");
        // Gamma, another cluster beta takes jobs from (through its own gateways only).
        ASSERT_EQ(start("[cluster gamma]\nINBOUND_HOSTS = g1\nOUTBOUND_HOSTS = g1\nADDRESSES = g1=127.0.8.1\n"), "");
        // The user proxy is beta's; its user phase reads beta's configuration as the owner.
        ASSERT_EQ(symlink((std::string(BREV_BIN_DIR) + "/bvuserproxy").c_str(), (bin + "/bvuserproxy").c_str()), 0);
        chmod(beta->cluster.dir().c_str(), 0755);
        chmod(beta->cluster.configFile().c_str(), 0644);
        chmod(beta->cluster.masterFile().c_str(), 0644);
        beta->cm->on(transNumber(Trans::CMJobArrived), [this](int, BvStream& s) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e)) return;
            s.skiprecord();
            s.encode();
            int one = 1;
            s.route(one);
            s.endofrecord(TRUE);
            std::lock_guard<std::mutex> g(mu);
            if (auto* j = dynamic_cast<Job*>(e)) {
                j->get_ref("test");
                arrived.push_back(j);
            }
            else if (e) disposeElement(e);
        });
        exe = beta->cluster.dir() + "/program";
        std::ofstream(exe) << "#!/bin/sh\nexit 0\n";
    }
    // bvuserproxy as beta starts it: the real program, or a stand-in that is ready, takes no
    // job command file and answers the job-object flag `flag`.
    void proxyAnswers(int flag) {
        std::string link = bin + "/bvuserproxy";
        unlink(link.c_str());
        if (flag == 0) {
            ASSERT_EQ(symlink((std::string(BREV_BIN_DIR) + "/bvuserproxy").c_str(), link.c_str()), 0);
            return;
        }
        // Once the credential is coming, three records of one XDR int each: ready, not ready
        // for the file, the flag; then it reads on until it is told to end.
        char script[256];
        snprintf(script, sizeof script,
                 "#!/bin/sh\nhead -c 4 >/dev/null\nprintf '\\200\\0\\0\\4\\0\\0\\0\\1\\200\\0\\0\\4\\0\\0\\0\\0\\200\\0\\0\\4\\0\\0\\0\\%03o'\nexec cat >/dev/null\n",
                 flag);
        std::ofstream(link) << script;
        chmod(link.c_str(), 0755);
    }
    ~RemoteJobs() override {
        for (Job* j : arrived) j->rel_ref("test");
    }

    // RemoteJob from alpha's gateway as its sender writes it: the distributing flag, the job,
    // then after an accepting first answer its executables and its job command file.
    Answers send(Job* job, const Sending& how = {}) {
        Answers a;
        std::string jcf = beta->cluster.dir() + "/job.cmd";
        std::ofstream(jcf) << (how.jcf.empty() ? kTwoTasks : how.jcf);
        int fd = brev::connectInetFd(kB1, betaSsl, false, 5, kA1);
        if (fd < 0) return a;
        auto conn = std::make_unique<SslFileDesc>(fd);
        std::string error;
        if (alphaTls->startClient(*conn, "test:b1", "beta", 5, error) != 0) return a;
        conn->setReadTimeout(60);
        BvStream s(conn.get(), false);
        s.encode();
        s.setRouteWord(routeWord(BV_SCHEDD, BV_SCHEDD, transNumber(Trans::RemoteJobCmd)));
        int distributing = 0;
        Element* body = job;
        std::unique_ptr<RemoteCmdParms> other;
        if (how.notAJob) {
            other = std::make_unique<RemoteCmdParms>();
            body = other.get();
        }
        if (!s.routeHeader() || !s.route(distributing) || !s.route(body) || !s.endofrecord(TRUE)) return a;
        s.decode();
        if (!s.route(a.first) || a.first != Ack::ACCEPTED) return a;
        s.encode();
        auto sendFile = [&](const std::string& path) {
            FileDesc* f = FileDesc::open(path.c_str(), O_RDONLY, 0);
            if (!f) return false;
            long long n = NetFile(path.c_str(), f, s).send();
            delete f;
            return n >= 0;
        };
        // One executable per spool index of the job's tasks, each in its own record.
        if (!sendFile(exe) || !sendFile(exe) || !sendFile(jcf)) return a;
        s.decode();
        if (!s.skiprecord() || !s.route(a.second) || a.second != 1) return a;
        if (!s.skiprecord() || !s.route(a.third)) return a;
        return a;
    }

    // The texts the submitter was told, in order.
    std::vector<std::string> told(size_t atLeast) {
        std::vector<std::string> out;
        if (atLeast && !a1->answer(atLeast)) return out;
        for (size_t i = 1; i <= a1->count(); i++) out.push_back(a1->answer(i)->messages.c_str());
        return out;
    }

    Job* arrivedAt(size_t i, int seconds = 20) {
        brevtest::waitUntil([&] {
            std::lock_guard<std::mutex> g(mu);
            return arrived.size() > i;
        }, std::chrono::seconds(seconds));
        std::lock_guard<std::mutex> g(mu);
        return i < arrived.size() ? arrived[i] : nullptr;
    }

    std::mutex mu;
    std::vector<Job*> arrived;
    std::string exe;
};

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (auto& s : v) out += s + "|";
    return out;
}

TEST_F(RemoteJobs, AJobFromAlphaIsReparsedAsItsOwnerKeepsItsIdAndEachTasksProgramsAndIsReportedBack) {
    Job* job = remoteJob(12, kUser, 1, "alpha");
    Answers a = send(job);
    job->rel_ref("test");
    EXPECT_EQ(a.first, Ack::ACCEPTED) << beta->logText();
    EXPECT_EQ(a.second, 1) << beta->logText();
    EXPECT_EQ(a.third, 0) << beta->logText();
    std::vector<std::string> t = told(1);
    ASSERT_FALSE(t.empty()) << beta->logText();
    EXPECT_EQ(t.back(), "Job a1.12 has been submitted to cluster \"beta\"\n") << joined(t);

    Job* in = arrivedAt(0);
    ASSERT_NE(in, nullptr) << beta->logText();
    EXPECT_EQ(std::string(in->id().c_str()), "a1.12");
    EXPECT_EQ(std::string(in->scheddHost.c_str()), "b1");
    Step* st = in->firstStep();
    ASSERT_NE(st, nullptr);
    std::vector<Task*> tasks;
    UiList<Node>::cursor_t nc = nullptr;
    for (Node* n = st->nodes().next(nc); n; n = st->nodes().next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        for (Task* k = n->tasks().next(tc); k; k = n->tasks().next(tc)) tasks.push_back(k);
    }
    ASSERT_EQ(tasks.size(), 2u);
    // Each task runs what alpha's daemon held for it, not the master task's programs.
    EXPECT_EQ(std::string(tasks[0]->taskVars()->executable().c_str()), "/bin/sh");
    EXPECT_EQ(std::string(tasks[0]->taskVars()->execArgs.c_str()), "-c launcher");
    EXPECT_EQ(std::string(tasks[1]->taskVars()->executable().c_str()), "/bin/echo");
    EXPECT_EQ(std::string(tasks[1]->taskVars()->execArgs.c_str()), "from alpha");
    EXPECT_EQ(tasks[1]->taskVars()->spoolIndex, 1);
    // The environment comes from the owner's login environment in beta.
    struct passwd* pw = getpwnam(kUser);
    ASSERT_NE(pw, nullptr);
    bool home = false;
    for (const string& e : st->stepVars()->environment)
        if (std::string(e.c_str()) == std::string("HOME=") + pw->pw_dir) home = true;
    EXPECT_TRUE(home);
}

// No job command file statement sets the product checkpoint mark or its job id: the re-parse
// at beta leaves each step with what alpha's daemon sent, and a step without them gains none.
TEST_F(RemoteJobs, EachStepKeepsTheProductCheckpointMarkAndJobIdAlphaSentThroughTheReparse) {
    Job* job = remoteJob(14, kUser, 2, "alpha");
    Step* product = job->firstStep();
    product->stepVars()->flags |= StepVars::SV_SNAPWELL;
    product->snapwellJobId = "swjob.14";
    Answers a = send(job, {"alpha", std::string(kTwoTasks) + "step second\nexecutable = /bin/true\n"});
    job->rel_ref("test");
    EXPECT_EQ(a.third, 0) << beta->logText();
    Job* in = arrivedAt(0);
    ASSERT_NE(in, nullptr) << beta->logText();
    std::vector<Step*> steps;
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = in->getFirstJobStep(c); js; js = in->getNextJobStep(c))
        if (auto* st = dynamic_cast<Step*>(js)) steps.push_back(st);
    ASSERT_EQ(steps.size(), 2u);
    struct {
        int mark;
        const char* id;
    } want[] = {{StepVars::SV_SNAPWELL, "swjob.14"}, {0, ""}};
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        ASSERT_NE(steps[i]->stepVars(), nullptr);
        EXPECT_EQ(steps[i]->stepVars()->flags & StepVars::SV_SNAPWELL, want[i].mark);
        EXPECT_EQ(std::string(steps[i]->snapwellJobId.c_str()), want[i].id);
        // The rest of the variables are the re-parse's: the owner's login environment in beta.
        EXPECT_FALSE(steps[i]->stepVars()->environment.empty());
    }
}

// A gateway of alpha that stops halfway through a job's executable holds only its own
// connection: beta's daemon serves a submission meanwhile, the job's reception still waiting.
TEST_F(RemoteJobs, AJobHaltedHalfwayThroughItsExecutableHoldsNothingButItsConnection) {
    Job* job = remoteJob(31, kUser, 1, "alpha");
    int fd = brev::connectInetFd(kB1, betaSsl, false, 5, kA1);
    ASSERT_GE(fd, 0);
    auto conn = std::make_unique<SslFileDesc>(fd);
    std::string error;
    ASSERT_EQ(alphaTls->startClient(*conn, "test:b1", "beta", 5, error), 0) << error;
    conn->setReadTimeout(60);
    BvStream s(conn.get(), false);
    s.encode();
    s.setRouteWord(routeWord(BV_SCHEDD, BV_SCHEDD, transNumber(Trans::RemoteJobCmd)));
    int distributing = 0, first = -100;
    Element* body = job;
    bool sent = s.routeHeader() && s.route(distributing) && s.route(body) && s.endofrecord(TRUE);
    job->rel_ref("test");
    ASSERT_TRUE(sent);
    s.decode();
    ASSERT_TRUE(s.route(first));
    ASSERT_EQ(first, Ack::ACCEPTED) << beta->logText();
    // A record that promises 4000 bytes of which only the start comes: the executable's size
    // (1000 bytes) and 100 bytes of its first block.
    std::string bytes(16, '\0');
    auto put = [&](size_t at, uint32_t v) {
        v = htonl(v);
        memcpy(&bytes[at], &v, sizeof v);
    };
    put(0, 0x80000000u | 4000u);
    put(8, 1000);   // the low word of the size
    put(12, 1000);  // the block's length
    bytes += std::string(100, 'x');
    ASSERT_EQ(conn->write(bytes.data(), bytes.size()), (ssize_t)bytes.size());
    EXPECT_GT(submitJob(*beta), 0) << beta->logText();
    EXPECT_EQ(beta->logText().find("cannot receive the executables"), std::string::npos) << beta->logText();
    // The submitted job reaches the central manager before the test ends (the manager's copy
    // is the fixture's to let go).
    EXPECT_NE(arrivedAt(0), nullptr) << beta->logText();
}

// Refused jobs: the acknowledgement the sender gets, what the submitter is told, and that
// nothing of the job stays in beta.
TEST_F(RemoteJobs, RefusedJobsAreAnsweredToldToTheSubmitterAndLeaveNothing) {
    struct Case {
        const char* name;
        std::function<Job*()> job;
        Sending how;
        int first, second;
        std::string told;  // "" nothing
        int proxyFlag = 0;  // the stand-in's job-object flag; 0 the real bvuserproxy
    } cases[] = {
        {"the sending cluster is another configured cluster than the gateway's",
         [] { return remoteJob(20, kUser, 1, "gamma"); }, {"gamma", "", false}, Ack::NOT_INBOUND, -100, ""},
        {"something that is no job", [] { return remoteJob(21, kUser, 1, "alpha"); }, {"alpha", "", true},
         Ack::INVALID_COPY, -100, ""},
        {"a job that would run as root", [] { return remoteJob(22, "root", 1, "alpha"); }, {}, Ack::ACCEPTED, 0,
         "root"},
        {"a job command file of another step count",
         [] { return remoteJob(23, kUser, 1, "alpha"); },
         {"alpha", std::string(kTwoTasks) + "step second\nexecutable = /bin/true\n"}, Ack::ACCEPTED, 0,
         "2539-878 The Schedd on b1 encountered an error during remote job submission parsing.\n"},
        {"a scale-across job at a cluster that is not the main one",
         [] {
             Job* j = remoteJob(24, kUser, 1, "alpha");
             j->firstStep()->stepVars()->flags |= StepVars::SV_SCALE_ACROSS;
             return j;
         },
         {}, Ack::INVALID_COPY, -100,
         "2539-895 Cluster alpha and cluster beta do not have the same main scale-across cluster configured.\n"},
        {"a proxy that answers a flag of no meaning", [] { return remoteJob(25, kUser, 1, "alpha"); }, {}, Ack::ACCEPTED,
         0, "2539-878 The Schedd on b1 encountered an error during remote job submission parsing.\n", 7},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(proxyAnswers(c.proxyFlag));
        Job* job = c.job();
        std::string id = job->id().c_str();
        Answers a = send(job, c.how);
        job->rel_ref("test");
        EXPECT_EQ(a.first, c.first) << beta->logText();
        EXPECT_EQ(a.second, c.second);
        EXPECT_EQ(a.third, -100);
        if (!c.told.empty()) {
            std::vector<std::string> t = told(seen + 1);
            ASSERT_GT(t.size(), seen) << beta->logText();
            EXPECT_NE(t[seen].find(c.told), std::string::npos) << joined(t);
            seen = t.size();
        }
        // A job that was taken into the trees leaves them again.
        if (c.first == Ack::ACCEPTED) {
            EXPECT_TRUE(beta->logHas("Job " + id + ", jobRef count decremented to 0. Job deleted.")) << beta->logText();
        }
    }
    EXPECT_EQ(a1->count(), seen);
    // None of them reached the central manager, and no spool file stayed.
    EXPECT_EQ(arrivedAt(0, 1), nullptr);
    EXPECT_FALSE(sq::spoolHoldsJobFiles(beta->spool)) << beta->logText();
}

TEST_F(RemoteJobs, ADrainedInboundScheddRefusesWithSixAndTellsTheSubmitter) {
    ASSERT_TRUE(sendFrom(kB1, beta->port, BV_MASTER, transNumber(Trans::DrainSchedd), nullptr));
    ASSERT_TRUE(beta->logHas("DRAIN_COMMAND: Schedd is draining."));
    Job* job = remoteJob(30, kUser, 1, "alpha");
    Answers a = send(job);
    job->rel_ref("test");
    EXPECT_EQ(a.first, Ack::DRAINED);
    std::vector<std::string> t = told(1);
    ASSERT_EQ(t.size(), 1u) << beta->logText();
    EXPECT_EQ(t[0], "bvsubmit: 2539-844 The selected inbound Schedd b1 is in the drained state.\n");
    EXPECT_TRUE(beta->logHas("Job a1.30, jobRef count decremented to 0. Job deleted.")) << beta->logText();
}

// With beta's cluster_user_mapper exit: the owner alpha names is mapped before the job is
// taken in, and the job is beta's mapped user's; a name that is no user here refuses it.
struct MappedRemoteJobs : RemoteJobs {
    std::string seen;
    void SetUp() override {
        configureBeta = [this](ScheddSetup& b) {
            chmod(b.cluster.dir().c_str(), 0755);
            std::string dir = b.cluster.dir() + "/seen";
            mkdir(dir.c_str(), 0777);
            chmod(dir.c_str(), 0777);
            seen = dir + "/args";
            std::string mapper = bin + "/mapper";
            std::ofstream(mapper) << "#!/bin/sh\nprintf '[%s]' \"$@\" >> " + seen + "\necho >> " + seen +
                                         "\ncase \"$1\" in nobody*) echo bvrjob_none ;; *) echo " + kUser + " ;; esac\n";
            chmod(mapper.c_str(), 0755);
            b.cluster.set("CLUSTER_USER_MAPPER", mapper);
        };
        RemoteJobs::SetUp();
    }
};

TEST_F(MappedRemoteJobs, AJobOfAUserOfAlphaIsTakenInAsTheMappedUserOfBetaOrRefusedForANameOfNoUser) {
    const std::string u = "u 'v' $(id)";
    Job* job = remoteJob(40, u, 1, "alpha");
    Answers a = send(job);
    job->rel_ref("test");
    EXPECT_EQ(a.first, Ack::ACCEPTED) << beta->logText();
    EXPECT_EQ(a.second, 1) << beta->logText();
    EXPECT_EQ(a.third, 0) << beta->logText();
    Job* in = arrivedAt(0);
    ASSERT_NE(in, nullptr) << beta->logText();
    EXPECT_EQ(std::string(in->owner.c_str()), kUser);
    struct passwd* pw = getpwnam(kUser);
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(in->uid, (int)pw->pw_uid);
    EXPECT_EQ(brevtest::TestCluster::readFile(seen), "[" + u + "][alpha][1]\n");

    job = remoteJob(41, "nobody of alpha", 1, "alpha");
    a = send(job);
    job->rel_ref("test");
    EXPECT_EQ(a.first, Ack::ACCEPTED);
    EXPECT_EQ(a.second, 0);
    std::vector<std::string> t = told(2);
    ASSERT_EQ(t.size(), 2u) << beta->logText();
    EXPECT_EQ(t[1], "2539-829 The mapped user name bvrjob_none for job a1.41 is not a valid user on cluster beta.\n")
        << joined(t);
    EXPECT_EQ(arrivedAt(1, 1), nullptr);
}

}  // namespace

namespace {

// A job for another cluster that beta's scheduler daemon on b2 (no outbound daemon) hands on
// to b1 with ForwardRemoteJob: the exchange of a submitting command's arrival, for a job
// whose number b1 never gave out (b2 did). It is taken, its files under a key of b1's.
TEST_F(RemoteJobs, AJobHandedOnByASchedulerDaemonOfThisClusterIsTakenAsAnArrival) {
    Job* job = remoteJob(9, kUser, 1, "beta");
    job->submitHost = "b2";
    job->scheddHost = "b2";
    job->clusterInfo()->submittingCluster = "beta";
    job->clusterInfo()->clusterList[0] = "alpha";
    std::string jcf = beta->cluster.dir() + "/forward.cmd";
    std::ofstream(jcf) << kTwoTasks;
    int first = -100, second = -100;
    bool ok = sendFrom(
        kB2, beta->port, BV_SCHEDD, transNumber(Trans::ForwardRemoteJobCmd),
        [&](BvStream& s) {
            Element* e = job;
            return s.route(e) != 0;
        },
        [&](BvStream& s) {
            brev::wire::JobArrivalAnswer answer;
            if (!answer.decode(s)) return false;
            first = answer.code;
            if (first != brev::wire::JobArrivalAnswer::Taken) return true;
            s.encode();
            for (const std::string& f : {exe, exe}) {
                FileDesc* fd = FileDesc::open(f.c_str(), O_RDONLY, 0);
                long long n = NetFile(f.c_str(), fd, s).send();
                delete fd;
                if (n < 0) return false;
            }
            if (!brev::wire::CommandFileFlag{1}.encode(s) || !s.endofrecord(TRUE)) return false;
            FileDesc* fd = FileDesc::open(jcf.c_str(), O_RDONLY, 0);
            long long n = NetFile(jcf.c_str(), fd, s).send();
            delete fd;
            if (n < 0) return false;
            s.decode();
            s.skiprecord();
            if (!answer.decode(s)) return false;
            second = answer.code;
            return true;
        },
        30);
    job->rel_ref("test");
    EXPECT_TRUE(ok);
    EXPECT_EQ(first, brev::wire::JobArrivalAnswer::Taken) << beta->logText();
    EXPECT_EQ(second, brev::wire::JobArrivalAnswer::Taken) << beta->logText();
    EXPECT_FALSE(beta->logHas("was not issued by this Schedd", 1));
}

}  // namespace
