// bvrstatus: its tables and summary from in-memory machines, its option conflicts and exit
// codes, and the machine query through a fake resource manager.
#include <gtest/gtest.h>

#include "QueryRun.h"
#include "commands/CmdUtil.h"
#include "commands/MachineStatus.h"
#include "config/CmdParms.h"
#include "wire/Element.h"
#include "model/QueryMachine.h"
#include "wire/BvStream.h"
#include "tests/support/FakePeer.h"
#include "wire/QueryRecords.h"
#include "wire/ResMgrMessages.h"

using querytest::Capture;
using querytest::runCommand;

namespace {

// The fields are in the order the rows below fill them. tasks comes last with a default, so a row
// may leave it out and get 0.
struct MachineSpec {
    const char* name;
    const char* arch;
    const char* opsys;
    const char* startd;
    int scheddState;
    int totalJobs;
    int running;
    double load;
    int idle;
    int tasks = 0;
};

// Returns a machine holding one reference under the tag "test", which the caller must release with
// the same tag. In figures.counts, index 9 feeds the InQ column and index 0 the Act column.
QueryMachine* makeMachine(const MachineSpec& s) {
    QueryMachine* m = new QueryMachine();
    m->get_ref("test");
    m->init(string(s.name));
    m->set_architecture(string(s.arch));
    m->set_opsys(string(s.opsys));
    m->set_startd_state(string(s.startd));
    m->set_load_average(s.load);
    m->set_keyboard_idle(s.idle);
    m->figures.state = s.scheddState;
    m->figures.counts[9] = s.totalJobs;
    m->figures.counts[0] = s.running;
    m->figures.runningTasks = s.tasks;
    return m;
}

// The rows are deliberately out of name order, so a table that starts with node0 proves the sort.
// They also carry edge values: a load of -1.5, an idle time of 99999 and a machine with no
// architecture or system.
const std::vector<MachineSpec> kMachines = {
    {"node2", "x86_64", "Linux", "Running", 7, 0, 0, 123.456, 99999},
    {"node1", "x86_64", "Linux", "Idle", 0, 3, 1, 0.25, 120, 1},
    {"node0", "", "", "Down", 7, 0, 0, -1.5, 0},
};

// Builds one short record per spec, feeds it to the summary if there is one, and returns the
// records sorted. The caller owns them and hands them to freeAll.
std::vector<MACH_STATUS_SHORT*> records(const std::vector<MachineSpec>& specs, MachineSummary* sum = nullptr) {
    std::vector<MACH_STATUS_SHORT*> recs;
    for (auto& s : specs) {
        QueryMachine* m = makeMachine(s);
        // The record is made before the machine's reference is dropped, and it is used long after
        // that. It therefore has to stand without the machine.
        MACH_STATUS_SHORT* r = CreateMachStatusShort(m);
        m->rel_ref("test");
        if (sum) {
            sum->update(r);
            sum->append(r);
        }
        recs.push_back(r);
    }
    SortMachStatus(recs);
    return recs;
}

// Clearing the vector after the loop leaves no pointers to freed records behind, so a second call
// would do nothing.
void freeAll(std::vector<MACH_STATUS_SHORT*>& recs) {
    for (auto* r : recs) FreeMachStatusShort(r);
    recs.clear();
}

class BvrstatusTables : public ::testing::Test {
protected:
    // These are globals shared by every test in the process, so they are set again before each
    // one. MyName is the prefix the messages print.
    void SetUp() override {
        MyName = "bvrstatus";
        W_option = 0;
    }
};

}  // namespace

TEST_F(BvrstatusTables, StandardTableAndSummary) {
    MachineSummary sum;
    // A flag of 1 marks a submit-only machine, so sub1 goes under that heading and not under the
    // absent ones. node3 has no record and is absent, and node0 has a record but no entry here. rm
    // has no record either, yet it is not called absent, being the name given to display.
    sum.create({{"rm", 0}, {"node1", 0}, {"node2", 0}, {"node3", 0}, {"sub1", 1}});
    auto recs = records(kMachines, &sum);
    Capture cap;
    DisplayShortFormat(recs);
    sum.display("rm", "rm");
    freeAll(recs);
    // Traced from kMachines: idle 99999 is held to 9999, load 123.456 becomes 123.5 to fit its
    // column, and load -1.5 prints as 0.00. node0 has no architecture, so it is counted under
    // "Unknown Arch". The jobs total 0 + 3 + 0, and the running tasks come from node1 alone.
    EXPECT_EQ(cap.out(),
              "Name                      Schedd InQ  Act Startd LdAvg Idle Arch      OpSys    \n"
              "node0                     Down      0   0 Down   0.00     0                    \n"
              "node1                     Avail     3   1 Idle   0.25   120 x86_64    Linux    \n"
              "node2                     Down      0   0 Run    123.5 9999 x86_64    Linux    \n"
              "Unknown Arch                1 machines      0  jobs      0  running tasks\n"
              "x86_64/Linux                2 machines      3  jobs      1  running tasks\n"
              "Total Machines              3 machines      3  jobs      1  running tasks\n"
              "\n"
              "The Resource Manager is defined on rm\n\n"
              "The following machine is marked SUBMIT_ONLY\n"
              "sub1\n"
              "\n"
              "The following machine is absent\n"
              "node3\n"
              "\n"
              "\n"
              "The following machine is present, but not on the machine_list.\n"
              "node0\n");
}

TEST_F(BvrstatusTables, WideCountsAndAlternateResourceManager) {
    MachineSummary sum;
    sum.create({{"node1", 0}});
    auto recs = records({{"node1", "x86_64", "Linux", "Busy", 2, 12345, 1000, 1.0, 0}}, &sum);
    Capture cap;
    DisplayShortFormat(recs);
    // Two different names mean that the first is the configured manager and the second the one
    // serving. With equal names, as in the test above, the single line without "unusable" is
    // printed.
    sum.display("rm", "rm2");
    freeAll(recs);
    std::string out = cap.out();
    // Both counts get six places; the state "Draining" is shortened.
    EXPECT_NE(out.find("Schedd InQ    Act    Startd"), std::string::npos) << out;
    EXPECT_NE(out.find("node1                     Drning  12345   1000 Busy"), std::string::npos) << out;
    EXPECT_NE(out.find("The Resource Manager is defined on rm, but is unusable\n"
                       "Alternate Resource Manager is serving from rm2\n\n"
                       "All machines on the machine_list are present.\n"),
              std::string::npos)
        << out;
    // The "Unknown Arch" line appears only when some record lacks an architecture, and node1 has
    // one.
    EXPECT_EQ(out.find("Unknown Arch"), std::string::npos);
}

TEST_F(BvrstatusTables, ChosenColumnsAndRawList) {
    auto recs = records(kMachines);
    Capture cap;
    // Categories are given by number, and the columns follow the order of this array: name, load,
    // Startd state, Schedd state.
    int cats[] = {1, 128, 16, 8};
    DisplayUser_F_Format(recs, cats, 4);
    // The raw form has no heading and no padding, and joins the values with "!". It keeps the full
    // state "Running" where the table shortens it to "Run", but the load has two decimals in both.
    DisplayUser_R_Format(recs, cats, 4);
    freeAll(recs);
    EXPECT_EQ(cap.out(),
              "Name                      LdAvg   Startd   Schedd  \n"
              "node0                     0.00    Down     Down    \n"
              "node1                     0.25    Idle     Avail   \n"
              "node2                     123.46  Run      Down    \n"
              "node0!0.00!Down!Down\n"
              "node1!0.25!Idle!Avail\n"
              "node2!123.46!Running!Down\n");
}

TEST_F(BvrstatusTables, LargeValuesWidenTheirColumns) {
    auto recs = records({{"n", "a", "o", "Idle", 0, 0, 0, 1500.0, 0}});
    // The shift needs a long long operand, since 1 << 31 does not fit a 32-bit int. The value,
    // 2147483648, is one more than such an int can hold, so the output also shows that the disk
    // figure is not narrowed.
    recs[0]->freeDisk = 1LL << 31;
    Capture cap;
    int cats[] = {128, 16384};
    // A load of 1500 is printed in exponent form as 1.50e+03, and the heading is padded to the
    // same width as the value. Only the chosen categories appear, so the machine name is missing.
    DisplayUser_F_Format(recs, cats, 2);
    freeAll(recs);
    EXPECT_EQ(cap.out(), "LdAvg       FreeDisk            \n"
                         "1.50e+03    2147483648          \n");
}

TEST_F(BvrstatusTables, ResourcesAndMcmsAbsentSayNothingToShow) {
    auto recs = records(kMachines);
    Capture cap;
    // Neither listing prints a heading when no record has anything to show. Each gives one message
    // on standard output instead.
    DisplayMachineResourceFormat(recs);
    DisplayMCMFormat(recs);
    freeAll(recs);
    EXPECT_EQ(cap.out(),
              "bvrstatus: No machine in the list of specified machine(s) is configured to use consumable resources.\n"
              "bvrstatus: No machine in the list of specified machine(s) is configured to use MCMs.\n");
}

// A state without an abbreviation and a null pointer both give the same placeholder, so callers
// need no null check. The question marks are escaped because two of them before a closing
// parenthesis form a trigraph, which some language modes turn into a bracket.
TEST(BvrstatusStates, Abbreviations) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"Running", "Run"}, {"suspend", "Suspnd"}, {"Drained", "Drned"}, {"Flushing", "(\?\?\?)"},
                 {"Unknown", "(\?\?\?)"}, {nullptr, "(\?\?\?)"}};
    for (auto& c : cases) EXPECT_STREQ(ShortenState(c.in), c.out);
}

// ---------------------------------------------------------------- the command line

namespace {

// Runs the real command line against a cluster with node1 and node2. Nothing answers for the
// resource manager here, so a command line that parses correctly ends in error 2512-301. The tests
// use that as proof that parsing succeeded.
class BvrstatusCommand : public querytest::CommandTest {
protected:
    BvrstatusCommand() : CommandTest("bvrstatus", "node1", "node2") {}
    querytest::Run bvrstatus(const std::vector<std::string>& args) { return run(args); }
};

}  // namespace

TEST_F(BvrstatusCommand, OptionConflicts) {
    // opt is the option the message blames, which is the later one on the command line, and list
    // is that option's own exclusion list. So "-d -h node1" blames -h with just "-d", while "-h
    // node1 -d" blames -d with its longer list.
    struct Case {
        std::vector<std::string> args;
        const char* opt;
        const char* list;
    } cases[] = {
        {{"-l", "-f", "%n"}, "-f", "-r, -l, -a, -R, -M, -d"},
        {{"-f", "%n", "-l"}, "-l", "-f, -r, -R, -M, -d, -a"},
        {{"-M", "-R"}, "-R", "-f, -r, -l, -a, -M, -d"},
        {{"-d", "-h", "node1"}, "-h", "-d"},
        {{"-h", "node1", "-d"}, "-d", "-l, -a, -f, -r, -M, -R, -h"},
        {{"-R", "-a"}, "-a", "-l, -f, -r, -R, -M, -d"},
        {{"-f", "%n", "-r", "%n"}, "-r", "-f, -l, -R, -M, -d, -a"},
        {{"-d", "-M"}, "-M", "-f, -r, -l, -a, -R, -d"},
        // -R and -M exclude each other whichever comes first.
        {{"-R", "-M"}, "-M", "-f, -r, -l, -a, -R, -d"},
    };
    const std::string usage =
        "bvrstatus: Usage: bvrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-f category_list] "
        "[-r category_list] [-h hostlist | hostlist]\n";
    for (auto& c : cases) {
        auto r = bvrstatus(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.opt;
        EXPECT_EQ(r.err, std::string("bvrstatus: 2512-039 The ") + c.opt +
                             " option is not compatible with any of the following options: " + c.list + ".\n" +
                             usage)
            << c.opt;
    }
    // An empty message means that only the usage text is expected. That is the answer to an
    // unknown option and to a second bare host list after another option.
    struct Bad {
        std::vector<std::string> args;
        const char* message;
    } bad[] = {
        {{"-f", "n"}, "bvrstatus: 2512-296 An invalid category associated with -f or -r option has been specified.\n"},
        {{"-r", "%zz"}, "bvrstatus: 2512-296 An invalid category associated with -f or -r option has been specified.\n"},
        {{"-f", "%n", "%n"}, "bvrstatus: 2512-293 A duplicate category associated with -f or -r option has been specified.\n"},
        {{"node1", "-W", "node2"}, ""},
        {{"-x"}, ""},
    };
    for (auto& b : bad) {
        auto r = bvrstatus(b.args);
        EXPECT_EQ(r.exitCode, 1) << b.args[0];
        EXPECT_EQ(r.err, b.message + usage) << b.args[0];
    }
    // A host list goes with either form: the query is tried.
    for (std::vector<std::string> args : {std::vector<std::string>{"-R", "-h", "node1"}, {"-h", "node1", "-f", "%n"}}) {
        auto r = bvrstatus(args);
        // Both orders must get past the option check. The missing 2512-039 shows there was no
        // conflict, and 2512-301 shows that the query was really attempted.
        EXPECT_EQ(r.err.find("2512-039"), std::string::npos) << args[0] << " " << args[1] << "\n" << r.err;
        EXPECT_NE(r.err.find("2512-301"), std::string::npos) << args[0] << " " << args[1] << "\n" << r.err;
    }
    auto v = bvrstatus({"-v"});
    EXPECT_EQ(v.exitCode, 0);
    EXPECT_EQ(v.out, "bvrstatus        4.1.0.7  brev-0  2010/07/31  RHEL  5.0  203\n");
    auto h = bvrstatus({"-H"});
    EXPECT_EQ(h.exitCode, 0);
    EXPECT_NE(h.out.find("\n                NOTE: -l, -f, -r, -R, -M options are mutually exclusive.\n"),
              std::string::npos);
}

TEST_F(BvrstatusCommand, UnreachableResourceManager) {
    auto r = bvrstatus({});
    EXPECT_EQ(r.exitCode, 1);
    // The host name in the message is empty, which is why a space and a full stop follow the word
    // "host".
    EXPECT_EQ(r.err,
              "bvrstatus: 2512-301 An error occurred while receiving data from the Brev_resource_mgr daemon on host .\n");
}

namespace {

// Puts a fake peer in the place of the resource manager by giving its port to the cluster's
// configuration. The peer is a member, so it lives as long as the test body that installs handlers
// on it.
class BvrstatusFakeResMgr : public BvrstatusCommand {
protected:
    int rmPort() override { return peer.port(); }
    brevtest::FakePeer peer{"127.0.0.1"};
};

// The request lets go of the test's parameters before the answer leaves: once it has, the
// test may end and take them with it.
void answerMachines(BvStream& s, QueryParms& got, const std::vector<MachineSpec>& specs) {
    // got is a local variable of the test, not a heap object. This extra reference is not given
    // back here, so the request's release is not the last one.
    got.get_ref("test");
    {
        brev::wire::QueryRequest request;
        // The request decodes straight into the test's own object, which is how the test can later
        // look at the flags and lists that were sent.
        request.parms = brev::wire::Held(&got);
        // A failed ASSERT returns from this function at once, so no answer is sent after a request
        // that could not be read.
        ASSERT_TRUE(request.decode(s));
    }
    // The stream has to be turned round after the request is read and before the first byte of the
    // answer is written.
    s.encode();
    s.setRouteWord(0xC8000020);
    brev::wire::QueryAnswer answer(BV_TYPE_MACHINE);
    for (auto& spec : specs) {
        QueryMachine* m = makeMachine(spec);
        // The answer takes hold of the machine before the reference from makeMachine is dropped.
        // In the opposite order the machine would lose its only reference while still needed.
        answer.records.emplace_back(m);
        m->rel_ref("test");
    }
    ASSERT_TRUE(answer.encode(s));
    s.endofrecord(TRUE);
    // The route word is set for this answer only and goes back to 0 once the record is closed.
    s.setRouteWord(0);
}

}  // namespace

TEST_F(BvrstatusFakeResMgr, AllMachinesWithSummary) {
    // The handler captures got by reference, so it has to be declared in the test and outlive the
    // command's run.
    QueryParms got(0);
    peer.on(32, [&](int, BvStream& s) {
        answerMachines(s, got, {{"node2", "x86_64", "Linux", "Idle", 0, 2, 1, 0.5, 10},
                                {"node1", "x86_64", "Linux", "Busy", 0, 0, 0, 1.0, 20}});
    });
    auto r = bvrstatus({});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Without host arguments the request carries flag 0x01. The test below, with hosts, expects
    // 0x40.
    EXPECT_EQ(got.flags, 0x01u);
    // The peer sends node2 first, yet node1 is printed first, so the command sorts what it
    // receives. Act shows 1 for node2 while the summary has 0 running tasks: the summary uses the
    // separate task figure, which this spec leaves at 0.
    EXPECT_EQ(r.out,
              "Name                      Schedd InQ  Act Startd LdAvg Idle Arch      OpSys    \n"
              "node1                     Avail     0   0 Busy   1.00    20 x86_64    Linux    \n"
              "node2                     Avail     2   1 Idle   0.50    10 x86_64    Linux    \n"
              "\n"
              "x86_64/Linux                2 machines      2  jobs      0  running tasks\n"
              "Total Machines              2 machines      2  jobs      0  running tasks\n"
              "\n"
              "The Resource Manager is defined on rm\n\n"
              "All machines on the machine_list are present.\n");
}

TEST_F(BvrstatusFakeResMgr, HostListTravelsAndSuppressesTheSummary) {
    QueryParms got(0);
    peer.on(32, [&](int, BvStream& s) { answerMachines(s, got, {}); });
    auto r = bvrstatus({"node1", "node2"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // An empty answer is not an error: the exit code is 0 and the message goes to standard output.
    // Comparing the whole text also proves that no summary follows when hosts are named.
    EXPECT_EQ(r.out, "bvrstatus: There is currently no machine status to report.\n");
    EXPECT_EQ(got.flags, 0x40u);
    // The size is asserted first so that a short list ends the test before the two lines below
    // index into it.
    ASSERT_EQ(got.lists[1].size(), 2);
    EXPECT_EQ(got.lists[1][0], "node1");
    EXPECT_EQ(got.lists[1][1], "node2");
}

// This test builds its own cluster because it needs two managers on different addresses, which the
// fixture with one peer does not offer.
TEST(BvrstatusAlternate, AnAlternateResourceManagerAnswersWhenThePrimaryCannot) {
    brevtest::FakePeer alt("127.0.0.2");
    QueryParms got(0);
    alt.on(32, [&](int, BvStream& s) {
        answerMachines(s, got, {{"rm2", "x86_64", "Linux", "Idle", 0, 0, 0, 0.0, 0}});
    });
    brevtest::TestCluster c;
    c.set("RESOURCE_MGR_LIST", "rm1 rm2");
    // rm1 gets a port on which this test starts no peer, so the query to it fails and the command
    // turns to rm2, the next name in the list.
    c.machine("rm1", "127.0.0.1", {"RESOURCE_MGR_STREAM_PORT = " + std::to_string(brevtest::freePort())});
    c.machine("rm2", "127.0.0.2", {"RESOURCE_MGR_STREAM_PORT = " + std::to_string(alt.port())});
    // The settings have to be written after the last machine is added and before the command runs.
    c.write();
    auto r = runCommand("bvrstatus", {}, c.env("rm2"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // rm1 did not answer the machine query, so it is also listed as absent.
    EXPECT_NE(r.out.find("The Resource Manager is defined on rm1, but is unusable\n"
                         "Alternate Resource Manager is serving from rm2\n\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("The following machine is absent\nrm1\n"), std::string::npos) << r.out;
}

TEST_F(BvrstatusCommand, CommandLinesAndTheirAnswersToTheByte) {
    const std::string usage =
        "bvrstatus: Usage: bvrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-f category_list] "
        "[-r category_list] [-h hostlist | hostlist]\n";
    // A command line that passes the options asks the (unreachable) resource manager.
    const std::string asked =
        "bvrstatus: 2512-301 An error occurred while receiving data from the Brev_resource_mgr daemon on host .\n";
    // Builds the full error text of a refused pair: the conflict line followed by the usage text,
    // as the command prints them.
    auto clash = [&](const char* opt, const char* list) {
        return std::string("bvrstatus: 2512-039 The ") + opt +
               " option is not compatible with any of the following options: " + list + ".\n" + usage;
    };
    const std::string version = "bvrstatus        4.1.0.7  brev-0  2010/07/31  RHEL  5.0  203\n";
    // Each row holds the arguments, the exit code, standard output and standard error. Some
    // results are easy to break: "-v" wins even after an unknown option, "-?" puts the usage on
    // standard output with code 0, and "-h" without hosts is accepted. Repeating "-R" is no
    // conflict, and "-ll" is not read as "-l" twice.
    std::vector<querytest::Line> lines = {
        {{}, 1, "", asked},
        {{"-l"}, 1, "", asked},
        {{"-a"}, 1, "", asked},
        {{"-R"}, 1, "", asked},
        {{"-M"}, 1, "", asked},
        {{"-d"}, 1, "", asked},
        {{"-W"}, 1, "", asked},
        {{"-D"}, 1, "", asked},
        {{"-f", "%n", "%cpu"}, 1, "", asked},
        {{"-r", "%n"}, 1, "", asked},
        {{"-h", "node1", "node2"}, 1, "", asked},
        {{"node1", "node2"}, 1, "", asked},
        {{"-h", "node1", "node2", "-W", "node3"}, 1, "", asked},
        {{"-h"}, 1, "", asked},
        {{"-v"}, 0, version, ""},
        {{"-x", "-v"}, 0, version, ""},
        {{"-?"}, 0, usage, ""},
        // Every pair the command refuses: the later option names all it excludes.
        {{"-f", "%n", "-l"}, 1, "", clash("-l", "-f, -r, -R, -M, -d, -a")},
        {{"-a", "-l"}, 1, "", clash("-l", "-f, -r, -R, -M, -d, -a")},
        {{"-l", "-a"}, 1, "", clash("-a", "-l, -f, -r, -R, -M, -d")},
        {{"-l", "-f", "%n"}, 1, "", clash("-f", "-r, -l, -a, -R, -M, -d")},
        {{"-a", "-f", "%n"}, 1, "", clash("-f", "-r, -l, -a, -R, -M, -d")},
        {{"-f", "%n", "-r", "%n"}, 1, "", clash("-r", "-f, -l, -R, -M, -d, -a")},
        {{"-a", "-r", "%n"}, 1, "", clash("-r", "-f, -l, -R, -M, -d, -a")},
        {{"-M", "-R"}, 1, "", clash("-R", "-f, -r, -l, -a, -M, -d")},
        {{"-R", "-M"}, 1, "", clash("-M", "-f, -r, -l, -a, -R, -d")},
        {{"-l", "-d"}, 1, "", clash("-d", "-l, -a, -f, -r, -M, -R, -h")},
        {{"-h", "node1", "-d"}, 1, "", clash("-d", "-l, -a, -f, -r, -M, -R, -h")},
        {{"-d", "-h", "node1"}, 1, "", clash("-h", "-d")},
        {{"-d", "-R"}, 1, "", clash("-R", "-f, -r, -l, -a, -M, -d")},
        {{"-R", "-R"}, 1, "", asked},
        // Missing and bad category lists, a second bare host list, unknown options.
        {{"-f"}, 1, "", usage},
        {{"-f", "n"}, 1, "",
         "bvrstatus: 2512-296 An invalid category associated with -f or -r option has been specified.\n" + usage},
        {{"-r", "%zz", "%n", "%n"}, 1, "",
         "bvrstatus: 2512-296 An invalid category associated with -f or -r option has been specified.\n"
         "bvrstatus: 2512-293 A duplicate category associated with -f or -r option has been specified.\n" +
             usage},
        {{"node1", "-W", "node2"}, 1, "", usage},
        {{"-x"}, 1, "", usage},
        {{"-ll"}, 1, "", usage},
        {{"n\xc3\xa9"}, 1, "",
         "bvrstatus: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
         "Exiting.\n"},
    };
    // All rows run against the same cluster, and no resource manager listens in it. That is why
    // the accepted command lines share one error text.
    querytest::expectLines("bvrstatus", cluster.env("rm"), lines);
    auto h = bvrstatus({"-H"});
    EXPECT_EQ(h.exitCode, 0);
    // The 27 characters after the usage text are a newline, sixteen spaces, the eight of
    // "Options:" and two newlines. The rest of the help is not compared.
    EXPECT_EQ(h.out.substr(0, usage.size() + 27), usage + "\n                Options:\n\n");
    EXPECT_EQ(h.err, "");
}
