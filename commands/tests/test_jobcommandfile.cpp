// The job command file parser and the job it builds.
#include <gtest/gtest.h>

#include "model/ClusterInfo.h"
#include "model/JobCommandFile.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskVars.h"

// Settings ahead of the first step line are the defaults of each later step. Step two replaces the
// executable and keeps a.out; the third step gets /bin/a again, so it inherits from the defaults
// and not from the step before it.
TEST(JobCommandFile, StepsInheritTheSettingsBeforeTheFirstStepLine) {
    JobDescription d;
    std::string err;
    ASSERT_TRUE(parseJobCommandFile("job_name = j\n"
                                    "executable = /bin/a   # first\n"
                                    "output = a.out\n"
                                    "wall_clock_limit = 1:00:00,30:00\n"
                                    "step two\n"
                                    "executable = /bin/b\n"
                                    "step\n",
                                    "f", d, err))
        << err;
    ASSERT_EQ(d.steps.size(), 3u);
    EXPECT_EQ(d.steps[0].executable, "/bin/a");
    EXPECT_EQ(d.steps[1].name, "two");
    EXPECT_EQ(d.steps[1].executable, "/bin/b");
    EXPECT_EQ(d.steps[1].output, "a.out");
    EXPECT_EQ(d.steps[2].executable, "/bin/a");
    // The first value is the hard limit and the second the soft one, both in seconds: 1:00:00 is
    // 3600 and 30:00 is 1800.
    EXPECT_EQ(d.steps[0].limits["wall_clock_limit"].hard, 3600);
    EXPECT_EQ(d.steps[0].limits["wall_clock_limit"].soft, 1800);

    std::vector<std::string> exes;
    // Fills exes with the executables to send, each path once: three steps using /bin/a, /bin/b
    // and /bin/a give two entries.
    Job* job = buildJob(d, exes, {});
    // The test holds the job by a counted reference and gives it back with rel_ref at the end, in
    // place of a delete.
    job->get_ref("t");
    ASSERT_EQ(exes, (std::vector<std::string>{"/bin/a", "/bin/b"}));
    ASSERT_EQ(job->stepCount(), 3);
    UiLink<JobStep>* cur = nullptr;
    std::vector<int> indexes;
    for (JobStep* js = job->getFirstJobStep(cur); js; js = job->getNextJobStep(cur)) {
        Step* st = dynamic_cast<Step*>(js);
        UiLink<Node>* nc = nullptr;
        Node* n = st->nodes().next(nc);
        UiLink<Task>* tc = nullptr;
        // The task's index into exes. The first and the third step share the file at 0, so the
        // indexes come out as 0, 1, 0.
        indexes.push_back(n->tasks().next(tc)->taskVars()->spoolIndex);
    }
    EXPECT_EQ(indexes, (std::vector<int>{0, 1, 0}));
    job->rel_ref("t");
}

TEST(JobCommandFile, FaultsNameTheLine) {
    struct Case {
        const char* text;
        const char* fault;
    } cases[] = {
        {"executable = /bin/a\nthis is not a setting\n", "f, line 2: "},
        {"executable = /bin/a\ncolour = blue\n", "f, line 2: unknown keyword \"colour\""},
        {"executable = /bin/a\nnotification = sometimes\n", "f, line 2: notification"},
        {"executable = /bin/a\nrestart = maybe\n", "f, line 2: restart"},
        {"executable = /bin/a\ncpu_limit = 10,20\n", "f, line 2: cpu_limit"},
        {"executable = /bin/a\ndata_limit = 1:00\n", "f, line 2: data_limit"},
        {"executable = /bin/a\nenvironment = A=1; =2\n", "f, line 2: environment entry"},
        {"output = x\n", "f, line 1: the step has no executable"},
        {"executable = /bin/a\nstep\nexecutable =\n", "f, line 2: the step has no executable"},
    };
    for (const Case& c : cases) {
        JobDescription d;
        std::string err;
        EXPECT_FALSE(parseJobCommandFile(c.text, "f", d, err)) << c.text;
        // rfind from position 0 matches only at the start, so the text must begin with the fault
        // while the wording after it stays free.
        EXPECT_EQ(err.rfind(c.fault, 0), 0u) << c.text << " gave: " << err;
    }
}

// One value sets both limits, and unlimited is -1. Clock forms are for time limits only: 1:30 is
// 90 seconds. The largest whole number of hours that fits is 2562047788015215, or
// 9223372036854774000 seconds; one hour more passes 9223372036854775807. For minutes,
// 153722867280912931 is the first that does not fit.
TEST(JobCommandFile, LimitForms) {
    struct Case {
        const char* text;
        bool time;
        long long hard, soft;
        bool ok;
    } cases[] = {
        {"unlimited", true, -1, -1, true}, {"90", true, 90, 90, true},
        {"1:30", true, 90, 90, true},      {"2:00:00,1:00:00", true, 7200, 3600, true},
        {"100,200", false, 0, 0, false},   {"1:2:3:4", true, 0, 0, false},
        {"-5", false, 0, 0, false},        {"12k", false, 0, 0, false},
        // Hours or minutes whose seconds do not fit a 64-bit count.
        {"2562047788015216:00:00", true, 0, 0, false},
        {"153722867280912931:00", true, 0, 0, false},
        {"2562047788015215:00:00", true, 2562047788015215LL * 3600, 2562047788015215LL * 3600, true},
    };
    for (const Case& c : cases) {
        JcfLimit l;
        EXPECT_EQ(parseJcfLimit(c.text, c.time, l), c.ok) << c.text;
        // After a refusal the contents of the limit are not looked at, so the zeros in those rows
        // carry no meaning.
        if (c.ok) {
            EXPECT_EQ(l.hard, c.hard) << c.text;
            EXPECT_EQ(l.soft, c.soft) << c.text;
        }
    }
}

// node_usage reaches the step's variables, where the execution daemon's SMT rule reads it
// (2 and 3 do not share the machine), and is refused with its line when mistyped.
TEST(JobCommandFile, NodeUsageReachesTheStep) {
    struct Case {
        const char* setting;
        int nodeUsage;
    } cases[] = {{"", 0}, {"node_usage = shared\n", 0}, {"node_usage = NOT_SHARED\n", 3}};
    for (const Case& c : cases) {
        JobDescription d;
        std::string err;
        std::string text = std::string("executable = /bin/a\njob_type = parallel\n") + c.setting;
        ASSERT_TRUE(parseJobCommandFile(text, "f", d, err)) << err;
        std::vector<std::string> exes;
        Job* job = buildJob(d, exes, {});
        job->get_ref("t");
        UiLink<JobStep>* cur = nullptr;
        Step* st = dynamic_cast<Step*>(job->getFirstJobStep(cur));
        // Stops here if the job has no step of this type, since the next line goes through the
        // pointer.
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(st->stepVars()->nodeUsage, c.nodeUsage) << c.setting;
        job->rel_ref("t");
    }
    JobDescription d;
    std::string err;
    // A word outside the known ones is a fault of the file and does not fall back to the default.
    EXPECT_FALSE(parseJobCommandFile("executable = /bin/a\nnode_usage = exclusive\n", "f", d, err));
    EXPECT_EQ(err.rfind("f, line 2: node_usage \"exclusive\"", 0), 0u) << err;
}

// Names are split at runs of spaces and tabs, so the doubled spaces and the tab in the text must
// not yield empty names.
TEST(JobCommandFile, AClusterListNamesTheClustersAndGivesTheJobItsClusterRecord) {
    JobDescription d;
    std::string err;
    ASSERT_TRUE(parseJobCommandFile("executable = /bin/a\ncluster_list =  beta\tgamma  delta\n", "f", d, err)) << err;
    EXPECT_EQ(d.clusterList, (std::vector<std::string>{"beta", "gamma", "delta"}));
    std::vector<std::string> execs;
    Job* job = buildJob(d, execs, {});
    job->get_ref("test");
    ASSERT_NE(job->clusterInfo(), nullptr);
    ASSERT_EQ(job->clusterInfo()->clusterList.size(), 3u);
    EXPECT_EQ(job->clusterInfo()->clusterList[0].str(), "beta");
    job->rel_ref("test");

    // Without the statement the job is one of this cluster.
    ASSERT_TRUE(parseJobCommandFile("executable = /bin/a\n", "f", d, err));
    job = buildJob(d, execs, {});
    job->get_ref("test");
    EXPECT_EQ(job->clusterInfo(), nullptr);
    job->rel_ref("test");

    struct Case {
        const char* text;
        const char* fault;
    } cases[] = {
        {"executable = /bin/a\ncluster_list =\n", "f, line 2: cluster_list names no cluster"},
        {"executable = /bin/a\ncluster_list = beta ../x\n", "f, line 2: cluster_list name \"../x\" is not a cluster name"},
    };
    // The fault is compared whole here, so err must hold only the latest message and not a
    // collection of them.
    for (const Case& c : cases) {
        EXPECT_FALSE(parseJobCommandFile(c.text, "f", d, err)) << c.text;
        EXPECT_EQ(err, c.fault);
    }
}

// Statements of the same keyword add up in the order of the file, and spaces around the comma do
// not count. A statement needs exactly two paths, both starting at the root: one path, three paths
// or nothing behind the comma is refused.
TEST(JobCommandFile, ClusterFileStatementsGiveTheJobItsPathPairsInOrder) {
    JobDescription d;
    std::string err;
    ASSERT_TRUE(parseJobCommandFile("executable = /bin/a\ncluster_input_file = /h/a , /s/a\n"
                                    "cluster_input_file=/h/b,/h/b\ncluster_output_file = /h/o, /s/o\n",
                                    "f", d, err))
        << err;
    std::vector<std::string> execs;
    Job* job = buildJob(d, execs, {});
    job->get_ref("test");
    // The first path of a pair is the local one and the second the remote one; both may be the
    // same, as with /h/b.
    EXPECT_EQ(job->clusterInputFiles, (std::vector<ClusterFile>{{"/h/a", "/s/a"}, {"/h/b", "/h/b"}}));
    EXPECT_EQ(job->clusterOutputFiles, (std::vector<ClusterFile>{{"/h/o", "/s/o"}}));
    job->rel_ref("test");

    struct Case {
        const char* text;
        const char* fault;
    } cases[] = {
        {"executable = /bin/a\ncluster_input_file = /h/a\n",
         "f, line 2: cluster_input_file \"/h/a\" is not a local path and a remote path separated by a comma"},
        {"executable = /bin/a\ncluster_output_file = /h/a, /s/a, /t/a\n",
         "f, line 2: cluster_output_file \"/h/a, /s/a, /t/a\" is not a local path and a remote path separated by a comma"},
        {"executable = /bin/a\ncluster_input_file = a, /s/a\n", "f, line 2: cluster_input_file path \"a\" is not a full path"},
        {"executable = /bin/a\ncluster_output_file = /h/a, \n",
         "f, line 2: cluster_output_file \"/h/a,\" is not a local path and a remote path separated by a comma"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(parseJobCommandFile(c.text, "f", d, err)) << c.text;
        // The value is quoted without the blanks around it: "/h/a, " with its trailing space comes
        // back as "/h/a,".
        EXPECT_EQ(err, c.fault);
    }
}
