// The virtual addresses of a parallel step checkpointed through the checkpoint/restart
// product: the route to the vipserver, the restart's line rules and refusals, and, in a
// network namespace of the test's own with the vipserver stand-in and the interface command
// stand-in, the first start's files and mount, the give-back and the restart's claims.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/ConfigReader.h"
#include "core/Log.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "schedd/SqSnapwell.h"
#include "schedd/records/ScheddRecords.h"
#include "tests/support/FakePeer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Skip.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestUsers.h"
#include "tests/support/Wait.h"
#include "schedd/tests/SqSnapwellSupport.h"

using brevtest::readFile;
using sqtest::VipNamespace;
using sqtest::kNet;
const char* const kUser = "brevjob";

namespace {

// Instances of the plain task: (task id, machine) in order; the master task runs on `master`.
struct Layout {
    std::vector<std::pair<std::string, int>> machines;  // name, usage count
    std::vector<std::pair<int, std::string>> instances;
    std::string master;
    int instancesPerMachine = 2;
};

// A job of one parallel step checkpointed through the product, laid out as asked; job `number`
// of this process's own range, as the files in /tmp are named by the step id.
struct ProductStep {
    Job* job = nullptr;
    SqStep* st = nullptr;
    explicit ProductStep(const Layout& l, int number = 1, const std::string& subdir = "/ck/sub") {
        Step::_allocFcn = SqStep::createSqStep;
        Job::_allocFcn = SqJob::createSqJob;
        job = Job::createNew();
        job->get_ref("test");
        job->number = sqtest::ownJobNumber(number);
        job->submitHost = "vhost";
        job->owner = "brevjob";
        st = static_cast<SqStep*>(Step::createNew());
        job->addStep(st);
        st->number(0);
        st->stepType = Step::STEP_PARALLEL;
        StepVars* v = st->stepVars();
        v->checkpoint = 1;
        v->flags |= StepVars::SV_SNAPWELL;
        v->ckptDir = "/ck";
        v->ckptFile = string(subdir.c_str());
        st->snapwellJobId = "swjob.42";
        if (l.machines.empty()) return;
        Node* n = st->addNode(new Node());
        for (auto& m : l.machines) n->addMachine(string(m.first.c_str()), m.second);
        if (!l.master.empty()) {
            Task* mt = n->addTask(new Task());
            mt->type = Task::TASK_MASTER;
            auto* ti = new TaskInstance();
            ti->taskId = -1;
            ti->machineName = string(l.master.c_str());
            mt->addInstance(ti);
        }
        Task* t = n->addTask(new Task());
        t->instanceCount = l.instancesPerMachine;
        for (auto& i : l.instances) {
            auto* ti = new TaskInstance();
            ti->taskId = i.first;
            ti->machineName = string(i.second.c_str());
            t->addInstance(ti);
        }
    }
    ~ProductStep() { job->rel_ref("test"); }
};

// Two machines, instances 0 and 1 on the first, 2 and 3 on the second.
const Layout kTwoByTwo{{{"vipa", 1}, {"vipb", 1}}, {{0, "vipa"}, {1, "vipa"}, {2, "vipb"}, {3, "vipb"}}, "vipa"};

}  // namespace

// The interface of the best route: an address is never found inside another, the longest
// prefix wins, then the lowest metric; a route that is down is not taken.
TEST(SnapwellRoute, TheBestUpRouteToTheVipserverNamesTheInterface) {
    const std::string table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"   // default
        "eth1\t0A00000A\t00000000\t0001\t0\t0\t0\tFFFFFFFF\t0\t0\t0\n"     // host 10.0.0.10
        "eth2\t0000000A\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"     // 10.0.0.0/16
        "eth3\t0000000A\t00000000\t0001\t0\t0\t5\t0000FFFF\t0\t0\t0\n"     // the same, metric 5
        "eth4\t0000A8C0\t00000000\t0000\t0\t0\t0\t0000FFFF\t0\t0\t0\n";    // 192.168.0.0/16, down
    struct {
        const char* address;
        const char* interface;
    } cases[] = {
        {"10.0.0.1", "eth2"},       // not the host route of 10.0.0.10
        {"10.0.0.10", "eth1"},      // the longest prefix
        {"192.168.5.5", "eth0"},    // the down route is passed over
        {"8.8.8.8", "eth0"},
        {"not-an-address", ""},
    };
    for (auto& c : cases) EXPECT_EQ(sqsnapwell::routeInterface(table, c.address), c.interface) << c.address;
    EXPECT_EQ(sqsnapwell::routeInterface(table.substr(0, table.find('\n') + 1), "10.0.0.1"), "") << "no route at all";
}

// The restart's reader: each line rule and each refusal, against the step of two machines
// with two instances each.
TEST(SnapwellRestartFile, LineRulesAndRefusals) {
    const std::string head = "BV_API_VERSION::version=410\nSTEP_PEXA::virtual_ip=10.1.0.3\nSTEP::step_tovra_count=2\n";
    const std::string body = "STEP_TOVRA::virtual_ip=10.1.0.1:task_instance_count=2\n"
                             "TASK_INSTANCE::task_id=0:task_instance_adapter_count=0\n"
                             "TASK_INSTANCE::task_id=1:task_instance_adapter_count=0\n"
                             "STEP_TOVRA::virtual_ip=10.1.0.2:task_instance_count=2\n"
                             "TASK_INSTANCE::task_id=2:task_instance_adapter_count=0\n"
                             "TASK_INSTANCE::task_id=3:task_instance_adapter_count=0\n";
    auto replace = [](std::string s, const std::string& from, const std::string& to) {
        size_t at = s.find(from);
        return at == std::string::npos ? s : s.replace(at, from.size(), to);
    };
    struct Case {
        const char* what;
        std::string text;
        const char* logged;  // null: accepted
    } cases[] = {
        {"the writer's file", head + body, nullptr},
        {"a larger recorded machine count", replace(head, "count=2", "count=5") + body, nullptr},
        {"trailing lines are not read", head + body + "garbage\n", nullptr},
        {"version 409", replace(head, "=410", "=409") + body,
         "was created with BV_API_VERSION 409.  This Schedd is running 410."},
        {"410 without its newline reads as 41", "BV_API_VERSION::version=410", "BV_API_VERSION 41.  This Schedd"},
        {"no version key", "VERSION=410\n" + head.substr(head.find('\n') + 1) + body, "Error reading BV_API_VERSION"},
        {"no master record", replace(head, "STEP_PEXA::", "PEXA::") + body, "Error reading STEP_PEXA"},
        {"a master address that is no IPv4 address", replace(head, "10.1.0.3", "/etc/shadow") + body,
         "Error reading STEP_PEXA"},
        {"no machine count", replace(head, "step_tovra_count", "tovra") + body, "Error reading step tovra count"},
        {"a smaller recorded machine count", replace(head, "count=2", "count=1") + body,
         "has tovra count of 1, but this job step has at least 2 machines."},
        {"a machine record's count differs", head + replace(body, "task_instance_count=2", "task_instance_count=3"),
         "has a task instance count of 3 for machine vipa, but this job step has 2."},
        {"a machine address that is no IPv4 address", head + replace(body, "10.1.0.1:", "10.1.0.999:"),
         "Error reading STEP_TOVRA"},
        {"a task id differs", head + replace(body, "task_id=1:", "task_id=7:"), "Task ID mismatch encountered."},
        {"no task instance record", head + replace(body, "TASK_INSTANCE::task_id=2", "TASK::task_id=2"),
         "Error reading TASK_INSTANCE"},
        {"the file ends early", head + body.substr(0, body.find("STEP_TOVRA::virtual_ip=10.1.0.2")),
         "Error reading line from file"},
    };
    for (Case& c : cases) {
        brevtest::LogCapture log(D_ALWAYS | D_CKPT);
        ProductStep p(kTwoByTwo);
        std::vector<string> addrs;
        int rc = p.st->applyVipFile(c.text, string("/ck/sub/.ckpt_vip.dat"), addrs);
        if (!c.logged) {
            EXPECT_EQ(rc, 0) << c.what << "\n" << log.text();
            EXPECT_EQ(p.st->masterVirtualAddress, "10.1.0.3") << c.what;
            EXPECT_EQ(addrs, (std::vector<string>{string("10.1.0.1"), string("10.1.0.2")})) << c.what;
            continue;
        }
        EXPECT_EQ(rc, -1) << c.what;
        EXPECT_TRUE(log.has(c.logged)) << c.what << "\n" << log.text();
    }
}

// Both instances on a machine take its address, an address recorded for two machines is
// claimed once, and a line longer than a read buffer is read in two parts.
TEST(SnapwellRestartFile, InstancesTakeTheirMachinesAddressAndEachAddressIsListedOnce) {
    ProductStep p(kTwoByTwo);
    std::string text = "BV_API_VERSION::version=410\nSTEP_PEXA::virtual_ip=10.1.0.3\nSTEP::step_tovra_count=2\n"
                       "STEP_TOVRA::virtual_ip=10.1.0.1:task_instance_count=2\n"
                       "TASK_INSTANCE::task_id=0:task_instance_adapter_count=0\n"
                       "TASK_INSTANCE::task_id=1:task_instance_adapter_count=0\n"
                       "STEP_TOVRA::virtual_ip=10.1.0.1:task_instance_count=2\n"
                       "TASK_INSTANCE::task_id=2:task_instance_adapter_count=0\n"
                       "TASK_INSTANCE::task_id=3:task_instance_adapter_count=0\n";
    std::vector<string> addrs;
    ASSERT_EQ(p.st->applyVipFile(text, string("f"), addrs), 0);
    EXPECT_EQ(addrs, std::vector<string>{string("10.1.0.1")});
    Node* n = p.st->nodes().first();
    UiList<Task>::cursor_t c = nullptr;
    n->tasks().next(c);
    Task* plain = n->tasks().next(c);
    UiList<TaskInstance>::cursor_t ic = nullptr;
    for (TaskInstance* ti = plain->instances().next(ic); ti; ti = plain->instances().next(ic))
        EXPECT_EQ(ti->virtualAddress, "10.1.0.1") << ti->taskId;
    EXPECT_TRUE(n->masterTask()->firstInstance()->virtualAddress.empty()) << "the master task has no record";

    std::string line(9000, 'x');
    size_t at = 0;
    std::string got;
    ASSERT_TRUE(sqsnapwell::nextLine(line + "\n", at, got));
    EXPECT_EQ(got.size(), 8191u);
    ASSERT_TRUE(sqsnapwell::nextLine(line + "\n", at, got));
    EXPECT_EQ(got.size(), 9001u - 8191u);
    EXPECT_FALSE(sqsnapwell::nextLine(line + "\n", at, got));
}

// A step without nodes or without machines is refused, the daemon goes on; serial steps and
// steps outside the product take nothing and touch nothing.
TEST(SnapwellStart, StepsWithoutAddressesToTakeAreLeftAloneAndAStepWithoutNodesIsRefused) {
    brevtest::LogCapture log(D_ALWAYS);
    string file, error;
    ProductStep none(Layout{});
    EXPECT_EQ(none.st->addSnapwellVirtualInfo(file, error, nullptr), -1);
    EXPECT_TRUE(log.has("doesn't have any Node objects.")) << log.text();
    struct {
        const char* what;
        void (*change)(SqStep*);
    } cases[] = {
        {"serial", [](SqStep* s) { s->stepType = Step::STEP_SERIAL; }},
        {"not checkpointable", [](SqStep* s) { s->stepVars()->checkpoint = StepVars::CKPT_NOT_CHECKPOINTABLE; }},
        {"not the product's", [](SqStep* s) { s->stepVars()->flags &= ~StepVars::SV_SNAPWELL; }},
        {"a restart", [](SqStep* s) { s->stepVars()->flags |= StepVars::SV_RESTART; }},
    };
    for (auto& c : cases) {
        ProductStep p(kTwoByTwo);
        c.change(p.st);
        string f("untouched");
        EXPECT_EQ(p.st->addSnapwellVirtualInfo(f, error, nullptr), 0) << c.what;
        EXPECT_EQ(f, "untouched") << c.what;
        EXPECT_TRUE(p.st->virtual_addresses_released) << c.what;
    }
}

// ---------------------------------------------------------------- in a network namespace

namespace {

uid_t uidOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : (uid_t)-1;
}

}  // namespace

// The first start: M + 2 addresses; the file as the restart reads it; the last address on the
// interface; both files in the subdirectory as the owner's, /tmp clean; then one give-back of
// every address, the alias gone, and a second release that sends nothing.
TEST(SnapwellNamespace, AFirstStartWritesTheFilesMountsTheAliasAndGivesEverythingBackOnce) {
    VipNamespace ns;
    if (ns.why.empty()) ns.install(kUser);
    if (!ns.why.empty()) BREV_SKIP_UNLESS_CI(ns.why);
    brevtest::LogCapture log(D_ALWAYS | D_CKPT);
    std::string subdir = ns.ownedDir("ck", kUser) + "/sub dir;$(x)";
    ProductStep p(kTwoByTwo, 7, subdir);
    string vipFile, jobIdFile, error;
    ASSERT_EQ(p.st->addSnapwellVirtualInfo(vipFile, error, nullptr), 0) << error.c_str() << log.text();
    std::string id = p.st->id().str();
    EXPECT_EQ(vipFile, "/tmp/.ckpt_vip.dat" + id);
    const std::string expected = "BV_API_VERSION::version=410\nSTEP_PEXA::virtual_ip=10.231.0.102\n"
                                 "STEP::step_tovra_count=2\n"
                                 "STEP_TOVRA::virtual_ip=10.231.0.100:task_instance_count=2\n"
                                 "TASK_INSTANCE::task_id=0:task_instance_adapter_count=0\n"
                                 "TASK_INSTANCE::task_id=1:task_instance_adapter_count=0\n"
                                 "STEP_TOVRA::virtual_ip=10.231.0.101:task_instance_count=2\n"
                                 "TASK_INSTANCE::task_id=2:task_instance_adapter_count=0\n"
                                 "TASK_INSTANCE::task_id=3:task_instance_adapter_count=0\n";
    EXPECT_EQ(readFile(vipFile.str()), expected);
    EXPECT_EQ(p.st->snapwell_schedd_interface_name, "bvv0");
    EXPECT_TRUE(VipNamespace::mounted("10.231.0.103")) << log.text();
    EXPECT_TRUE(log.has("CKPT_VIP: ")) << "the vipserver requests are timed";

    ASSERT_EQ(SqStep::writeVipFile(vipFile, string(subdir.c_str()), string(kUser), error), 0) << error.c_str()
                                                                                                 << log.text();
    ASSERT_EQ(p.st->createSnapwellJobIdFile(jobIdFile, error), 0);
    ASSERT_EQ(SqStep::writeSnapwellJobIdFile(jobIdFile, string(subdir.c_str()), string(kUser), error), 0)
        << error.c_str() << log.text();
    struct passwd* pw = getpwnam(kUser);
    ASSERT_TRUE(pw);
    EXPECT_EQ(readFile(subdir + "/.ckpt_vip.dat"), expected);
    EXPECT_EQ(readFile(subdir + "/.snapwell_job_id.dat"), std::string("swjob.42\0", 9));
    for (const char* f : {"", "/.ckpt_vip.dat", "/.snapwell_job_id.dat"}) EXPECT_EQ(uidOf(subdir + f), pw->pw_uid) << f;
    EXPECT_NE(access(vipFile.c_str(), F_OK), 0) << "/tmp is clean";
    EXPECT_NE(access(jobIdFile.c_str(), F_OK), 0);

    std::string before = ns.journal();
    p.st->releaseVirtualAddresses(nullptr);
    std::string released = ns.journal().substr(before.size());
    EXPECT_EQ(brevtest::countOf(released, "release " + std::string(kNet) +
                                              " 10.231.0.102 10.231.0.103 10.231.0.100 10.231.0.101\n"),
              1)
        << released;
    EXPECT_FALSE(VipNamespace::mounted("10.231.0.103"));
    std::string after = ns.journal();
    p.st->releaseVirtualAddresses(nullptr);
    EXPECT_EQ(ns.journal(), after) << "a second release sends nothing";
}

// The restart: the master and each machine address claimed once with "use", one fresh address
// mounted, the job id read back as the owner; a link in place of a file is refused.
TEST(SnapwellNamespace, ARestartClaimsTheRecordedAddressesOnceAndRefusesALink) {
    VipNamespace ns;
    if (ns.why.empty()) ns.install(kUser);
    if (!ns.why.empty()) BREV_SKIP_UNLESS_CI(ns.why);
    brevtest::LogCapture log(D_ALWAYS | D_CKPT);
    std::string subdir = ns.ownedDir("ck", kUser);
    {
        std::ofstream(subdir + "/.ckpt_vip.dat")
            << "BV_API_VERSION::version=410\nSTEP_PEXA::virtual_ip=10.231.0.110\nSTEP::step_tovra_count=2\n"
               "STEP_TOVRA::virtual_ip=10.231.0.111:task_instance_count=2\n"
               "TASK_INSTANCE::task_id=0:task_instance_adapter_count=0\n"
               "TASK_INSTANCE::task_id=1:task_instance_adapter_count=0\n"
               "STEP_TOVRA::virtual_ip=10.231.0.112:task_instance_count=2\n"
               "TASK_INSTANCE::task_id=2:task_instance_adapter_count=0\n"
               "TASK_INSTANCE::task_id=3:task_instance_adapter_count=0\n";
        std::ofstream(subdir + "/.snapwell_job_id.dat") << std::string("swjob.77\0", 9);
    }
    ProductStep p(kTwoByTwo, 8, subdir);
    p.st->stepVars()->flags |= StepVars::SV_RESTART;
    p.st->snapwellJobId = "";
    string error;
    ASSERT_EQ(p.st->addSnapwellVirtualRestartInfo(error, string(kUser), nullptr), 0) << error.c_str() << log.text();
    ASSERT_EQ(p.st->addSnapwellJobIdInfo(error, string(kUser)), 0) << error.c_str();
    EXPECT_EQ(p.st->snapwellJobId, "swjob.77");
    std::string id = p.st->id().str();
    EXPECT_EQ(brevtest::countOf(ns.journal(), "use " + std::string(kNet) + " " + id +
                                                  " 10.231.0.110 10.231.0.111 10.231.0.112\n"),
              1)
        << ns.journal();
    EXPECT_EQ(brevtest::countOf(ns.journal(), "get " + std::string(kNet) + " " + id + " 10.231.0.100\n"), 1);
    EXPECT_TRUE(VipNamespace::mounted("10.231.0.100"));
    p.st->releaseVirtualAddresses(nullptr);
    EXPECT_EQ(brevtest::countOf(ns.journal(), "release " + std::string(kNet) +
                                                  " 10.231.0.110 10.231.0.100 10.231.0.111 10.231.0.112\n"),
              1)
        << ns.journal();

    // A job id that is not printable text is not taken.
    std::ofstream(subdir + "/.snapwell_job_id.dat", std::ios::trunc) << std::string("sw\njob\0", 7);
    string e0;
    EXPECT_EQ(p.st->addSnapwellJobIdInfo(e0, string(kUser)), -1);
    EXPECT_EQ(p.st->snapwellJobId, "swjob.77");

    // A link the owner put in place of a file is never followed, by the daemon or anyone.
    std::string secret = ns.dir().file("secret");
    std::ofstream(secret) << "BV_API_VERSION::version=410\n";
    for (const char* f : {"/.ckpt_vip.dat", "/.snapwell_job_id.dat"}) {
        unlink((subdir + f).c_str());
        ASSERT_EQ(symlink(secret.c_str(), (subdir + f).c_str()), 0);
    }
    ProductStep q(kTwoByTwo, 9, subdir);
    q.st->stepVars()->flags |= StepVars::SV_RESTART;
    string e1, e2;
    EXPECT_EQ(q.st->addSnapwellVirtualRestartInfo(e1, string(kUser), nullptr), -1);
    EXPECT_NE(e1.str().find("Unable to open file " + subdir + "/.ckpt_vip.dat for reading, errno=40"),
              std::string::npos)
        << e1.c_str();
    EXPECT_EQ(q.st->addSnapwellJobIdInfo(e2, string(kUser)), -1);
    EXPECT_NE(e2.str().find("Cannot open checkpoint snapwell job id file"), std::string::npos) << e2.c_str();
}

// A mount that fails gives every address back at once, and the caller's release then sends
// nothing.
TEST(SnapwellNamespace, AFailedMountGivesEveryAddressBackAtOnce) {
    VipNamespace ns("255.0.255.0");  // not a netmask: the interface command refuses it
    if (ns.why.empty()) ns.install(kUser);
    if (!ns.why.empty()) BREV_SKIP_UNLESS_CI(ns.why);
    brevtest::LogCapture log(D_ALWAYS | D_CKPT);
    ProductStep p(kTwoByTwo, 10, ns.ownedDir("ck", kUser));
    string file, error;
    EXPECT_EQ(p.st->addSnapwellVirtualInfo(file, error, nullptr), -1);
    EXPECT_TRUE(log.has("mounting virtual interface failed, vip = 10.231.0.103")) << log.text();
    std::string id = p.st->id().str();
    EXPECT_EQ(brevtest::countOf(ns.journal(), "release " + std::string(kNet) +
                                                  " 10.231.0.100 10.231.0.101 10.231.0.102 10.231.0.103\n"),
              1)
        << ns.journal();
    std::string after = ns.journal();
    p.st->releaseVirtualAddresses(nullptr);
    EXPECT_EQ(ns.journal(), after);

    // A restart whose mount fails: the fresh address goes back at once, and the addresses the
    // restart claimed again go back with the caller's release.
    std::string subdir = ns.ownedDir("re", kUser);
    std::ofstream(subdir + "/.ckpt_vip.dat")
        << "BV_API_VERSION::version=410\nSTEP_PEXA::virtual_ip=10.231.0.110\nSTEP::step_tovra_count=2\n"
           "STEP_TOVRA::virtual_ip=10.231.0.111:task_instance_count=2\n"
           "TASK_INSTANCE::task_id=0:task_instance_adapter_count=0\n"
           "TASK_INSTANCE::task_id=1:task_instance_adapter_count=0\n"
           "STEP_TOVRA::virtual_ip=10.231.0.112:task_instance_count=2\n"
           "TASK_INSTANCE::task_id=2:task_instance_adapter_count=0\n"
           "TASK_INSTANCE::task_id=3:task_instance_adapter_count=0\n";
    ProductStep r(kTwoByTwo, 12, subdir);
    r.st->stepVars()->flags |= StepVars::SV_RESTART;
    EXPECT_EQ(r.st->addSnapwellVirtualRestartInfo(error, string(kUser), nullptr), -1);
    EXPECT_EQ(brevtest::countOf(ns.journal(), "release " + std::string(kNet) + " 10.231.0.100\n"), 1) << ns.journal();
    r.st->releaseVirtualAddresses(nullptr);
    EXPECT_EQ(brevtest::countOf(ns.journal(), "release " + std::string(kNet) + " 10.231.0.110 10.231.0.111 10.231.0.112\n"),
              1)
        << ns.journal();
}

// A machine that only the master task uses counts in the file's machine count, and its address
// goes back right after the walk instead of staying taken for good.
TEST(SnapwellNamespace, AMachineOfTheMasterTaskAloneHasItsAddressBackAtOnce) {
    VipNamespace ns;
    if (ns.why.empty()) ns.install(kUser);
    if (!ns.why.empty()) BREV_SKIP_UNLESS_CI(ns.why);
    brevtest::LogCapture log(D_ALWAYS | D_CKPT);
    Layout l{{{"vipm", 1}, {"vipa", 1}, {"vipb", 1}}, {{0, "vipa"}, {1, "vipa"}, {2, "vipb"}, {3, "vipb"}}, "vipm"};
    ProductStep p(l, 11, ns.ownedDir("ck", kUser));
    string file, error;
    ASSERT_EQ(p.st->addSnapwellVirtualInfo(file, error, nullptr), 0) << error.c_str() << log.text();
    std::string text = readFile(file.str());
    EXPECT_NE(text.find("STEP::step_tovra_count=3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("STEP_PEXA::virtual_ip=10.231.0.103\n"), std::string::npos) << text;
    EXPECT_EQ(brevtest::countOf(ns.journal(), "release " + std::string(kNet) + " 10.231.0.102\n"), 1)
        << "the third machine position had no run: " << ns.journal();
    unlink(file.c_str());
    p.st->releaseVirtualAddresses(nullptr);
    EXPECT_EQ(brevtest::countOf(ns.journal(), "release " + std::string(kNet) +
                                                  " 10.231.0.103 10.231.0.104 10.231.0.100 10.231.0.101\n"),
              1)
        << ns.journal();
}
