// What a step gets when it starts on a one-machine cluster: the owner's environment prolog the
// configuration names, the owner's groups as they are when the step starts, the number of
// networks the scheduler daemon learns from the execution daemon's first status report, the
// refusal of standard files that cannot be opened, and what becomes of an empty error file.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/support/FakePeer.h"
#include "tests/support/Skip.h"
#include "tests/support/OneMachine.h"
#include "tests/support/ProcScan.h"
#include "tests/support/TestUsers.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"

using namespace brevtest;

TEST(StepStart, TheConfiguredUserEnvironmentPrologRunsBeforeTheTask) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    std::string prolog = m.jobDir() + "/uprolog.sh";
    {
        std::ofstream p(prolog);
        p << "#!/bin/sh\necho \"prolog ran as $(id -un)\" > " << m.jobDir() << "/uprolog.ran\n"
          << "echo 'env FROM_PROLOG=yes'\n";
    }
    chmod(prolog.c_str(), 0755);
    m.cluster().set("JOB_USER_PROLOG", prolog);
    ASSERT_TRUE(m.start());
    std::string out;
    std::string id = m.submit("echo \"from prolog: $FROM_PROLOG\"\n", out);
    ASSERT_FALSE(id.empty()) << out;
    ASSERT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Completed", 60))
        << TestCluster::readFile(m.log("StarterLog"));
    EXPECT_NE(TestCluster::readFile(m.jobDir() + "/uprolog.ran").find("prolog ran as brevjob"), std::string::npos)
        << TestCluster::readFile(m.log("StarterLog"));
    EXPECT_NE(TestCluster::readFile(m.jobDir() + "/job1.out").find("from prolog: yes"), std::string::npos)
        << TestCluster::readFile(m.jobDir() + "/job1.out");
}

// The scheduler daemon asks for the number of networks in its answer to a status report (99)
// while it knows none; the execution daemon sends its count each time, and a machine without
// networks counts 0, which tells the scheduler daemon nothing, so it asks again next time.
// Every such exchange completes and every step still runs to its end.
TEST(StepStart, EveryAskForTheNumberOfNetworksIsAnsweredByTheExecutionDaemon) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    m.cluster().set("SCHEDD_DEBUG", "D_ALWAYS D_FULLDEBUG D_TRANSACTION D_SNAPWELL");
    ASSERT_TRUE(m.start());
    std::string out;
    for (int i = 1; i <= 2; ++i) {
        std::string id = m.submit("echo hello\n", out);
        ASSERT_EQ(id, "node1." + std::to_string(i)) << out;
        ASSERT_TRUE(TestCluster::waitForCount(m.log("SchedLog"), "->Completed", i, 60))
            << TestCluster::readFile(m.log("SchedLog"));
    }
    std::string log = TestCluster::readFile(m.log("SchedLog"));
    int asked = TestCluster::countOf(m.log("SchedLog"), "asking for number_of_networks.");
    EXPECT_GE(asked, 4) << log;  // at least Running and Completed of each step
    EXPECT_EQ(TestCluster::countOf(m.log("SchedLog"), "received number_of_networks=0 from Startd node1"), asked) << log;
    EXPECT_EQ(log.find("Error receiving num_network"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error sending acknowledgement"), std::string::npos) << log;
}

namespace {

std::set<gid_t> groupListOf(const std::string& user) {
    struct passwd* pw = ::getpwnam(user.c_str());
    if (!pw) return {};
    int n = 64;
    std::vector<gid_t> gs(static_cast<size_t>(n));
    while (::getgrouplist(user.c_str(), pw->pw_gid, gs.data(), &n) < 0) gs.resize(static_cast<size_t>(n));
    gs.resize(static_cast<size_t>(n));
    return {gs.begin(), gs.end()};
}

std::set<gid_t> parseIds(const std::string& text) {
    std::set<gid_t> ids;
    std::istringstream in(text);
    unsigned long v;
    while (in >> v) ids.insert(static_cast<gid_t>(v));
    return ids;
}

// The process ids of the starters the daemon `parent` has started.
std::vector<pid_t> startersOf(pid_t parent) {
    std::vector<pid_t> found;
    for (const auto& [pid, name] : brevtest::childrenOf(parent))
        if (name == "Brev_starter") found.push_back(pid);
    return found;
}

}  // namespace

// A step runs with its owner's groups as the group database has them when the step starts: a
// group the owner joined a moment before is among them, whether the step has a starter of
// its own or a prestarted one. A starter started for its step gets them from the execution
// daemon and loads none of the name service's modules (files answer the rest of its lookups
// from the C library itself); the hand-over never reaches the step's environment, and a list
// the job's own environment names is only a variable of the job.
TEST(StepStart, AStepRunsWithTheGroupsItsOwnerHasWhenItStarts) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    const std::string user = OneMachine::jobUser(), group = "brevjoined";
    struct Leave {
        std::string user, group;
        ~Leave() { brevtest::removeFromGroup(user, group); }
    } leave{user, group};
    for (const char* prestarted : {"0", "1"}) {
        SCOPED_TRACE(std::string("PRESTARTED_STARTERS ") + prestarted);
        ASSERT_TRUE(brevtest::removeFromGroup(user, group));
        OneMachine m;
        m.cluster().set("PRESTARTED_STARTERS", prestarted);
        ASSERT_TRUE(m.start());
        const std::string go = m.jobDir() + "/go";
        auto file = [&](const char* what, int n) { return m.jobDir() + "/" + what + std::to_string(n); };
        auto script = [&](int n) {
            return "id -G > " + file("groups", n) + "\nenv > " + file("env", n) + "\necho $PPID > " + file("parent", n) +
                   "\nwhile [ ! -e " + go + " ]; do sleep 0.05; done\n";
        };
        auto started = [&](int n) {
            return brevtest::waitUntil([&] { return !brevtest::readFile(file("parent", n)).empty(); }, 60s);
        };
        // The first job names a list of its own in its environment, which changes nothing.
        std::string out;
        ASSERT_EQ(m.submit(script(1), out, {"environment = BREV_OWNER_GROUPS=" + user + ":0"}), "node1.1") << out;
        ASSERT_TRUE(started(1)) << brevtest::readFile(m.log("StarterLog"));
        EXPECT_EQ(parseIds(brevtest::readFile(file("groups", 1))), groupListOf(user));
        if (std::string(prestarted) == "0") {
            std::vector<pid_t> starters = startersOf(m.pid("Brev_startd"));
            ASSERT_EQ(starters.size(), 1u);
            EXPECT_EQ(std::to_string(starters[0]) + "\n", brevtest::readFile(file("parent", 1)));
            std::string maps = brevtest::readFile("/proc/" + std::to_string(starters[0]) + "/maps");
            ASSERT_FALSE(maps.empty());
            EXPECT_EQ(maps.find("libnss_"), std::string::npos) << maps;
        }

        // Joined now, within the lifetime of the daemons' cached entries.
        ASSERT_TRUE(brevtest::addToGroup(user, group));
        struct group* g = ::getgrnam(group.c_str());
        ASSERT_NE(g, nullptr);
        gid_t joined = g->gr_gid;
        ASSERT_EQ(m.submit(script(2), out), "node1.2") << out;
        ASSERT_TRUE(started(2)) << brevtest::readFile(m.log("StarterLog"));
        std::set<gid_t> second = parseIds(brevtest::readFile(file("groups", 2)));
        EXPECT_EQ(second, groupListOf(user));
        EXPECT_EQ(second.count(joined), 1u);

        { std::ofstream(go.c_str()) << ""; }
        ASSERT_TRUE(TestCluster::waitForCount(m.log("SchedLog"), "->Completed", 2, 60))
            << TestCluster::readFile(m.log("SchedLog"));
        EXPECT_NE(brevtest::readFile(file("env", 1)).find("BREV_OWNER_GROUPS=" + user + ":0"), std::string::npos);
        EXPECT_EQ(brevtest::readFile(file("env", 2)).find("BREV_OWNER_GROUPS"), std::string::npos);
    }
}

// A step whose output is a pipe with nobody reading it is refused at its start with the
// reason, and its starter goes on serving: the step is removed when asked (the privilege check
// once waited in the pipe's open, and the starter with it, whatever came after).
TEST(StepStart, AStepWhoseOutputIsAPipeWithoutAReaderIsRefusedAndCanBeRemoved) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    const std::string fifo = m.jobDir() + "/out.fifo";
    struct passwd* owner = getpwnam(OneMachine::jobUser().c_str());
    ASSERT_TRUE(owner);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(chown(fifo.c_str(), owner->pw_uid, owner->pw_gid), 0);
    std::string out;
    ASSERT_EQ(m.submit("echo never\n", out, {"output = " + fifo}), "node1.1") << out;
    EXPECT_TRUE(TestCluster::waitForText(m.log("SchedLog"),
                                         "Cannot open stdout file. " + fifo + ": No such device or address (6)", 30))
        << TestCluster::readFile(m.log("StarterLog"));
    string sid("node1.1.0"), user(OneMachine::jobUser().c_str());
    int ack = -99;
    ASSERT_TRUE(sendTransaction("127.0.0.1", m.port("SCHEDD_STREAM_PORT"), 3, 2, 6,
                                [&](BvStream& s) { return s.route(sid) && s.route(user); },
                                [&](BvStream& s) { return s.route(ack) != 0; }));
    EXPECT_EQ(ack, 1);
    EXPECT_TRUE(TestCluster::waitForText(m.log("SchedLog"), "->Removed", 30)) << TestCluster::readFile(m.log("SchedLog"));
}

// A step that wrote no errors removes its empty error file, unless another step still has
// that file open: then what the other step writes later stays.
TEST(StepStart, AnEmptyErrorFileGoesUnlessAnotherStepStillWritesIt) {
    if (OneMachine::jobUser().empty()) BREV_SKIP_UNLESS_CI("needs root to create the job user");
    OneMachine m;
    ASSERT_TRUE(m.start());
    std::string out;
    // Two steps with one error file, both running: the first ends once the second has the file
    // open, and the second writes to it after the first has ended.
    const std::string marks = m.jobDir() + "/marks.";
    const std::string shared = m.submit("case $BREV_STEP_ID in\n"
                                        "*.0) while [ ! -f " + marks + "open ]; do sleep 0.1; done; touch " + marks + "ended;;\n"
                                        "*.1) touch " + marks + "open; while [ ! -f " + marks + "ended ]; do sleep 0.1; done\n"
                                        "     sleep 2; echo late >&2;;\n"
                                        "esac\n",
                                        out, {"step later"});
    ASSERT_EQ(shared, "node1.1") << out;
    const std::string alone = m.submit("echo fine\n", out);
    ASSERT_EQ(alone, "node1.2") << out;
    ASSERT_TRUE(waitUntil(
        [&] {
            auto done = OneMachine::completions(TestCluster::readFile(m.log("SchedLog")));
            return done.count(shared + ".0") && done.count(shared + ".1") && done.count(alone + ".0");
        },
        std::chrono::seconds(90)))
        << TestCluster::readFile(m.log("SchedLog"));
    EXPECT_EQ(TestCluster::readFile(m.jobDir() + "/job1.err"), "late\n");
    EXPECT_EQ(TestCluster::readFile(m.jobDir() + "/job2.out"), "fine\n");
    EXPECT_NE(access((m.jobDir() + "/job2.err").c_str(), F_OK), 0);
}
