// bvrq: its tables from in-memory jobs, its option conflicts and exit codes, and the road
// through the resource-manager interface to a fake resource manager.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/FakePeer.h"
#include "QueryRun.h"
#include "commands/CmdUtil.h"
#include "commands/JobQuery.h"
#include "config/CmdParms.h"
#include "wire/Element.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "wire/BvStream.h"
#include "wire/ResMgrMessages.h"

using querytest::Capture;
using querytest::runCommand;

namespace {

// The column widths are 24, 10, 11, 2, 12 and 11 with one blank between them. The last title is
// padded too, so "Running On" ends in a blank. The expected rows of the standard table follow the
// same widths.
const char* kTitle = "Id                       Owner      Submitted   ST Class        Running On \n"
                     "------------------------ ---------- ----------- -- ------------ -----------\n";

// An aggregate filled by brace lists: a list may stop after runningOn, and then the step belongs
// to a job named "job" with no flags. The strings are plain pointers, so the text behind them has
// to live until makeJob() has run.
struct JobSpec {
    int number;
    const char* owner;
    int submitTime;
    // An int rather than Step::state_code, so that a test can also pass a number the display has
    // no state for, such as 23.
    int state;
    const char* className;
    const char* runningOn;  // null: no machine
    const char* jobName = "job";
    int flags = 0;
};

// Builds a one-step job and hands it over with one reference, tagged "test". The caller gives it
// back with rel_ref("test"), after the display or the command has finished with the job.
Job* makeJob(const JobSpec& j) {
    Job* job = Job::createNew();
    job->get_ref("test");
    job->number = j.number;
    // The submitting host is a full name and the scheduler host a short one, so a test can tell
    // where a listing shortens. The standard table prints job 12 as node1.12.0@node1, while the
    // raw and long listings print node1.example.com.12.0@node1.
    job->submitHost = "node1.example.com";
    job->scheddHost = "node1";
    job->owner = j.owner;
    job->submitTime = j.submitTime;
    job->jobName = j.jobName;
    Step* s = Step::createNew();
    job->addStep(s);
    s->number(0);
    s->state((Step::state_code)j.state);
    s->flags = j.flags;
    s->stepVars()->className = j.className;
    // Without a machine the step has an empty Running On value: blanks in the standard table, and
    // nothing after the last separator in the raw listing.
    if (j.runningOn) s->addMachine(new BvMachine(string(j.runningOn)));
    return job;
}

// Displays the jobs in the mode (standard unless given) and gives what was printed.
std::string display(const std::vector<JobSpec>& specs, int mode = BVQ_MODE_STANDARD,
                    std::vector<int> cats = {}) {
    std::vector<Job*> jobs;
    for (auto& s : specs) jobs.push_back(makeJob(s));
    // Capturing starts before the display is set up and lasts until the text is read at the end,
    // so the whole output of the call is in the result.
    Capture cap;
    // Done for each display, because a test may call this function twice in one process with
    // another W_option, as the wide owner test does.
    init_default_disp_recs();
    // The display gets a copy of the pointers with a closing null, while the count leaves the null
    // out. The loop below can then run over the jobs themselves, whatever the display does to the
    // order of its own array. With no specs the array still holds the null and the count is 0.
    std::vector<Job*> arg = jobs;
    arg.push_back(nullptr);
    DisplayJobInfo(arg.data(), (int)jobs.size(), cats.data(), (int)cats.size(), mode);
    // The reference taken by makeJob() must be the last one, so the count comes down to 0 here.
    // The jobs are not to be used after this loop.
    for (Job* j : jobs) EXPECT_EQ(j->rel_ref("test"), 0) << "a display kept a reference";
    return cap.out();
}

// These tests call the display code inside the test process, where it depends on globals that the
// command would otherwise set from its options. They are put back before each test, so one that
// changes W_option or query_all_jobs does not affect the next test of this fixture.
class BvrqTables : public ::testing::Test {
protected:
    void SetUp() override {
        // The Submitted column shows local time, and the expected texts are written for UTC:
        // 1797847500 is 12/21 10:05 there. tzset() makes the new zone count even if this process
        // has already read another one.
        setenv("TZ", "UTC", 1);
        tzset();
        MyName = "bvrq";
        W_option = 0;
        // Chooses the wording of the summary line: 1 gives "in queue", 0 gives "in query".
        query_all_jobs = 1;
    }
};

}  // namespace

// Among the running steps the earlier date comes first: 14 (08:00) stands before 12 (10:05). The
// state outranks the date for the others as well, since 13 is listed before 15 although 15 was
// submitted an hour earlier. The completed step has a row, but the total is 3 = 1 waiting + 2
// running.
TEST_F(BvrqTables, StandardTableSortsRunningFirstThenByQueueDate) {
    std::string out = display({
        {12, "alice", 1797847500, Step::RUNNING, "short", "node2.example.com"},
        {13, "bob", 1797843600, Step::IDLE, "long", nullptr},
        {14, "carol", 1797840000, Step::RUNNING, "short", "node2.example.com"},
        {15, "dave", 1797840000, Step::COMPLETED, "short", nullptr},  // counted nowhere
    });
    EXPECT_EQ(out, std::string(kTitle) +
                       "node1.14.0@node1         carol      12/21 08:00 R  short        node2      \n"
                       "node1.12.0@node1         alice      12/21 10:05 R  short        node2      \n"
                       "node1.13.0@node1         bob        12/21 09:00 I  long                    \n"
                       "node1.15.0@node1         dave       12/21 08:00 C  short                   \n"
                       "\n"
                       "3 job step(s) in queue, 1 waiting, 0 pending, 2 running, 0 held, 0 preempted\n");
}

TEST_F(BvrqTables, EmptyQueryAndSelectionWording) {
    // With no step to list the two title lines are left out as well, and the output is just the
    // blank line and the summary.
    EXPECT_EQ(display({}), "\n0 job step(s) in queue, 0 waiting, 0 pending, 0 running, 0 held, 0 preempted\n");
    query_all_jobs = 0;
    std::string out = display({{12, "alice", 1797847500, Step::HOLD, "short", nullptr}});
    EXPECT_NE(out.find("1 job step(s) in query, 0 waiting, 0 pending, 0 running, 1 held, 0 preempted"),
              std::string::npos)
        << out;
}

// State 23 gives the same text as a query without jobs: the title goes too, because no row is left
// to stand under it. GetStepStatus() still has a name for this number, "Unknown" or "?".
TEST_F(BvrqTables, UnknownStateIsNeitherShownNorCounted) {
    std::string out = display({{12, "alice", 1797847500, 23, "short", nullptr}});
    EXPECT_EQ(out, "\n0 job step(s) in queue, 0 waiting, 0 pending, 0 running, 0 held, 0 preempted\n");
}

TEST_F(BvrqTables, WideOwnerWidensTheColumnOnlyWithW) {
    // The specs hold a pointer into this string, so it has to outlive both displays.
    std::string owner(30, 'o');
    std::vector<JobSpec> jobs = {{12, owner.c_str(), 1797847500, Step::IDLE, "c", nullptr},
                                 {13, "bob", 1797847500, Step::IDLE, "c", nullptr}};
    std::string narrow = display(jobs);
    // The blank before the ten letters makes the check exact: a value cut to more than 10 of its
    // 30 characters would not match.
    EXPECT_NE(narrow.find(" oooooooooo 12/21"), std::string::npos) << narrow;
    W_option = 1;
    std::string wide = display(jobs);
    W_option = 0;
    EXPECT_NE(wide.find(" " + owner + " 12/21"), std::string::npos) << wide;
    // The width is that of the widest value and holds for every row: "bob" is filled up with 27
    // blanks to 30 characters.
    EXPECT_NE(wide.find(" bob" + std::string(27, ' ') + " 12/21"), std::string::npos) << wide;
}

TEST_F(BvrqTables, CategoryTableAndRawListing) {
    // "nw" has a title but an empty, unpadded value.
    std::string f = display({{12, "alice", 1797847500, Step::RUNNING, "short", "node2"}}, BVQ_MODE_F,
                            {1, 16384, 16});
    // The categories appear in the order of the list: 1 is the job name, 16384 the NW column, 16
    // the state. As the NW value takes no room, the R in the row stands to the left of its own
    // title.
    EXPECT_EQ(f, "Job Name             NW   ST\n"
                 "-------------------- ---- --\n"
                 "job                   R \n"
                 "\n"
                 "1 job step(s) in queue, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted\n");
    // The second job has an empty name and no machine, which puts an empty value at both ends of a
    // raw line.
    std::string r = display({{12, "alice", 1797847500, Step::RUNNING, "short", "node2"},
                             {13, "bob", 1797847500, Step::IDLE, "short", nullptr, ""}},
                            BVQ_MODE_R, {1, 16, 4, 524288});
    // The raw form has neither title, padding nor summary. An empty value still keeps its place
    // between the separators, so the second line starts with "!" and ends with "!", and a reader
    // can count fields.
    EXPECT_EQ(r, "job!R!node1.example.com.12.0@node1!node2\n"
                 "!I!node1.example.com.13.0@node1!\n");
}

// The name depends on three inputs. Hold flags win over the state, so state 0 with the user and
// system flags is a hold and not "Idle", while state 17 without a flag is a plain "Hold". For
// state 20 an empty preempt text means user-initiated, and "sched" gives "system-initiated-sched".
TEST(BvrqStatusNames, LongAndShortNames) {
    struct Case {
        int state, flags;
        const char* preempt;
        const char* longName;
        const char* shortName;
    } cases[] = {
        {0, 0, "", "Idle", "I"},
        {15, BVQ_USER_HOLD, "", "User Hold", "H"},
        {0, BVQ_USER_HOLD | BVQ_SYSTEM_HOLD, "", "User & System Hold", "HS"},
        {17, BVQ_SYSTEM_HOLD | BVQ_MOVE_HOLD, "", "System Hold (MoveJob)", "S"},
        {17, 0, "", "Hold", "H"},
        {3, BVQ_CKPT_IN_PROGRESS, "", "Checkpointing", "CK"},
        {20, 0, "", "Preempted (user-initiated)", "E"},
        {20, 0, "sched", "Preempted (system-initiated-sched)", "E"},
        {21, 0, "x", "Preempt Pending (system-initiated)", "EP"},
        {13, 0, "", "Not Run", "NR"},
        {23, 0, "", "Unknown", "?"},
    };
    // Each case is asked twice, with 1 for the long and 0 for the short name. The values written
    // to a and i are not looked at here; the calls after the loop check them.
    for (auto& c : cases) {
        int a = -1, i = -1;
        EXPECT_STREQ(GetStepStatus(c.state, c.flags, 1, &a, &i, c.preempt), c.longName) << c.state;
        EXPECT_STREQ(GetStepStatus(c.state, c.flags, 0, &a, &i, c.preempt), c.shortName) << c.state;
    }
    // The same two variables serve both calls on purpose: a is 1 after state 2 and must be 0 after
    // state 15, which shows that the call sets it and does not merely leave or raise the earlier
    // value.
    int a = 0, i = 0;
    GetStepStatus(2, 0, 0, &a, &i, "");
    EXPECT_EQ(a, 1);
    GetStepStatus(15, 0, 0, &a, &i, "");
    EXPECT_EQ(a, 0);
    EXPECT_EQ(i, 1);
}

// The whole text would be 21 + 1 + 14 = 36 characters, more than the 24 given, so both parts are
// cut. The host keeps 17 characters and a "-" (18 in all), the id keeps 9 and a "-" (10 in all),
// and with the dot between them the result has 29.
TEST(BvrqIdString, LongHostAndIdAreBothCut) {
    W_option = 0;
    BVQ_JOB job;
    char sched[] = "schedd12";
    job.scheddHost = sched;
    BVQ_STEP step;
    char host[] = "abcdefghijklmnopqrstu";  // 21 characters
    step.hostPart = host;
    step.jobRec = &job;
    step.jobNumber = 123;
    step.stepNumber = 0;  // "123.0@schedd12": 14 characters
    EXPECT_STREQ(CreateIdString(&step, 24, 18, 10), "abcdefghijklmnopq-.123.0@sch-");
    // With W_option set the three limits no longer matter and the text comes out in full.
    W_option = 1;
    EXPECT_STREQ(CreateIdString(&step, 24, 18, 10), "abcdefghijklmnopqrstu.123.0@schedd12");
    W_option = 0;
    // Only the part of a host name before the first dot goes into the id, so this one counts as 2
    // characters.
    char shortHost[] = "n1.example.com";
    step.hostPart = shortHost;
    step.jobNumber = 1234567;  // only the id is long: cut so that the text is 24 long
    // The id part, 1234567.0@schedd12, has 18 characters and is over its own limit of 10. It stays
    // whole because that limit matters only once the full text is over 24, and here it is 2 + 1 +
    // 18 = 21.
    std::string id = CreateIdString(&step, 24, 18, 10);
    EXPECT_EQ(id, "n1.1234567.0@schedd12");  // 21 characters: fits, nothing cut
    // The pointers lead to arrays and an object on this test's stack. They are cleared before job
    // and step go out of scope, so that no destructor finds anything to release through them.
    job.scheddHost = nullptr;
    step.hostPart = nullptr;
    step.jobRec = nullptr;
}

// ---------------------------------------------------------------- the command line

namespace {

// Runs the real command against a test cluster in which nothing answers for the resource manager.
// A command line that passes the option checks therefore ends in the receive failure, which the
// tests use as the sign that it was accepted.
class BvrqCommand : public querytest::CommandTest {
protected:
    BvrqCommand() : CommandTest("bvrq", "hostA", "hostB") { cluster.set("BREV_ADMIN", "root"); }
    querytest::Run bvrq(const std::vector<std::string>& args) { return run(args); }
};

}  // namespace

// In a clash the option met later is named first: "-l -f" reports -f and then -l, and "-f -l" the
// reverse. This is why the pairs are listed in both orders. The usage member says whether the
// usage text follows the message; errors within a list of jobs or categories come without it.
TEST_F(BvrqCommand, OptionConflictsAndBadLists) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
        bool usage;
    } cases[] = {
        {{"-l", "-f", "%jn"}, "bvrq: 2512-038 The -f option and the -l option are not compatible.\n", true},
        {{"-f", "%jn", "-l"}, "bvrq: 2512-038 The -l option and the -f option are not compatible.\n", true},
        {{"-r", "%jn", "-f", "%st"}, "bvrq: 2512-038 The -f option and the -r option are not compatible.\n", true},
        {{"-w", "-r", "%jn"}, "bvrq: 2512-038 The -r option and the -w option are not compatible.\n", true},
        {{"-l", "-w"}, "bvrq: 2512-038 The -w option and the -l option are not compatible.\n", true},
        {{"-w", "-u", "alice"}, "bvrq: 2512-038 The -u option and the -w option are not compatible.\n", true},
        {{"-u", "bob", "-w"}, "bvrq: 2512-038 The -w option and the -u option are not compatible.\n", true},
        {{"-w", "-f", "%jn"}, "bvrq: 2512-038 The -f option and the -w option are not compatible.\n", true},
        {{"-l", "-r", "%jn"}, "bvrq: 2512-038 The -r option and the -l option are not compatible.\n", true},
        {{"-f", "%jn", "-r", "%st"}, "bvrq: 2512-038 The -r option and the -f option are not compatible.\n", true},
        {{"-r", "%jn", "-l"}, "bvrq: 2512-038 The -l option and the -r option are not compatible.\n", true},
        {{"-w", "-l"}, "bvrq: 2512-038 The -l option and the -w option are not compatible.\n", true},
        {{"-f", "%jn", "-w"}, "bvrq: 2512-038 The -w option and the -f option are not compatible.\n", true},
        {{"-r", "%jn", "-w"}, "bvrq: 2512-038 The -w option and the -r option are not compatible.\n", true},
        {{"-u", "alice", "-W", "12"},
         "bvrq: 2512-274 A job list can not be specified when a user list has also been specified.\n", false},
        {{"12", "-u", "alice"},
         "bvrq: 2512-261 The -u option can not be used when a job list has already been specified.\n", true},
        {{"-j", "12", "-j", "13"}, "bvrq: 2512-273 A job list can be specified only once.\n", true},
        {{"-u"}, "bvrq: 2512-251 No userlist was specified. A userlist is required with the -u option.\n", true},
        {{"-h"}, "bvrq: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n", true},
        {{"-f", "%jn", "%jn"},
         "bvrq: 2512-293 A duplicate category associated with -f or -r option has been specified.\n"
         "bvrq: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n",
         false},
        {{"-r", "%zz"},
         "bvrq: 2512-296 An invalid category associated with -f or -r option has been specified.\n"
         "bvrq: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n",
         false},
        {{"-j", "x.y", "z.w"},
         "bvrq: 2512-232 The format of character string specified \"x.y\" is not valid for a Brevane job or job step.\n"
         "bvrq: 2512-275 An error was detected while processing the list of job names.\n",
         false},
        {{"-h", "hostA", "-j", "12.0"},
         "bvrq: The -h option is compatible with a job list only when the -w option is also specified.\n", true},
        {{"-w", "-h", "hostA"},
         "bvrq: 2512-278 A step id must be specified when the -w and -h options are specified.\n", true},
        {{"-w", "-h", "hostA", "hostB"},
         "bvrq: 2512-278 A step id must be specified when the -w and -h options are specified.\n", true},
        {{"-w", "-h", "hostA", "-j", "12"},
         "bvrq: 2512-278 A step id must be specified when the -w and -h options are specified.\n", true},
        {{"-w", "-h", "hostA", "-j", "12.0", "12.1"},
         "bvrq: 2512-280 The combination of -w and -h only supports a single step id.\n", true},
        {{"-w", "-h", "hostA", "hostB", "-j", "12.0"},
         "bvrq: 2512-279 The -w option only supports a single hostname.\n", true},
        {{"-s"}, "bvrq: 2512-275 An error was detected while processing the list of job names.\n", false},
        {{"-X", "a"}, "", true},
    };
    for (auto& c : cases) {
        auto r = bvrq(c.args);
        // Only a label for failure messages: the first two words of the command line, or the first
        // alone when there is no second.
        std::string what = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(r.exitCode, 1) << what;
        std::string expected = std::string(c.message);
        // Only the start of the usage text is compared here. The test further down that takes
        // command lines to the byte compares the whole of it.
        if (c.usage) expected += "Usage: bvrq";
        EXPECT_EQ(r.err.substr(0, expected.size()), expected) << what << "\n" << r.err;
        // The comparison above looks only at the beginning of the error output, so a usage text
        // after the expected message would pass unnoticed without this search.
        if (!c.usage) {
            EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << what;
        }
        EXPECT_EQ(r.out, "") << what;
    }
}

TEST_F(BvrqCommand, VersionUsageAndHelpEndWithZero) {
    auto v = bvrq({"-v"});
    EXPECT_EQ(v.exitCode, 0);
    EXPECT_EQ(v.out, "bvrq             4.1.0.7  brev-0  2010/07/31  RHEL  5.0  203\n");
    auto u = bvrq({"-?"});
    EXPECT_EQ(u.exitCode, 0);
    EXPECT_EQ(u.out, "Usage: bvrq [ -? ] [ -H ] [ -v ] [ -W ] [ -l ] [ -w ] [ -j joblist | joblist ] [ -u userlist ]"
                     " [ -h hostlist ] [ -f category_list ] [ -r category_list ] [ -s joblist ]\n");
    auto h = bvrq({"-H"});
    EXPECT_EQ(h.exitCode, 0);
    EXPECT_NE(h.out.find("NOTE: -f, -r, -l options are mutually exclusive."), std::string::npos);
}

// An empty command line is valid and asks for all jobs. The failure comes from the exchange with
// the daemon, and the message names both the daemon and its host.
TEST_F(BvrqCommand, UnreachableResourceManagerIsAReceiveFailure) {
    auto r = bvrq({});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "bvrq: 2512-301 An error occurred while receiving data from the Brev_resource_mgr daemon on host rm.\n");
}

// ---------------------------------------------------------------- with a fake resource manager

namespace {

// Puts a fake peer where the command looks for the resource manager. The peer is a member of this
// class and is constructed after the base, so rmPort() gives a usable port only once the base
// constructors are done.
class BvrqFakeResMgr : public BvrqCommand {
protected:
    int rmPort() override { return peer.port(); }
    brevtest::FakePeer peer{"127.0.0.1"};
};

// Reads the query and answers the jobs and the closing integer.
// The request and the answer let go of the test's objects before the answer leaves: once it
// has, the test may end and take them with it.
void answer(BvStream& s, QueryParms& got, const std::vector<Job*>& jobs) {
    // The object is a local variable of the test, so its count must not reach zero when the
    // request lets go of it. One more reference is taken on each call, since a test may run the
    // command several times with the same handler.
    got.get_ref("test");
    {
        brev::wire::QueryRequest request;
        request.parms = brev::wire::Held(&got);
        // A failed ASSERT returns from this function at once. Nothing has been encoded by then, so
        // the command gets no jobs and its own checks in the test fail as well.
        ASSERT_TRUE(request.decode(s));
    }
    // The stream turns from reading to writing here, after the query has been decoded completely.
    // The route word is set for the answer alone and goes back to 0 once the record has ended.
    s.encode();
    s.setRouteWord(0xC100001F);
    {
        brev::wire::QueryAnswer reply(BV_TYPE_JOB);
        for (Job* j : jobs) reply.records.emplace_back(j);
        ASSERT_TRUE(reply.encode(s));
    }
    s.endofrecord(TRUE);
    s.setRouteWord(0);
}

}  // namespace

// The fake manager sends the idle job first, yet the running one is listed first: the command
// sorts what it receives and does not rely on the order of the answer.
TEST_F(BvrqFakeResMgr, UserQueryTravelsAsOwnerSelectionAndIsListed) {
    QueryParms got(0);
    Job* a = makeJob({12, "alice", 1797847500, Step::RUNNING, "short", "node2.example.com"});
    Job* b = makeJob({13, "alice", 1797843600, Step::IDLE, "long", nullptr});
    peer.on(31, [&](int, BvStream& s) { answer(s, got, {b, a}); });
    auto r = bvrq({"-u", "alice"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kTitle) +
                         "node1.12.0@node1         alice      12/21 10:05 R  short        node2      \n"
                         "node1.13.0@node1         alice      12/21 09:00 I  long                    \n"
                         "\n"
                         "2 job step(s) in query, 1 waiting, 0 pending, 1 running, 0 held, 0 preempted\n");
    // What the handler decoded is looked at after the command has ended, so the query has been
    // read by then. A selection by user sets flag 0x08 and puts the names into list 0.
    EXPECT_EQ(got.flags, 0x08u);
    ASSERT_EQ(got.lists[0].size(), 1);
    EXPECT_EQ(got.lists[0][0], "alice");
    a->rel_ref("test");
    b->rel_ref("test");
}

// The number of parts decides the list: hostA.12 is a job and hostA.13.1 a step, and one command
// line may mix them. An empty answer is no error; the notice goes to standard output and the exit
// code stays 0.
TEST_F(BvrqFakeResMgr, IdentifiersTravelAsJobAndStepListsAndNothingToReport) {
    QueryParms got(0);
    peer.on(31, [&](int, BvStream& s) { answer(s, got, {}); });
    auto r = bvrq({"hostA.12", "hostA.13.1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "bvrq: There is currently no job status to report.\n");
    EXPECT_EQ(got.flags, 0u);
    ASSERT_EQ(got.jobIds().size(), 1);
    EXPECT_EQ(got.jobIds()[0], "hostA.12");
    ASSERT_EQ(got.stepIds().size(), 1);
    EXPECT_EQ(got.stepIds()[0], "hostA.13.1");
}

// Both names travel in the query, but the answer holds only job 12. The command lists what came
// and says nothing about node1.14.
TEST_F(BvrqFakeResMgr, TheNamedStepsAndJobsOfDashSAreListedInTheStandardForm) {
    QueryParms got(0);
    Job* a = makeJob({12, "alice", 1797847500, Step::RUNNING, "short", "node2.example.com"});
    peer.on(31, [&](int, BvStream& s) { answer(s, got, {a}); });
    auto r = bvrq({"-s", "node1.12.0", "node1.14"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kTitle) +
                         "node1.12.0@node1         alice      12/21 10:05 R  short        node2      \n"
                         "\n"
                         "1 job step(s) in query, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted\n");
    EXPECT_EQ(got.flags, 0u);
    ASSERT_EQ(got.stepIds().size(), 1);
    EXPECT_EQ(got.stepIds()[0], "node1.12.0");
    ASSERT_EQ(got.jobIds().size(), 1);
    EXPECT_EQ(got.jobIds()[0], "node1.14");
    a->rel_ref("test");
}

// Asking for everything has a flag of its own, 0x01. A query by identifiers has flags 0, so the
// two cannot be confused when the lists are empty.
TEST_F(BvrqFakeResMgr, AllJobsWhenNothingIsSelected) {
    QueryParms got(0);
    peer.on(31, [&](int, BvStream& s) { answer(s, got, {}); });
    auto r = bvrq({});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(got.flags, 0x01u);
}

// Two stages of the startup fail with different messages: first no configuration can be read at
// all, then it can be read but names no resource manager. The second message is the same for bvrq
// and bvrstatus except for the program's name in front.
TEST(BvrqStartup, NoConfigurationOrNoResourceManagerEndsWithOne) {
    auto r = runCommand("bvrq", {}, {{"BREV_CFG", "/nonexistent/Brev.cfg"}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "bvrq: 2512-023 Could not obtain configuration data.\n");
    brevtest::TestCluster c;
    c.machine("n1", "127.0.0.1");
    c.write();
    for (const char* program : {"bvrq", "bvrstatus"}) {
        auto s = runCommand(program, {}, c.env("n1"));
        EXPECT_EQ(s.exitCode, 1) << program;
        EXPECT_EQ(s.err, std::string(program) +
                             ": The resource manager is not defined in the Brevane configuration file.\n");
    }
}

// The fake manager sends the whole job with both steps each time, so picking the named step is the
// command's own work: hostA.12.1 gives one row, hostA.12 counts two steps.
TEST_F(BvrqFakeResMgr, AStepIdentifierListsOnlyThatStepOfItsJob) {
    QueryParms got(0);
    Job* j = makeJob({12, "alice", 1797847500, Step::IDLE, "short", nullptr});
    // makeJob() uses node1 for the hosts; they are changed so that the identifiers on the command
    // line match this job.
    j->submitHost = "hostA";
    j->scheddHost = "hostA";
    Step* second = Step::createNew();
    j->addStep(second);
    second->number(1);
    // The other step keeps class "short", so the Class column shows which of the two was listed.
    second->stepVars()->className = "long";
    peer.on(31, [&](int, BvStream& s) { answer(s, got, {j}); });
    auto r = bvrq({"hostA.12.1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kTitle) +
                         "hostA.12.1@hostA         alice      12/21 10:05 I  long                    \n"
                         "\n"
                         "1 job step(s) in query, 1 waiting, 0 pending, 0 running, 0 held, 0 preempted\n");
    auto all = bvrq({"hostA.12"});
    EXPECT_NE(all.out.find("2 job step(s) in query"), std::string::npos) << all.out;
    j->rel_ref("test");
}

// More jobs than one write of the listing and one read of the answer hold: every line comes,
// once and in order, and the running steps still sort first.
TEST_F(BvrqFakeResMgr, AListingOfManyJobsComesWholeAndInOrder) {
    QueryParms got(0);
    // Each thousandth job runs, which makes 20 running and 19980 waiting. All have the same submit
    // time, so within a state the expected order is that of the job numbers, which is also the
    // order in which they are sent.
    const int kJobs = 20000;
    std::vector<Job*> jobs;
    for (int n = 1; n <= kJobs; n++)
        jobs.push_back(makeJob({n, "alice", 1797847500, n % 1000 == 0 ? Step::RUNNING : Step::IDLE, "short",
                                n % 1000 == 0 ? "node2.example.com" : nullptr}));
    peer.on(31, [&](int, BvStream& s) { answer(s, got, jobs); });
    auto r = bvrq({});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Builds a row independently of the display code, with the column widths of kTitle. A row has
    // 76 characters including the line end, which fits the buffer of 128.
    auto line = [](int n, bool running) {
        char id[32], buf[128];
        std::snprintf(id, sizeof id, "node1.%d.0@node1", n);
        std::snprintf(buf, sizeof buf, "%-24s %-10s %-11s %-2s %-12s %-11s\n", id, "alice", "12/21 10:05",
                      running ? "R" : "I", "short", running ? "node2" : "");
        return std::string(buf);
    };
    std::string expected = kTitle;
    // The running steps come first, 1000 to 20000, and then the others with those numbers left
    // out.
    for (int n = 1000; n <= kJobs; n += 1000) expected += line(n, true);
    for (int n = 1; n <= kJobs; n++)
        if (n % 1000) expected += line(n, false);
    expected += "\n20000 job step(s) in queue, 19980 waiting, 0 pending, 20 running, 0 held, 0 preempted\n";
    EXPECT_EQ(r.out.size(), expected.size());
    // The texts are about 1.5 million characters long. Comparing them inside EXPECT_TRUE keeps a
    // failure from printing both in full; the first 2000 characters are shown instead.
    EXPECT_TRUE(r.out == expected) << r.out.substr(0, 2000);
    for (Job* j : jobs) j->rel_ref("test");
}

// ---------------------------------------------------------------- workload statistics

TEST_F(BvrqFakeResMgr, StatisticsWithoutEnforcementSayNothingIsEnforced) {
    // Without ENFORCE_RESOURCES in the configuration the command stops before asking anyone: the
    // count of queries at the peer stays 0, and the exit code is 0 since this is an answer and not
    // an error.
    auto r = bvrq({"-w"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "bvrq: Consumable resources are not being enforced for this cluster.\n");
    EXPECT_EQ(peer.count(31), 0);
}

// A machine that does not answer makes the exit code 1, but the other machine of the step is still
// asked and the heading of the step is still printed. The idle job comes first in the answer and
// leaves no trace in the output, as only running steps are asked about.
TEST_F(BvrqFakeResMgr, StatisticsAskEveryMachineOfARunningStepAndCountAFailure) {
    // hostA's execution daemon answers that it enforces nothing; hostB's does not answer.
    brevtest::FakePeer startd{"127.0.0.2"};
    cluster.set("ENFORCE_RESOURCES", "ConsumableCpus");
    cluster.set("STARTD_STREAM_PORT", std::to_string(startd.port()));
    // The file has to be written after the two settings, so that the command finds them when it
    // reads its configuration.
    cluster.write();
    QueryParms asked(0);
    startd.on(97, [&](int, BvStream& s) {
        // Decoding goes into the test's own object through this pointer, which is what makes the
        // query available to the checks at the end. The reference taken next keeps its count up,
        // as the object is a local and must not be freed.
        Element* e = &asked;
        asked.get_ref("test");
        ASSERT_TRUE(Element::route_decode(s, e));
        s.skiprecord();
        s.encode();
        int code = 3;
        s.route(code);
        s.endofrecord(TRUE);
    });
    QueryParms got(0);
    Job* j = makeJob({12, "alice", 1797847500, Step::RUNNING, "short", "hostB"});
    Step* st = nullptr;
    UiLink<JobStep>* c = nullptr;
    // makeJob() returns only the job, so its step is fetched again to give it a second machine
    // besides hostB.
    st = dynamic_cast<Step*>(j->getFirstJobStep(c));
    st->addMachine(new BvMachine(string("hostA")));
    Job* idle = makeJob({13, "alice", 1797847500, Step::IDLE, "short", nullptr});
    peer.on(31, [&](int, BvStream& s) { answer(s, got, {idle, j}); });
    auto r = bvrq({"-w"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "=============== Job Step " + st->id().str() +
                         " ===============\n"
                         "bvrq: There is currently no job status to report.\n");
    EXPECT_EQ(r.err, "bvrq: 2512-301 An error occurred while receiving data from the Brev_startd daemon on host hostB.\n");
    // Exactly one query reached the fake daemon, though the step runs on two machines.
    EXPECT_EQ(startd.count(97), 1);
    // The query to the daemon names just the running step, in the step list, with flags 4.
    EXPECT_EQ(asked.flags, 4u);
    ASSERT_EQ(asked.stepIds().size(), 1);
    EXPECT_EQ(asked.stepIds()[0], st->id());
    j->rel_ref("test");
    idle->rel_ref("test");
}

// ---------------------------------------------------------------- every command line

TEST_F(BvrqCommand, CommandLinesAndTheirAnswersToTheByte) {
    const std::string usage =
        "Usage: bvrq [ -? ] [ -H ] [ -v ] [ -W ] [ -l ] [ -w ] [ -j joblist | joblist ] [ -u userlist ]"
        " [ -h hostlist ] [ -f category_list ] [ -r category_list ] [ -s joblist ]\n";
    // A command line that passes the options asks the (unreachable) resource manager.
    const std::string asked =
        "bvrq: 2512-301 An error occurred while receiving data from the Brev_resource_mgr daemon on host rm.\n";
    // The first argument is the option that comes later on the command line, because the message
    // names that one first.
    auto clash = [&](const char* a, const char* b) {
        return std::string("bvrq: 2512-038 The ") + a + " option and the " + b + " option are not compatible.\n" +
               usage;
    };
    const std::string badCategories =
        "bvrq: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n";
    const std::string badJobs = "bvrq: 2512-275 An error was detected while processing the list of job names.\n";
    // Each entry holds the arguments, the exit code, the standard output and the error output. Of
    // several clashes only the first is reported: "-w -l -f" names -l and -w. Bad categories are
    // reported one by one before the closing message. Two host names are refused before a missing
    // step id is noticed. The last literal is split after \xa9 because the letter "a" behind it
    // would otherwise be read as another hex digit.
    std::vector<querytest::Line> lines = {
        // Each option alone.
        {{}, 1, "", asked},
        {{"-l"}, 1, "", asked},
        {{"-W"}, 1, "", asked},
        {{"-D"}, 1, "", asked},
        {{"-j", "12"}, 1, "", asked},
        {{"12", "hostA.13.1"}, 1, "", asked},
        {{"-u", "alice", "bob"}, 1, "", asked},
        {{"-h", "hostA"}, 1, "", asked},
        {{"-f", "%jn", "%st"}, 1, "", asked},
        {{"-r", "%id"}, 1, "", asked},
        {{"-w"}, 0, "bvrq: Consumable resources are not being enforced for this cluster.\n", ""},
        {{"-w", "-j", "12.0"}, 0, "bvrq: Consumable resources are not being enforced for this cluster.\n", ""},
        {{"-v"}, 0, "bvrq             4.1.0.7  brev-0  2010/07/31  RHEL  5.0  203\n", ""},
        {{"-?"}, 0, usage, ""},
        {{"-l", "-?"}, 0, usage, ""},
        {{"-x", "-v"}, 0, "bvrq             4.1.0.7  brev-0  2010/07/31  RHEL  5.0  203\n", ""},
        // Every pair the command refuses, in both orders.
        {{"-l", "-f", "%jn"}, 1, "", clash("-f", "-l")},
        {{"-f", "%jn", "-l"}, 1, "", clash("-l", "-f")},
        {{"-l", "-r", "%jn"}, 1, "", clash("-r", "-l")},
        {{"-r", "%jn", "-l"}, 1, "", clash("-l", "-r")},
        {{"-f", "%jn", "-r", "%st"}, 1, "", clash("-r", "-f")},
        {{"-r", "%jn", "-f", "%st"}, 1, "", clash("-f", "-r")},
        {{"-w", "-l"}, 1, "", clash("-l", "-w")},
        {{"-l", "-w"}, 1, "", clash("-w", "-l")},
        {{"-w", "-f", "%jn"}, 1, "", clash("-f", "-w")},
        {{"-f", "%jn", "-w"}, 1, "", clash("-w", "-f")},
        {{"-w", "-r", "%jn"}, 1, "", clash("-r", "-w")},
        {{"-r", "%jn", "-w"}, 1, "", clash("-w", "-r")},
        {{"-w", "-u", "alice"}, 1, "", clash("-u", "-w")},
        {{"-u", "alice", "-w"}, 1, "", clash("-w", "-u")},
        {{"-l", "-f", "%jn", "-r", "%st"}, 1, "", clash("-f", "-l")},
        {{"-w", "-l", "-f", "%jn"}, 1, "", clash("-l", "-w")},
        {{"-j", "12", "-j", "13"}, 1, "", "bvrq: 2512-273 A job list can be specified only once.\n" + usage},
        {{"12", "-j", "13"}, 1, "", "bvrq: 2512-273 A job list can be specified only once.\n" + usage},
        {{"-u", "alice", "-j", "12"}, 1, "",
         "bvrq: 2512-274 A job list can not be specified when a user list has also been specified.\n"},
        {{"-j", "12", "-u", "alice"}, 1, "",
         "bvrq: 2512-261 The -u option can not be used when a job list has already been specified.\n" + usage},
        {{"-h", "hostA", "-j", "12.0"}, 1, "",
         "bvrq: The -h option is compatible with a job list only when the -w option is also specified.\n" + usage},
        {{"-w", "-h", "hostA"}, 1, "",
         "bvrq: 2512-278 A step id must be specified when the -w and -h options are specified.\n" + usage},
        {{"-w", "-h", "hostA", "hostB", "-j", "12.0"}, 1, "",
         "bvrq: 2512-279 The -w option only supports a single hostname.\n" + usage},
        {{"-w", "-h", "hostA", "hostB", "-j", "12"}, 1, "",
         "bvrq: 2512-279 The -w option only supports a single hostname.\n" + usage},
        {{"-w", "-h", "hostA", "-j", "12"}, 1, "",
         "bvrq: 2512-278 A step id must be specified when the -w and -h options are specified.\n" + usage},
        {{"-w", "-h", "hostA", "-j", "12.0", "12.1"}, 1, "",
         "bvrq: 2512-280 The combination of -w and -h only supports a single step id.\n" + usage},
        // A list-taking option without its list, and bad lists.
        {{"-u"}, 1, "", "bvrq: 2512-251 No userlist was specified. A userlist is required with the -u option.\n" + usage},
        {{"-u", "-l"}, 1, "", "bvrq: 2512-251 No userlist was specified. A userlist is required with the -u option.\n" + usage},
        {{"-h"}, 1, "", "bvrq: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n" + usage},
        {{"-j"}, 1, "", badJobs},
        {{"-f"}, 1, "", badCategories},
        {{"-r", "jn"}, 1, "", badCategories},
        {{"-f", "%jn", "%zz", "%jn"}, 1, "",
         "bvrq: 2512-296 An invalid category associated with -f or -r option has been specified.\n"
         "bvrq: 2512-293 A duplicate category associated with -f or -r option has been specified.\n" +
             badCategories},
        {{"-j", "x.y"}, 1, "",
         "bvrq: 2512-232 The format of character string specified \"x.y\" is not valid for a Brevane job or job "
         "step.\n" + badJobs},
        // Unknown options, and the letters the option string accepts only to refuse.
        {{"-x"}, 1, "", usage},
        {{"-ll"}, 1, "", usage},
        // -s takes only full step and job ids, one per word, and no other listing or list.
        {{"-s"}, 1, "", badJobs},
        {{"-s", "12"}, 1, "", badJobs},
        {{"-s", "hostA.12 hostA.13"}, 1, "", badJobs},
        {{"-s", "hostA.12", "hostA.13.1"}, 1, "", asked},
        {{"-s", "hostA.12", "-l"}, 1, "", clash("-l", "-s")},
        {{"-s", "hostA.12", "-u", "alice"},
         1, "", "bvrq: 2512-261 The -u option can not be used when a job list has already been specified.\n" + usage},
        {{"-j", "hostA.12", "-s", "hostA.13"}, 1, "", "bvrq: 2512-273 A job list can be specified only once.\n" + usage},
        {{"-X", "a"}, 1, "", usage},
        {{"-R", "a"}, 1, "", usage},
        {{"-l", "-c", "x"}, 1, "", usage},
        {{"-u", "b\xc3\xa9" "a"}, 1, "",
         "bvrq: 2512-297 The arguments of this command contain characters not in the ASCII character set. Exiting.\n"},
    };
    querytest::expectLines("bvrq", cluster.env("rm"), lines);
    // The help wins over the version when -H stands first.
    auto h = bvrq({"-H", "-v"});
    EXPECT_EQ(h.exitCode, 0);
    // The 10 characters after the usage text are the two line ends and the 8 characters of
    // "Options:".
    EXPECT_EQ(h.out.substr(0, usage.size() + 10), usage + "\nOptions:\n");
    EXPECT_EQ(h.err, "");
}

// Only the beginning of each output is compared, since that already tells the listings apart:
// titles for the standard and -f forms, a heading per step for -l, and the bare first row for -r.
// The columns of -f and -r follow the order of the categories given.
TEST_F(BvrqFakeResMgr, EachModeOptionChoosesItsListing) {
    QueryParms got(0);
    Job* j = makeJob({12, "alice", 1797847500, Step::IDLE, "short", nullptr});
    peer.on(31, [&](int, BvStream& s) { answer(s, got, {j}); });
    const struct {
        std::vector<std::string> args;
        const char* begins;
    } cases[] = {
        {{}, kTitle},
        {{"-W"}, kTitle},
        {{"-l"}, "=============== Job Step node1.example.com.12.0@node1 ===============\n"},
        {{"-f", "%jn", "%o"}, "Job Name             Owner      \n"},
        {{"-r", "%o", "%jn"}, "alice!job\n"},
    };
    for (const auto& c : cases) {
        auto r = bvrq(c.args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // rfind() with position 0 can match only at the very start, so this is a "begins with"
        // check.
        EXPECT_EQ(r.out.rfind(c.begins, 0), 0u) << (c.args.empty() ? "" : c.args[0]) << "\n" << r.out;
    }
    // The one handler sends the same job in all five runs, so the test's reference is given up
    // only after the last of them.
    j->rel_ref("test");
}
