// bvrq -l: the labelled block of a step from in-memory jobs, its node and task sections, its
// helpers, and the machine tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "QueryRun.h"
#include "commands/CmdUtil.h"
#include "commands/DisplayFormats.h"
#include "commands/JobQuery.h"
#include "commands/ZorgStat.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskInstance.h"
#include "model/TaskVars.h"

using querytest::Capture;

namespace {

// Runs the long job listing and its helper formatters on objects built in memory, then compares
// the captured text with literal expectations. The listing tests build a one-step job, let a
// callback adjust the step, and pass the job to a helper that prints it, drops the reference and
// returns the text. The fixture resets the globals the listing tests start from, while the helper
// and statistics tests are plain tests that set up what they need themselves. The machine tree
// test also fills a shared global list, which it has to empty again before it ends.
class BvrqLong : public ::testing::Test {
protected:
    void SetUp() override {
        // Expected dates are literal strings, so the zone has to be fixed: 1797847500 must print
        // as 10:05:00 whatever the zone of the host. tzset makes the C library pick up the changed
        // variable before a time is formatted.
        setenv("TZ", "UTC", 1);
        tzset();
        MyName = "bvrq";
        // These globals outlive a single test, so they are set before each one; otherwise a value
        // left by an earlier test could change the listing.
        W_option = 0;
        Cmd_Debug = 0;
        query_all_jobs = 1;
    }
};

// A job of one step whose shape the test sets: its type, state, and a callback that adds
// what the case needs.
Job* makeJob(int type, int state, const std::function<void(Step*)>& more = {}) {
    Job* job = Job::createNew();
    // This reference is the one longListing gives back under the same tag. The two must stay
    // paired, because the count is expected to be 0 after that release.
    job->get_ref("test");
    job->number = 7;
    job->submitHost = "node1.example.com";
    job->scheddHost = "node1";
    job->owner = "alice";
    job->group = "staff";
    job->jobName = "job7";
    job->submitTime = 1797847500;
    Step* s = Step::createNew();
    job->addStep(s);
    s->number(0);
    s->name = "step0";
    s->stepType = type;
    // The state comes in as a plain int so that the case table can hold it beside the type, hence
    // the cast back to the enum.
    s->state((Step::state_code)state);
    StepVars* v = s->stepVars();
    v->className = "short";
    v->account = "acct1";
    v->iwd = "/home/alice";
    v->shell = "/bin/sh";
    // Each job starts with one node holding one task, and the serial listing takes its
    // Requirements, Preferences, Cmd and Args from them. A parallel case reuses this node as its
    // first and adds more behind it.
    Node* n = new Node();
    n->requirements = "(Arch == \"x86\")";
    n->preferences = "(Memory > 64)";
    s->addNode(n);
    Task* t = new Task();
    t->taskVars()->executable("/bin/sleep");
    t->taskVars()->execArgs = "60";
    n->addTask(t);
    // The callback runs last, when the step already has its node, task and variables, so it may
    // reach them through the step and override any default set above. An empty function is allowed
    // and leaves the defaults.
    if (more) more(s);
    return job;
}

std::string longListing(Job* job) {
    // The capture has to exist before the display call, since the returned text is what is printed
    // while it is active.
    Capture cap;
    init_default_disp_recs();
    // The list carries a closing null beside the explicit count of 1.
    Job* list[2] = {job, nullptr};
    DisplayJobInfo(list, 1, nullptr, 0, BVQ_MODE_LONG);
    // A result of 0 means that the test held the last reference; anything higher means the listing
    // took one and did not return it. The caller must not use the job after this point. The check
    // is non-fatal, so the text is still returned for comparison.
    EXPECT_EQ(job->rel_ref("test"), 0) << "the listing kept a reference";
    return cap.out();
}

// This is a plain substring match, so the line end in an expected part matters: "Completion Code:
// " followed directly by a newline matches only an empty value.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// A serial step shows its command, requirements and allocated host in the main block, so no Node
// heading may appear. The whole text is compared, which also pins the order of the lines, the
// space after an empty value and the closing counts. Limits the test leaves unset must print as
// unlimited.
TEST_F(BvrqLong, SerialStepPrintsTheWholeBlockWithoutNodeSection) {
    std::string out = longListing(makeJob(Step::STEP_SERIAL, Step::RUNNING, [](Step* s) {
        // The full host name is expected back under Allocated Host, unlike in the node section and
        // the task instances, where the domain is cut off.
        s->addMachine(new BvMachine(string("node2.example.com")));
        // This is 100 seconds after the submit time, so 10:05:00 becomes 10:06:40.
        s->dispatchTime = 1797847600;
    }));
    EXPECT_EQ(out,
              "=============== Job Step node1.example.com.7.0@node1 ===============\n"
              "        Job Step Id: node1.example.com.7.0@node1\n"
              "           Job Name: job7\n"
              "          Step Name: step0\n"
              "  Structure Version: 10\n"
              "              Owner: alice\n"
              "         Queue Date: Mon Dec 21 10:05:00 2026\n"
              "             Status: Running\n"
              "      Dispatch Time: Mon Dec 21 10:06:40 2026\n"
              "    Completion Date: \n"
              "    Completion Code: \n"
              "      Notifications: Never\n"
              " Virtual Image Size: 0 b\n"
              "         Large Page: N\n"
              "         Coschedule: no\n"
              "       SMT required: as_is\n"
              "    Snapwell Job: no\n"
              "     Checkpointable: no\n"
              "    Checkpoint File: \n"
              "   Ckpt Execute Dir: \n"
              "  Restart From Ckpt: no\n"
              " Restart Same Nodes: no\n"
              "            Restart: no\n"
              "        Preemptable: yes\n"
              " Preempt Wait Count: 0\n"
              "     Hold Job Until: \n"
              "               RSet: \n"
              "Mcm Affinity Option: \n"
              "      Task Affinity: \n"
              "      Cpus Per Core:  0\n"
              "   Parallel Threads:  0\n"
              "                Cmd: /bin/sleep\n"
              "               Args: 60\n"
              "                Env: \n"
              "                 In: /dev/null\n"
              "                Out: /dev/null\n"
              "                Err: /dev/null\n"
              "Initial Working Dir: /home/alice\n"
              "         Dependency: \n"
              "Data Stg Dependency: \n"
              "          Resources: \n"
              "     Node Resources: \n"
              "       Requirements: (Arch == \"x86\")\n"
              "        Preferences: (Memory > 64)\n"
              "          Step Type: Serial\n"
              "     Min Processors: \n"
              "     Max Processors: \n"
              "     Allocated Host: node2.example.com\n"
              "         Node Usage: shared\n"
              "    Submitting Host: node1.example.com\n"
              "        Schedd Host: node1\n"
              "      Job Queue Key: \n"
              "        Notify User: \n"
              "              Shell: /bin/sh\n"
              "  Brevane Group: \n"
              "              Class: short\n"
              "    Ckpt Hard Limit: unlimited\n"
              "    Ckpt Soft Limit: unlimited\n"
              "     Cpu Hard Limit: unlimited\n"
              "     Cpu Soft Limit: unlimited\n"
              "    Data Hard Limit: unlimited\n"
              "    Data Soft Limit: unlimited\n"
              "      As Hard Limit: unlimited\n"
              "      As Soft Limit: unlimited\n"
              "   Nproc Hard Limit: unlimited\n"
              "   Nproc Soft Limit: unlimited\n"
              " Memlock Hard Limit: unlimited\n"
              " Memlock Soft Limit: unlimited\n"
              "   Locks Hard Limit: unlimited\n"
              "   Locks Soft Limit: unlimited\n"
              "  Nofile Hard Limit: unlimited\n"
              "  Nofile Soft Limit: unlimited\n"
              "    Core Hard Limit: unlimited\n"
              "    Core Soft Limit: unlimited\n"
              "    File Hard Limit: unlimited\n"
              "    File Soft Limit: unlimited\n"
              "   Stack Hard Limit: unlimited\n"
              "   Stack Soft Limit: unlimited\n"
              "     Rss Hard Limit: unlimited\n"
              "     Rss Soft Limit: unlimited\n"
              "Step Cpu Hard Limit: unlimited\n"
              "Step Cpu Soft Limit: unlimited\n"
              "Wall Clk Hard Limit: unlimited\n"
              "Wall Clk Soft Limit: unlimited\n"
              "            Comment: \n"
              "            Account: acct1\n"
              "         Unix Group: staff\n"
              "      Bulk Transfer: No\n"
              "Adapter Requirement: \n"
              "          Step Cpus: 0\n"
              "Step Virtual Memory: 0 b\n"
              "   Step Real Memory: 0 b\n"
              "Step Large Page Mem: 0 b\n"
              "     Network Usages: \n"
              "       Scheduler ID: \n"
              "\n"
              "1 job step(s) in queue, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted\n");
}

// Each case changes one aspect of the default job and looks only at the lines it affects. The hold
// cases leave the state at IDLE, so the status text there comes from the flags: 0x18 is 0x10 and
// 0x08 together and names both holds. The idle serial case adds a machine on purpose, to show that
// the empty Allocated Host follows from the state and not from a missing machine.
TEST_F(BvrqLong, StateLimitAndCheckpointLines) {
    struct Case {
        const char* what;
        int type, state;
        std::function<void(Step*)> more;
        // Parts that must occur in the listing, and parts that must not; either list may be empty.
        std::vector<std::string> present, absent;
    } cases[] = {
        {"completed: date and code", Step::STEP_SERIAL, Step::COMPLETED,
         [](Step* s) {
             // 2500 seconds after the submit time: 10:05:00 plus 41:40 gives 10:46:40.
             s->completionTime = 1797850000;
             s->completionCode = 256;
         },
         {"    Completion Date: Mon Dec 21 10:46:40 2026\n", "    Completion Code: 256\n"}, {}},
        {"rejected: the date only", Step::STEP_SERIAL, Step::REJECTED,
         [](Step* s) {
             // The same values as in the completed case, so the blank code line shows that the
             // state suppresses the code, not that the code was unset.
             s->completionTime = 1797850000;
             s->completionCode = 256;
         },
         {"    Completion Date: Mon Dec 21 10:46:40 2026\n", "    Completion Code: \n"}, {}},
        {"an absolute checkpoint file stands alone", Step::STEP_SERIAL, Step::IDLE,
         [](Step* s) {
             // The directory is set as well, to show that it is ignored once the file name starts
             // with a slash.
             s->stepVars()->ckptDir = "/ckpt/";
             s->stepVars()->ckptFile = "/abs";
         },
         {"    Checkpoint File: /abs\n"}, {}},
        {"a relative one follows its directory and one slash", Step::STEP_SERIAL, Step::IDLE,
         [](Step* s) {
             // The directory already ends in a slash, and the result must be dir/rel, not
             // dir//rel.
             s->stepVars()->ckptDir = "dir/";
             s->stepVars()->ckptFile = "rel";
         },
         {"    Checkpoint File: dir/rel\n"}, {}},
        {"a step that may be restarted (its variables' bit 0x1)", Step::STEP_SERIAL, Step::IDLE,
         [](Step* s) { s->stepVars()->flags |= 0x1; },
         {"            Restart: yes\n", "  Restart From Ckpt: no\n"}, {}},
        {"one to restart from its checkpoint (bit 0x2)", Step::STEP_SERIAL, Step::IDLE,
         [](Step* s) { s->stepVars()->flags |= 0x1 | StepVars::SV_RESTART; },
         {"            Restart: yes\n", "  Restart From Ckpt: yes\n"}, {}},
        {"a user hold of the step (its bit 0x10)", Step::STEP_SERIAL, Step::IDLE, [](Step* s) { s->flags = 0x10; },
         {"             Status: User Hold\n"}, {}},
        {"both holds (0x10 and 0x08)", Step::STEP_SERIAL, Step::IDLE, [](Step* s) { s->flags = 0x18; },
         {"             Status: User & System Hold\n"}, {}},
        {"the job description's texts", Step::STEP_SERIAL, Step::IDLE,
         [](Step* s) {
             s->comment = "nightly";
             s->dependency = "step0 == 0";
             s->taskGeometry = "{(0,1)}";
             s->preemptable = 0;
         },
         {"         Dependency: step0 == 0\n", "      Task_geometry: {(0,1)}\n", "        Preemptable: no\n",
          "            Comment: nightly\n"},
         {}},
        {"an idle serial step has no allocated host", Step::STEP_SERIAL, Step::IDLE,
         [](Step* s) { s->addMachine(new BvMachine(string("node2"))); },
         {"     Allocated Host: \n"}, {}},
        {"limits: set hard, soft above it lowered", Step::STEP_SERIAL, Step::IDLE,
         [](Step* s) {
             // 3661 seconds is 3600 + 60 + 1, hence 1:01:01. The soft value 9999 exceeds the hard
             // one, so the listing shows 3661 for both.
             ProcessLimit* cpu = s->stepVars()->processLimit(BV_LIMIT_CPU);
             cpu->hard = 3661;
             cpu->soft = 9999;
             ProcessLimit* data = s->stepVars()->processLimit(BV_LIMIT_DATA);
             // Only the hard limit is set, and the soft line is expected to show the same value
             // instead of unlimited. 1048576 is 1024 * 1024, hence 1.000 mb.
             data->hard = 1048576;
             // A count of files prints as a bare number, with neither a time form nor a byte unit.
             s->stepVars()->processLimit(BV_LIMIT_NOFILE)->hard = 100;
         },
         {"     Cpu Hard Limit: 1:01:01 (3661 seconds)\n", "     Cpu Soft Limit: 1:01:01 (3661 seconds)\n",
          "    Data Hard Limit: 1.000 mb (1048576 bytes)\n", "    Data Soft Limit: 1.000 mb (1048576 bytes)\n",
          "  Nofile Hard Limit: 100\n"},
         {}},
        {"an idle parallel step: no node section and no serial lines", Step::STEP_PARALLEL, Step::IDLE, {},
         {"          Step Type: General Parallel\n"},
         {"Node\n", "                Cmd:", "       Requirements:", "     Allocated Host:"}},
    };
    for (auto& c : cases) {
        // Every case needs a fresh job, because longListing gives up the reference to the one it
        // prints.
        std::string out = longListing(makeJob(c.type, c.state, c.more));
        for (auto& p : c.present) EXPECT_TRUE(has(out, p)) << c.what << ": missing " << p << "\n" << out;
        for (auto& a : c.absent) EXPECT_FALSE(has(out, a)) << c.what << ": has " << a << "\n" << out;
    }
}

TEST_F(BvrqLong, RunningParallelStepPrintsOneSectionPerNode) {
    std::string out = longListing(makeJob(Step::STEP_PARALLEL, Step::RUNNING, [](Step* s) {
        // This is the node makeJob attached, so n0 keeps the default requirements and the sleep
        // task, which becomes the master task here.
        Node* first = s->nodes().first();
        first->name = "n0";
        // One machine gives "Node actual : 1". It is added without a domain, while the task
        // instance below names node2.example.com; both print as node2.
        first->addMachine(string("node2"));
        Task* master = first->tasks().first();
        master->type = Task::TASK_MASTER;
        // This task has no executable or arguments, so its section is expected to go straight from
        // the heading to the instance count.
        Task* t = new Task();
        TaskInstance* ti = new TaskInstance();
        ti->index = 3;
        ti->machineName = "node2.example.com";
        // These are the only CPUs the test sets, yet they are expected twice: in the instance as
        // node2:3:,0,1 and under Allocated Hosts as node2::,0,1, where the index field stays
        // empty.
        ti->cpus = {0, 1};
        t->addInstance(ti);
        first->addTask(t);
        // The second node has no machine and no task, which covers an actual count of 0 and an
        // empty host list.
        Node* second = new Node();
        second->name = "n1";
        second->minimum = 2;
        second->maximum = 4;
        s->addNode(second);
    }));
    std::string dashes(80, '-');
    // The row of dashes opens the first node section only; n1 follows the last task of n0 without
    // another row. The match stops at the name of n1, and the next check picks up at its minimum.
    EXPECT_TRUE(has(out, dashes + "\nNode\n----\n\n"
                              "   Name            : n0\n"
                              "   Requirements    : (Arch == \"x86\")\n"
                              "   Preferences     : (Memory > 64)\n"
                              "   Node minimum    : 1\n"
                              "   Node maximum    : 1\n"
                              "   Node actual     : 1\n"
                              "   Allocated Hosts : node2::,0,1\n"
                              "\n   Master Task\n   -----------\n\n"
                              "      Executable   : /bin/sleep\n"
                              "      Exec Args    : 60\n"
                              "      Num Task Inst: 0\n"
                              "      Task Instance: \n"
                              "\n   Task\n   ----\n\n"
                              "      Num Task Inst: 1\n"
                              "      Task Instance: node2:3:,0,1\n"
                              "Node\n----\n\n"
                              "   Name            : n1\n"))
        << out;
    // With no hosts the label is followed directly by the newline, without a trailing space. The
    // dashes return once, after the last node.
    EXPECT_TRUE(has(out, "   Node minimum    : 2\n   Node maximum    : 4\n   Node actual     : 0\n"
                         "   Allocated Hosts :\n" + dashes + "\n\n"))
        << out;
}

TEST(BvrqLongHelpers, TaskInstanceHostForms) {
    // The cases keep a pointer into this string, so it must outlive them and stay unchanged. It
    // has no dot, so it can be shortened only by length: 47 characters and a dash stand for the
    // 60.
    std::string longHost(60, 'h');
    struct Case {
        const char* host;  // null: no machine
        int number;
        std::vector<std::string> cpus;
        std::string want;
    } cases[] = {
        {longHost.c_str(), 5, {}, std::string(47, 'h') + "-:5:"},
        {"node3.example.com", 0, {"2"}, "node3:0:,2"},
        {nullptr, 1, {}, "null:1:"},
    };
    for (auto& c : cases) {
        BVQ_TASK_INST inst;
        inst.number = c.number;
        // Without a machine the host field is expected to read "null", so the pointer keeps its
        // initial value in that case.
        if (c.host) inst.machine = New_BVQ_MACH(c.host, nullptr);
        std::vector<char*> cpus;
        for (auto& x : c.cpus) cpus.push_back(const_cast<char*>(x.c_str()));
        // The array ends in a null pointer that cpuCount does not include.
        cpus.push_back(nullptr);
        // With no CPUs the instance keeps its initial fields instead of pointing to an array that
        // holds only the terminator.
        if (!c.cpus.empty()) {
            inst.cpus = cpus.data();
            inst.cpuCount = (int)c.cpus.size();
        }
        EXPECT_EQ(FormatTaskInstance(&inst), c.want);
        // The array belongs to the local vector and its strings to the case table, so it is
        // detached before the instance is freed. The count keeps its value, so the free function
        // has to cope with a null array beside a nonzero count.
        inst.cpus = nullptr;
        Free_BVQ_TASK_INST(&inst);
    }
}

TEST(BvrqLongHelpers, ResourcesAdapterRequirementsAndNetworkUsages) {
    string out;
    // format appends and puts a space before each entry, so two calls build one list. 512LL << 20
    // is 536870912 bytes and prints as 512 mb, while the CPU count prints without a unit.
    BVQ_RESOURCE_REQ{"ConsumableMemory", 512LL << 20}.format(out);
    BVQ_RESOURCE_REQ{"consumablecpus", 2}.format(out);
    EXPECT_EQ(out, " ConsumableMemory(512 mb) consumablecpus(2)");

    std::vector<string> reqs = {"(sn_all,MPI,US,shared,AVERAGE)", "(sn_all,LAPI,IP,shared,AVERAGE)"};
    EXPECT_STREQ(FormatAdapterReqList(reqs, 2), "(sn_all,MPI,US,shared,AVERAGE),(sn_all,LAPI,IP,shared,AVERAGE)");
    // 40 entries of 30 characters with 39 commas would take 1239 characters, more than the 1023
    // the result may hold.
    std::vector<string> many(40, string(std::string(30, 'x')));
    std::string cut = FormatAdapterReqList(many, 40);
    EXPECT_EQ(cut.size(), 1023u);
    // The last four of the 1023 characters are the cut mark, at positions 1019 to 1022, so 1019
    // characters of the list remain.
    EXPECT_EQ(cut.substr(1019), "...)");

    BVQ_STEP s;
    // The printed order differs from the field order: {100, 1, 2, "net1", 1, 3} becomes
    // 100(1,net1,IP,2,3). The fifth field selects the protocol text, 1 for IP here and 0 for US in
    // the next entry.
    s.networkUsages.push_back(BVQ_NETWORK_USAGE{100, 1, 2, "net1", 1, 3});
    s.networkUsages.push_back(BVQ_NETWORK_USAGE{200, 4, 5, "net2", 0, 6});
    // The old content must be gone afterwards, which shows that the formatter replaces the string
    // instead of appending to it.
    string usage = "old";
    FormatNetworkUsage(&s, usage);
    // The second entry is indented by 21 spaces, the width of "Network Usages: " with its padding
    // in the long listing, so it lines up under the first. The last entry also ends in a comma and
    // a newline.
    EXPECT_EQ(usage, "100(1,net1,IP,2,3),\n" + std::string(21, ' ') + "200(4,net2,US,5,6),\n");
}

TEST(BvrqLongHelpers, SevenMachinesWithFanOutTwoInPreorder) {
    for (int i = 0; i < 7; i++)
        step_all_machines.push_back(New_BVQ_MACH(string::format("m%d", i).c_str(), i == 3 ? "SOME_RUNNING" : "IDLE"));
    // With a fan-out of 2 the expected order reads as m0 over m1 and m2, m1 over m3 and m5, and m2
    // over m4 and m6. Children are therefore not numbered next to each other below the first
    // level. Only m3 has the state SOME_RUNNING, which must print as RUNNING.
    hic_fan_out = 2;
    MyName = "bvrq";
    std::string out;
    {
        // Each capture lives in its own block, so the first has ended before the second starts and
        // the texts do not mix.
        Capture cap;
        DisplayStepHTreePreorder(0, 0, 1, nullptr);
        out = cap.out();
    }
    EXPECT_EQ(out,
              "Job Step Status on Allocated Hosts \n"
              "----------------------------------\n\n"
              "    m0:IDLE\n    m1:IDLE\n    m3:RUNNING\n    m5:IDLE\n    m2:IDLE\n    m4:IDLE\n    m6:IDLE\n");
    {
        Capture cap;
        DisplayStepHTreePreorder(0, 0, 1, "east");
        // With a cluster name the heading starts with a blank line and names the cluster. The 55
        // characters are exactly that heading with both newlines, so the tree below it is not
        // compared again.
        EXPECT_EQ(cap.out().substr(0, 55), "\nJob Step Status on Allocated Hosts, from cluster east\n");
    }
    for (BVQ_MACH* m : step_all_machines) {
        // This call leaves the object itself in place, so the delete after it is needed too, in
        // this order.
        Free_BVQ_MACH(m);
        delete m;
    }
    // The list and the fan-out are globals; clearing them keeps later tests from meeting the
    // deleted machines or a leftover tree shape.
    step_all_machines.clear();
    hic_fan_out = 0;
}

TEST(BvrqStatistics, OneBlockPerMachine) {
    MyName = "bvrq";
    ZorgStat z;
    z.cpuSnapshot = 3;
    // The large values exceed the range of a signed 32-bit integer, and those from 5000000000 up
    // do not fit an unsigned one either, so the test fails if a figure is narrowed on its way to
    // the output.
    z.cpuTotal = 4000000000LL;
    z.realSnapshot = 12;
    z.realHighWater = 5000000000LL;
    z.virtualSnapshot = 6000000000LL;
    z.virtualHighWater = 7000000000LL;
    z.largePageSnapshot = 2;
    Capture cap;
    // A null record gives -1 and prints nothing, not even the machine name: the capture already
    // runs here, yet the text compared below holds only the block of the second call.
    EXPECT_EQ(DisplayZorgStatInfo("node2", nullptr), -1);
    EXPECT_EQ(DisplayZorgStatInfo("node2", &z), 0);
    EXPECT_EQ(cap.out(),
              "node2:\n"
              "\tResource: CPU\n\t\tsnapshot: 3\n\t\ttotal: 4000000000\n"
              "\tResource: Real Memory\n\t\tsnapshot: 12\n\t\thigh water: 5000000000\n"
              "\tResource: Virtual Memory\n\t\tsnapshot: 6000000000\n\t\thigh water: 7000000000\n"
              "\tResource: Large Page Memory\n\t\tsnapshot: 2\n");
}
