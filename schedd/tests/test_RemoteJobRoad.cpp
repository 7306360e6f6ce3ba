// Jobs for another cluster end to end: alpha's gateway a1 and beta's gateway b1 run real
// scheduler daemons (each cluster its own keys; each daemon beside a fake central manager of its
// cluster), beta re-parses each job with the real bvuserproxy as a test user. A job is
// submitted at a1 for beta; the submitting command's reports come to a port on a1's address.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "model/ClusterInfo.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/Status.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "schedd/tests/SqRemoteJobSupport.h"
#include "schedd/tests/SqRoadSupport.h"
#include "schedd/tests/SqSnapwellSupport.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/ClusterKeys.h"
#include "tests/support/Munged.h"
#include "tests/support/Skip.h"
#include "tests/support/TestUsers.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/FileDesc.h"
#include "wire/ManagerMessages.h"
#include "wire/NetFile.h"
#include "wire/RequestCredential.h"
#include "wire/StepMessages.h"
#include "wire/Transactions.h"

using namespace sqtest;

namespace {

const char* kUser = "bvrjob_t2";
constexpr const char* kA1 = "127.0.6.1";
constexpr const char* kB1 = "127.0.7.1";
// b2: an inbound host of beta where nothing listens (while beta's daemon on b1 does not run: its
// listener takes the port on every loopback address).
constexpr const char* kB2 = "127.0.7.5";

struct RemoteJobRoad : ::testing::Test {
    std::unique_ptr<ScheddSetup> a, b;
    std::unique_ptr<brevtest::ClusterKeys> ka, kb;
    std::unique_ptr<ReportPort> reports;
    int pa = 0, pb = 0;
    std::mutex mu;
    std::vector<std::string> arrivedInBeta;  // ids and owners ("a1.3 owner") beta's manager was told of
    std::vector<Job*> arrivedJobs;           // the jobs themselves, as the managers were told of them
    // More of both clusters' configuration, called before it is written.
    std::function<void(ScheddSetup& alpha, ScheddSetup& beta)> configure;

    ~RemoteJobRoad() override {
        std::lock_guard<std::mutex> g(mu);
        for (Job* j : arrivedJobs) j->rel_ref("test");
    }

    void SetUp() override {
        if (geteuid() != 0) BREV_SKIP_UNLESS_CI("needs root to start bvuserproxy's identity phase");
        if (brevtest::testMungeSocket().empty()) BREV_SKIP_UNLESS_CI("no credential service");
        if (!brevtest::ensureUser(kUser, "/tmp", "/bin/sh")) BREV_SKIP_UNLESS_CI("cannot create the test user");
    }

    static void common(ScheddSetup& s, const brevtest::ClusterKeys& k, int ownSsl) {
        s.cluster.set("MUNGE_SOCKET", brevtest::testMungeSocket());
        s.cluster.set("BREV_ADMIN", "root");
        s.cluster.set("SCHEDD_DEBUG", "D_ALWAYS D_MUSTER");
        s.cluster.set("MULTICLUSTER", "true");
        s.cluster.set("SCHEDD_SSL_PORT", std::to_string(ownSsl));
        for (auto& kv : k.settings()) s.cluster.set(kv.first, kv.second);
        // bvuserproxy of this build; its user phase reads the configuration as the owner.
        std::string bin = s.cluster.dir() + "/bin";
        mkdir(bin.c_str(), 0755);
        symlink((std::string(BREV_BIN_DIR) + "/bvuserproxy").c_str(), (bin + "/bvuserproxy").c_str());
        s.cluster.set("BIN", bin);
    }
    static void readable(ScheddSetup& s) {
        chmod(s.cluster.dir().c_str(), 0755);
        chmod(s.cluster.configFile().c_str(), 0644);
        chmod(s.cluster.masterFile().c_str(), 0644);
    }

    // Both clusters with their daemons; `inbound` is beta's inbound hosts as alpha knows them
    // (a1, b1, b2 in any order); beta's own daemon runs on b1 unless `betaRuns` is false.
    // `betaOwnInbound` is beta's inbound hosts as beta itself has them.
    std::string start(const std::string& inbound = "b1", bool betaRuns = true, const std::string& betaOwnInbound = "b1") {
        signal(SIGPIPE, SIG_IGN);
        pa = brevtest::freePort(kA1);
        pb = brevtest::freePort(kB1);
        a = std::make_unique<ScheddSetup>(clusterLayout("a", "127.0.6", true));
        b = std::make_unique<ScheddSetup>(clusterLayout("b", "127.0.7", true));
        ka = std::make_unique<brevtest::ClusterKeys>(a->cluster.dir(), "alpha");
        kb = std::make_unique<brevtest::ClusterKeys>(b->cluster.dir(), "beta");
        common(*a, *ka, pa);
        common(*b, *kb, pb);
        if (configure) configure(*a, *b);
        a->cluster.appendText("[cluster alpha]\nINBOUND_HOSTS = a1\nOUTBOUND_HOSTS = a1\n[cluster beta]\nINBOUND_HOSTS = " +
                              inbound + "\nOUTBOUND_HOSTS = b1\nSCHEDD_SSL_PORT = " + std::to_string(pb) +
                              "\nADDRESSES = b1=" + kB1 +
                              (inbound.find("b2") != std::string::npos ? std::string(" b2=") + kB2 : "") + "\n");
        b->cluster.appendText("[cluster beta]\nINBOUND_HOSTS = " + betaOwnInbound + "\nOUTBOUND_HOSTS = b1\n[cluster alpha]\n"
                              "INBOUND_HOSTS = a1\nOUTBOUND_HOSTS = a1\nSCHEDD_SSL_PORT = " +
                              std::to_string(pa) + "\nADDRESSES = a1=" + kA1 + "\n");
        a->cluster.write();
        b->cluster.write();
        std::string why = ka->make(a->cluster.masterFile(), "a1");
        if (why.empty()) why = kb->make(b->cluster.masterFile(), "b1");
        if (!why.empty()) return why;
        readable(*a);
        readable(*b);
        brev::setCredentialSocket(brevtest::testMungeSocket());
        ka->authorize(*kb);
        kb->authorize(*ka);
        for (ScheddSetup* s : {a.get(), b.get()}) {
            s->cm->on(transNumber(Trans::CMJobArrived), [this](int, BvStream& st) {
                Element* e = nullptr;
                if (!Element::route_decode(st, e)) return;
                st.skiprecord();
                st.encode();
                int one = 1;
                st.route(one);
                st.endofrecord(TRUE);
                if (auto* j = dynamic_cast<Job*>(e)) {
                    std::lock_guard<std::mutex> g(mu);
                    arrivedInBeta.push_back(std::string(j->id().c_str()) + " " + j->owner.c_str() + " " +
                                            j->scheddHost.c_str());
                    j->get_ref("test");
                    arrivedJobs.push_back(j);
                }
                if (e) disposeElement(e);
            });
        }
        if (!a->start() || !a->started()) return "alpha's scheduler daemon did not start:\n" + a->logText();
        if (betaRuns && (!b->start() || !b->started())) return "beta's scheduler daemon did not start:\n" + b->logText();
        for (ScheddSetup* s : {a.get(), b.get()})
            if ((s == a.get() || betaRuns) && !s->logHas("TLS between clusters is set up"))
                return "no TLS:\n" + s->logText();
        reports = std::make_unique<ReportPort>();
        return "";
    }

    // A job of one step for beta, owned by the test user, submitted at a1 with its executable
    // and its job command file (`jcfText`); its id, or "" when alpha did not take it. `shape`
    // may change the job before it is sent.
    std::string submitForBeta(const std::string& jcfText = "executable = /bin/true\n",
                              const std::function<void(Job*)>& shape = nullptr) {
        std::string host;
        int n = 0;
        if (!getJobid(a->port, host, n) || n <= 0) return "";
        Job* j = makeJob(n, kUser);
        j->submitHost = "a1";
        j->scheddHost = "a1";
        auto* ci = new ClusterInfo;
        ci->clusterList = {string("beta")};
        ci->submittingCluster = "alpha";
        ci->submittingUser = kUser;
        ci->submittingScheddHost = "a1";
        ci->reportPort = reports->peer.port();
        j->clusterInfo(ci);
        if (shape) shape(j);
        std::string exe = a->cluster.dir() + "/job.sh", jcf = a->cluster.dir() + "/job.cmd";
        std::ofstream(exe) << "#!/bin/sh\nexit 0\n";
        std::ofstream(jcf) << jcfText;
        int a1 = 0, a2 = 0;
        bool ok = sendJobArrival(a->port, j, [&](BvStream& s) {
            brev::wire::JobArrivalAnswer answer;
            if (!answer.decode(s) || (a1 = answer.code) != 1) return false;
            s.encode();
            for (const std::string& f : {exe}) {
                FileDesc* fd = FileDesc::open(f.c_str(), O_RDONLY, 0);
                long long m = NetFile(f.c_str(), fd, s).send();
                delete fd;
                if (m < 0) return false;
            }
            if (!brev::wire::CommandFileFlag{1}.encode(s) || !s.endofrecord(TRUE)) return false;
            FileDesc* fd = FileDesc::open(jcf.c_str(), O_RDONLY, 0);
            long long m = NetFile(jcf.c_str(), fd, s).send();
            delete fd;
            if (m < 0) return false;
            s.decode();
            s.skiprecord();
            if (!answer.decode(s)) return false;
            a2 = answer.code;
            return true;
        });
        j->rel_ref("test");
        return ok && a1 == 1 && a2 == 1 ? "a1." + std::to_string(n) : "";
    }

    // Waits until the submitting command was told `text`.
    bool told(const std::string& text, int seconds = 90) { return reports->told(text, seconds); }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (auto& r : reports->reports()) out.push_back(r.text);
        return out;
    }
    // Whether alpha's spool still holds files of the job (its number in the names).
    bool alphaSpoolHolds(const std::string& id) {
        char prefix[32];
        snprintf(prefix, sizeof prefix, "job%06d.", atoi(id.substr(id.rfind('.') + 1).c_str()));
        DIR* d = opendir(a->spool.c_str());
        bool found = false;
        while (dirent* e = d ? readdir(d) : nullptr)
            if (std::string(e->d_name).rfind(prefix, 0) == 0) found = true;
        if (d) closedir(d);
        return found;
    }
    std::vector<std::string> arrived() {
        std::lock_guard<std::mutex> g(mu);
        return arrivedInBeta;
    }
};

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (auto& s : v) out += s + "|";
    return out;
}

TEST_F(RemoteJobRoad, AJobForBetaIsHandedOverReparsedAsItsOwnerAndTakenInUnderItsIdFromAlpha) {
    ASSERT_EQ(start(), "");
    std::string id = submitForBeta();
    ASSERT_NE(id, "") << a->logText();
    EXPECT_TRUE(told("Job " + id + " has been submitted to cluster \"beta\"\n")) << joined(texts()) << b->logText();
    std::vector<std::string> t = texts();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t[0], "Job " + id + " assigned to local outbound Schedd a1.\n");
    EXPECT_TRUE(told("Job " + id + " assigned to remote inbound Schedd b1.\n", 1)) << joined(t);
    // Beta's central manager has the job under alpha's id, owned by the user, held by b1.
    ASSERT_TRUE(brevtest::waitUntil([&] { return !arrived().empty(); })) << b->logText();
    EXPECT_EQ(arrived()[0], id + " " + kUser + " b1");
    // Nothing of it stays in alpha.
    EXPECT_TRUE(brevtest::waitUntil([&] { return !alphaSpoolHolds(id); })) << a->logText();
}

// A parallel job of alpha checkpointed through the checkpoint/restart product, run in beta
// (in a network namespace of the test's own with the vipserver and interface command
// stand-ins): beta's re-parse of the job command file keeps the step's product mark and job
// id, so the start order of beta's central manager (the step as it was told of it, placed on
// beta's two fake execution machines, instances 0 and 1 on the first and 2 and 3 on the
// second) takes the addresses and writes the files as the owner, and the completion gives
// every address back once.
TEST_F(RemoteJobRoad, AProductCheckpointedParallelJobOfAlphaTakesItsAddressesInBetaAndGivesThemBackOnce) {
    VipNamespace ns;
    if (!ns.why.empty()) BREV_SKIP_UNLESS_CI(ns.why);
    std::string ck = ns.ownedDir("ck", kUser);
    ASSERT_FALSE(ck.empty());
    const char* kBx1 = "127.0.7.7";  // beta's fake execution machines, named by their addresses
    const char* kBx2 = "127.0.7.8";
    bool numbered = false;
    configure = [&](ScheddSetup& alpha, ScheddSetup& beta) {
        numbered = numberJobsByPort(alpha);
        for (auto& [k, v] : ns.keywords()) beta.cluster.set(k, v);
        beta.cluster.set("SCHEDD_DEBUG", "D_ALWAYS D_MUSTER D_JOB D_CKPT D_FULLDEBUG");
        beta.cluster.machine(kBx1, kBx1);
        beta.cluster.machine(kBx2, kBx2);
    };
    ASSERT_EQ(start(), "");
    ASSERT_TRUE(numbered);
    for (brevtest::FakePeer* p : {b->exec1.get(), b->exec2.get()}) onHierarchical(*p, [](HierarchicalCommunique&) {});
    struct passwd* pw = getpwnam(kUser);
    ASSERT_NE(pw, nullptr);

    std::string id = submitForBeta("job_type = parallel\nnode = 1\ntasks_per_node = 4\nexecutable = /bin/true\n"
                                   "checkpoint = yes\nckpt_dir = " + ck + "\nckpt_file = sub\n",
                                   [](Job* j) {
                                       Step* st = j->firstStep();
                                       st->number(0);  // named after the submitting host, a1
                                       st->stepType = Step::STEP_PARALLEL;
                                       st->stepVars()->checkpoint = 1;
                                       st->stepVars()->flags |= StepVars::SV_SNAPWELL;
                                       st->snapwellJobId = "swjob.6";
                                   });
    ASSERT_NE(id, "") << a->logText();
    ASSERT_TRUE(told("Job " + id + " has been submitted to cluster \"beta\"\n")) << joined(texts()) << b->logText();
    Job* in = nullptr;
    ASSERT_TRUE(brevtest::waitUntil([&] {
        std::lock_guard<std::mutex> g(mu);
        for (Job* j : arrivedJobs)
            if (std::string(j->id().c_str()) == id) in = j;
        return in != nullptr;
    })) << b->logText();

    // Beta's central manager places the step as it was told of it.
    const std::string step = id + ".0";
    const int dt = 1700000600;
    Step* st = in->firstStep();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(std::string(st->id().c_str()), step);
    Node* n = st->nodes().first();
    ASSERT_NE(n, nullptr);
    n->addMachine(string(kBx1));
    n->addMachine(string(kBx2));
    Task* master = n->masterTask();
    Task* tasks = nullptr;
    UiList<Task>::cursor_t tc = nullptr;
    for (Task* t = n->tasks().next(tc); t; t = n->tasks().next(tc))
        if (t != master && !tasks) tasks = t;
    ASSERT_NE(master, nullptr);
    ASSERT_NE(tasks, nullptr);
    auto* mi = new TaskInstance();
    mi->taskId = -1;
    mi->machineName = string(kBx1);
    master->addInstance(mi);
    tasks->instanceCount = 2;
    for (int i = 0; i < 4; i++) {
        auto* ti = new TaskInstance();
        ti->taskId = i;
        ti->machineName = string(i < 2 ? kBx1 : kBx2);
        tasks->addInstance(ti);
    }
    st->dispatchTime = dt;
    for (const char* m : {kBx1, kBx2})
        st->addMachine(dynamic_cast<BvMachine*>(Machine::get_machine(m)), new Status(Status::STATE_PENDING));
    brev::wire::StepAnswer answer{-99};
    ASSERT_TRUE(sendFrom(
        "127.0.7.2", b->port, 3, 3,
        [&](BvStream& s) {
            brev::wire::JobStartRequest order;
            order.stepId = string(step.c_str());
            order.step = st;
            return order.encode(s) != 0;
        },
        [&](BvStream& s) { return answer.decode(s) != 0; }));
    ASSERT_EQ(answer.value, 1) << b->logText();
    for (int code : {2, 4})
        for (const char* m : {kBx1, kBx2}) EXPECT_TRUE(accepted(report(m, b->port, step, dt, code)));
    ASSERT_TRUE(b->waitStepState(step, "->Running(new)")) << b->logText();

    std::string vip = brevtest::readFile(ck + "/sub/.ckpt_vip.dat");
    for (const char* line : {"BV_API_VERSION::version=410\n", "STEP_PEXA::virtual_ip=10.231.0.102\n",
                             "STEP::step_tovra_count=2\n", "STEP_TOVRA::virtual_ip=10.231.0.100:task_instance_count=2\n",
                             "TASK_INSTANCE::task_id=0:task_instance_adapter_count=0\n",
                             "STEP_TOVRA::virtual_ip=10.231.0.101:task_instance_count=2\n",
                             "TASK_INSTANCE::task_id=3:task_instance_adapter_count=0\n"})
        EXPECT_NE(vip.find(line), std::string::npos) << line << "\n" << vip << b->logText();
    EXPECT_EQ(brevtest::readFile(ck + "/sub/.snapwell_job_id.dat"), std::string("swjob.6\0", 8));
    struct stat sb;
    for (const char* f : {"/sub", "/sub/.ckpt_vip.dat", "/sub/.snapwell_job_id.dat"}) {
        ASSERT_EQ(lstat((ck + f).c_str(), &sb), 0) << f;
        EXPECT_EQ(sb.st_uid, pw->pw_uid) << f;
    }
    EXPECT_NE(access(("/tmp/.ckpt_vip.dat" + step).c_str(), F_OK), 0);
    EXPECT_NE(access(("/tmp/.snapwell_job_id.dat" + step).c_str(), F_OK), 0);
    EXPECT_TRUE(VipNamespace::mounted("10.231.0.103")) << b->logText();

    for (const char* m : {kBx1, kBx2}) EXPECT_TRUE(accepted(report(m, b->port, step, dt, 11)));
    ASSERT_TRUE(b->waitStepState(step, "->Completed(new)")) << b->logText();
    const std::string back = std::string("release ") + kNet + " 10.231.0.102 10.231.0.103 10.231.0.100 10.231.0.101\n";
    EXPECT_TRUE(brevtest::waitUntil([&] { return brevtest::countOf(ns.journal(), back) == 1; })) << ns.journal();
    EXPECT_EQ(brevtest::countOf(ns.journal(), "release "), 1) << ns.journal();
    EXPECT_FALSE(VipNamespace::mounted("10.231.0.103"));
}

TEST_F(RemoteJobRoad, ADrainedBetaRefusesTheJobAndAlphasCopyGoes) {
    ASSERT_EQ(start(), "");
    ASSERT_TRUE(sendFrom(kB1, b->port, BV_MASTER, transNumber(Trans::DrainSchedd), nullptr));
    ASSERT_TRUE(b->logHas("DRAIN_COMMAND: Schedd is draining."));
    std::string id = submitForBeta();
    ASSERT_NE(id, "") << a->logText();
    EXPECT_TRUE(told("bvsubmit: 2539-844 The selected inbound Schedd b1 is in the drained state.\n"))
        << joined(texts()) << a->logText() << b->logText();
    EXPECT_TRUE(brevtest::waitUntil([&] { return !alphaSpoolHolds(id); })) << a->logText();
    EXPECT_TRUE(arrived().empty());
}

// Alpha takes b1 for an inbound host of beta; beta has it as an outbound host only.
TEST_F(RemoteJobRoad, ABetaDaemonThatIsNoInboundHostTellsTheSubmitterAndRefusesWithFive) {
    ASSERT_EQ(start("b1", true, "b2"), "");
    std::string id = submitForBeta();
    ASSERT_NE(id, "") << a->logText();
    EXPECT_TRUE(told("bvsubmit: 2539-845 The selected inbound Schedd b1 is not configured to receive remote jobs from "
                     "cluster alpha.\n"))
        << joined(texts()) << b->logText();
    EXPECT_TRUE(a->logHas("2512-258 Remote Schedd b1 is not configured as an inbound_hosts for this cluster."))
        << a->logText();
    EXPECT_TRUE(brevtest::waitUntil([&] { return !alphaSpoolHolds(id); })) << a->logText();
    EXPECT_TRUE(arrived().empty());
}

TEST_F(RemoteJobRoad, WithEveryInboundHostDeadTheJobIsGivenUpWithMinus2AndLeavesAlpha) {
    ASSERT_EQ(start("b2", false), "");
    std::string id = submitForBeta();
    ASSERT_NE(id, "") << a->logText();
    std::string gaveUp = "bvsubmit: 2539-837 The job " + id + " failed to connect to the remote Schedd.\n";
    ASSERT_TRUE(told(gaveUp, 180)) << joined(texts()) << a->logText();
    for (auto& r : reports->reports()) {
        if (r.text == gaveUp) {
            EXPECT_EQ(r.rc, -2);
        }
    }
    EXPECT_TRUE(brevtest::waitUntil([&] { return !alphaSpoolHolds(id); })) << a->logText();
}

TEST_F(RemoteJobRoad, AlphasOwnMachineFirstInBetasInboundListTakesTheJobInWithoutAConnection) {
    ASSERT_EQ(start("a1 b1"), "");
    std::string id = submitForBeta();
    ASSERT_NE(id, "") << a->logText();
    ASSERT_TRUE(told("Job " + id + " assigned to remote inbound Schedd a1.\n")) << joined(texts()) << a->logText();
    std::vector<std::string> t = texts();
    ASSERT_EQ(t.size(), 3u) << joined(t);
    EXPECT_EQ(t[0], "Job " + id + " assigned to local outbound Schedd a1.\n");
    EXPECT_EQ(t[1], "Job " + id + " has been submitted to cluster \"alpha\"\n") << joined(t);
    // Alpha's own central manager has it; beta's daemon never heard of it.
    ASSERT_TRUE(brevtest::waitUntil([&] { return !arrived().empty(); })) << a->logText();
    EXPECT_EQ(arrived()[0], id + " " + kUser + " a1");
    EXPECT_FALSE(b->logHas("Receiving remote job", 1));
}

}  // namespace
