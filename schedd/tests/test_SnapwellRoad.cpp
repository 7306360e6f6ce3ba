// Parallel steps checkpointed through the checkpoint/restart product in the real Brev_schedd,
// run in a network namespace of the test's own with the vipserver and interface command
// stand-ins: the start order from the central manager takes the addresses, mounts the
// daemon's alias and writes the checkpoint subdirectory's files as the owner; the completion
// gives every address back once and lists the checkpoint file for the site's cleanup program.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "SqRoadSupport.h"
#include "SqSnapwellSupport.h"
#include "SqTestSupport.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "tests/support/Skip.h"
#include "tests/support/TestUsers.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"

using namespace sqtest;
using brevtest::readFile;

namespace {

// Every step of the job: parallel, checkpointed through the product into "<dir>/<name>", one
// node on both fake execution machines, instances 0 and 1 on the first and 2 and 3 on the second.
std::function<void(Job*)> productJob(const std::string& dir, const std::string& name) {
    return [dir, name](Job* j) {
        UiLink<JobStep>* c = nullptr;
        for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c)) {
            auto* st = dynamic_cast<Step*>(js);
            st->stepType = Step::STEP_PARALLEL;
            StepVars* v = st->stepVars();
            v->checkpoint = 1;
            v->flags |= StepVars::SV_SNAPWELL | 0x1;
            v->ckptDir = string(dir.c_str());
            v->ckptFile = string(name.c_str());
            st->snapwellJobId = "swjob.5";
            // The job's node keeps its master task (the executable); it gets the machines, the
            // master's instance and a plain task.
            Node* n = st->nodes().first();
            if (!n) n = st->addNode(new Node());
            if (!n->machines().empty()) continue;
            n->addMachine(string(kExec1));
            n->addMachine(string(kExec2));
            Task* m = n->masterTask();
            if (!m) {
                m = n->addTask(new Task());
                m->type = Task::TASK_MASTER;
            }
            auto* mi = new TaskInstance();
            mi->taskId = -1;
            mi->machineName = string(kExec1);
            m->addInstance(mi);
            Task* t = n->addTask(new Task());
            t->instanceCount = 2;
            for (int i = 0; i < 4; i++) {
                auto* ti = new TaskInstance();
                ti->taskId = i;
                ti->machineName = string(i < 2 ? kExec1 : kExec2);
                t->addInstance(ti);
            }
        }
    };
}

bool complete(ScheddSetup& t, const std::string& step, int dt) {
    return accepted(report(kExec1, t.port, step, dt, 11)) && accepted(report(kExec2, t.port, step, dt, 11)) &&
           t.waitStepState(step, "->Completed(new)");
}

}  // namespace

// A product step gets its addresses and files at the start and gives the addresses back once
// when it completes; its checkpoint file is listed, and what the cleanup program leaves in
// its list comes back in the next pass after the entries recorded meanwhile; a rejected start
// and a vacated step give their addresses back once too.
TEST(SnapwellRoad, AProductStepTakesItsAddressesGivesThemBackOnceAndIsListedForTheCleanupProgram) {
    VipNamespace ns;
    if (!ns.why.empty()) BREV_SKIP_UNLESS_CI(ns.why);
    struct passwd* pw = getpwnam("nobody");
    ASSERT_TRUE(pw);
    const uid_t nobody = pw->pw_uid;
    std::string ck = ns.ownedDir("ck", "nobody");  // the jobs' owner
    // The administrator account (BrevUserid's default) runs the cleanup program.
    ASSERT_TRUE(brevtest::ensureUser("brev")) << "cannot make the administrator account brev";
    std::string rec = ns.ownedDir("clean", "brev");
    ASSERT_FALSE(rec.empty());
    std::string program = rec + "/clean.sh";
    std::ofstream(program) << "#!/bin/sh\n"
                              "D=" << rec << "\n"
                              "cat \"$1\" >> $D/received\necho \"pass $2\" >> $D/passes\n"
                              "if [ -s \"$1\" ] && [ ! -e $D/released ]; then\n"
                              "  touch $D/blocked; i=0\n"
                              "  while [ ! -e $D/go ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                              "  touch $D/released\nfi\n"
                              "printf '%0300d' 0 | tr 0 x >&2\n";
    chmod(program.c_str(), 0755);
    auto kw = ns.keywords();
    kw.push_back({"SCHEDD_DEBUG", "D_ALWAYS D_JOB D_CKPT D_FULLDEBUG"});
    kw.push_back({"CKPT_CLEANUP_INTERVAL", "1"});
    kw.push_back({"CKPT_CLEANUP_PROGRAM", program});
    RoadSetup t(kw);
    ASSERT_TRUE(numberJobsByPort(t));
    ASSERT_TRUE(t.run()) << t.logText();
    int dt = 1700000500;
    std::string step = runningStep(t, dt, StepVars::NOTIFY_NEVER, productJob(ck, "sub"));
    ASSERT_FALSE(step.empty()) << t.logText();
    EXPECT_EQ(step, "localhost." + std::to_string(t.port * 10000) + ".0") << "numbered in the run's own range";

    std::string vip = readFile(ck + "/sub/.ckpt_vip.dat");
    for (const char* line : {"BV_API_VERSION::version=410\n", "STEP_PEXA::virtual_ip=10.231.0.102\n",
                             "STEP::step_tovra_count=2\n", "STEP_TOVRA::virtual_ip=10.231.0.100:task_instance_count=2\n",
                             "TASK_INSTANCE::task_id=0:task_instance_adapter_count=0\n",
                             "STEP_TOVRA::virtual_ip=10.231.0.101:task_instance_count=2\n",
                             "TASK_INSTANCE::task_id=3:task_instance_adapter_count=0\n"})
        EXPECT_NE(vip.find(line), std::string::npos) << line << "\n" << vip << t.logText();
    EXPECT_EQ(readFile(ck + "/sub/.snapwell_job_id.dat"), std::string("swjob.5\0", 8));
    struct stat st;
    for (const char* f : {"/sub", "/sub/.ckpt_vip.dat", "/sub/.snapwell_job_id.dat"}) {
        ASSERT_EQ(lstat((ck + f).c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_uid, nobody) << f;
    }
    EXPECT_NE(access(("/tmp/.ckpt_vip.dat" + step).c_str(), F_OK), 0);
    EXPECT_NE(access(("/tmp/.snapwell_job_id.dat" + step).c_str(), F_OK), 0);
    EXPECT_TRUE(VipNamespace::mounted("10.231.0.103")) << t.logText();

    ASSERT_TRUE(complete(t, step, dt)) << t.logText();
    const std::string back = std::string("release ") + kNet + " 10.231.0.102 10.231.0.103 10.231.0.100 10.231.0.101\n";
    EXPECT_TRUE(brevtest::waitUntil([&] { return brevtest::countOf(ns.journal(), back) == 1; })) << ns.journal();
    EXPECT_FALSE(VipNamespace::mounted("10.231.0.103"));
    EXPECT_EQ(brevtest::countOf(ns.journal(), "release "), 1) << ns.journal();

    // The cleanup program gets the list of completed steps' checkpoint files; what it leaves
    // comes back in the next pass after the entries recorded meanwhile; its error output is
    // logged.
    ASSERT_TRUE(t.logHas("CkptFileCleanup: cannot rename " + t.spool + "/ckpt_file_list to")) << "the first pass had no list";
    ASSERT_TRUE(brevtest::waitUntil([&] { return access((rec + "/blocked").c_str(), F_OK) == 0; }, std::chrono::seconds(30)))
        << t.logText();
    EXPECT_EQ(readFile(rec + "/received"), ck + "/sub\n");
    // Recorded while the program runs: a new list, which the copy-back then extends.
    std::string second = runningStep(t, dt + 1, StepVars::NOTIFY_NEVER, productJob(ck, "c2"));
    ASSERT_FALSE(second.empty()) << t.logText();
    ASSERT_TRUE(complete(t, second, dt + 1)) << t.logText();
    // The completion's state change is logged before the step's file is listed.
    EXPECT_TRUE(brevtest::waitUntil([&] { return readFile(t.spool + "/ckpt_file_list") == ck + "/c2\n"; }))
        << readFile(t.spool + "/ckpt_file_list");
    std::ofstream(rec + "/go") << "";
    const std::string both = ck + "/c2\n" + ck + "/sub\n";
    EXPECT_TRUE(brevtest::waitUntil([&] { return readFile(rec + "/received").find(both) != std::string::npos; },
                                    std::chrono::seconds(30)))
        << readFile(rec + "/received") << t.logText();
    EXPECT_NE(readFile(rec + "/passes").find("pass 1\n"), std::string::npos) << "the interval is the second argument";
    EXPECT_TRUE(t.logHas("Output from checkpoint cleanup program:")) << t.logText();
    // A start that a machine rejects gives the step's addresses back once, and the alias goes.
    int arrivals = t.cm->count(7);
    int n = submitJob(t, 1, StepVars::NOTIFY_NEVER, productJob(ck, "c3"));
    ASSERT_TRUE(n > 0 && t.cm->waitFor(7, arrivals + 1)) << t.logText();
    std::string third = "localhost." + std::to_string(n) + ".0";
    int dt3 = dt + 2;
    ASSERT_EQ(jobStart(t.port, third, dt3, StepVars::NOTIFY_NEVER, {kExec1, kExec2}, productJob(ck, "c3")), 1)
        << t.logText();
    EXPECT_TRUE(VipNamespace::mounted("10.231.0.103"));
    report(kExec1, t.port, third, dt3, 2);
    report(kExec2, t.port, third, dt3, 2);
    ASSERT_TRUE(t.waitStepState(third, "->Starting(new)")) << t.logText();
    report(kExec1, t.port, third, dt3, 12);
    ASSERT_TRUE(t.waitStepState(third, "->Reject Pending(new)")) << t.logText();
    report(kExec2, t.port, third, dt3, 14);
    ASSERT_TRUE(t.waitStepState(third, "->Idle(new)")) << t.logText();
    EXPECT_EQ(brevtest::countOf(ns.journal(), back), 3) << "the three steps, once each: " << ns.journal();
    EXPECT_EQ(brevtest::countOf(ns.journal(), "release "), 3) << ns.journal();
    EXPECT_FALSE(VipNamespace::mounted("10.231.0.103"));
    // A running step the central manager vacates (JobTerminate, type 1) keeps its addresses
    // while its machines still run it, and gives them back once when both have vacated it.
    std::string fourth = runningStep(t, dt + 3, StepVars::NOTIFY_NEVER, productJob(ck, "c4"));
    ASSERT_FALSE(fourth.empty()) << t.logText();
    int ack = -99, type = 1;
    string sid(fourth), user("operator");
    ASSERT_TRUE(sendFrom(kCm, t.port, 3, 133, [&](BvStream& s) { return s.route(sid) && s.route(user) && s.route(type); },
                         [&](BvStream& s) { return s.route(ack) != 0; }));
    EXPECT_EQ(ack, 1);
    ASSERT_TRUE(t.waitStepState(fourth, "->Vacate Pending(new)")) << t.logText();
    EXPECT_TRUE(VipNamespace::mounted("10.231.0.103"));
    EXPECT_EQ(brevtest::countOf(ns.journal(), "release "), 3) << ns.journal();
    EXPECT_TRUE(accepted(report(kExec1, t.port, fourth, dt + 3, 14)));
    EXPECT_EQ(brevtest::countOf(ns.journal(), "release "), 3) << "one machine still runs it: " << ns.journal();
    EXPECT_TRUE(accepted(report(kExec2, t.port, fourth, dt + 3, 14)));
    ASSERT_TRUE(t.waitStepState(fourth, "Vacate Pending(cur)->Idle(new)")) << t.logText();
    EXPECT_EQ(brevtest::countOf(ns.journal(), back), 4) << ns.journal();
    EXPECT_EQ(brevtest::countOf(ns.journal(), "release "), 4) << ns.journal();
    EXPECT_FALSE(VipNamespace::mounted("10.231.0.103"));

    // 300 bytes of error output: chunks of 132, 132 and 36. (Not digits: each chunk has no
    // line end of its own, so the next line's date follows it.)
    std::string log = t.logText();
    EXPECT_GE(brevtest::countOf(log, "\t" + std::string(132, 'x')), 2) << log;
    EXPECT_EQ(brevtest::countOf(log, "\t" + std::string(133, 'x')), 0) << log;
    // The pass ends with the list back and no temporary list left.
    EXPECT_TRUE(brevtest::waitUntil([&] { return t.logHas("Checkpoint cleanup program " + program + " completed", 1); }));
    EXPECT_TRUE(brevtest::waitUntil([&] {
        DIR* d = opendir(t.spool.c_str());
        bool temporary = false;
        while (struct dirent* e = d ? readdir(d) : nullptr)
            if (std::string(e->d_name).rfind("ckpt_file_list_", 0) == 0) temporary = true;
        if (d) closedir(d);
        return !temporary;
    }));
}

// The list is the daemon's own file: a link in its place is never followed, a checkpoint file
// name holding a line end is not listed, and a relative cleanup program is never run.
TEST(SnapwellRoad, TheListRefusesALinkAndANameWithALineEndAndARelativeProgramRunsNothing) {
    brevtest::TempDir d("ckptlist");
    std::string target = d.file("elsewhere");
    std::ofstream(target) << "";
    RoadSetup t(std::vector<std::pair<std::string, std::string>>{{"SCHEDD_DEBUG", "D_ALWAYS D_JOB D_FULLDEBUG"},
                                                                 {"CKPT_CLEANUP_INTERVAL", "1"},
                                                                 {"CKPT_CLEANUP_PROGRAM", "bin/clean"}});
    ASSERT_TRUE(t.run()) << t.logText();
    EXPECT_TRUE(t.logHas("CkptFileCleanup: The checkpoint cleanup program bin/clean is not an absolute path; no cleanup is run."))
        << t.logText();
    int dt = 1700000700;
    std::string first = runningStep(t, dt, StepVars::NOTIFY_NEVER, checkpointableInto("c\n1"));
    ASSERT_FALSE(first.empty()) << t.logText();
    ASSERT_TRUE(complete(t, first, dt)) << t.logText();
    EXPECT_TRUE(t.logHas(first + ": The checkpoint file name holds a new line; it is not listed for cleanup.")) << t.logText();
    ASSERT_EQ(symlink(target.c_str(), (t.spool + "/ckpt_file_list").c_str()), 0);
    std::string second = runningStep(t, dt + 1, StepVars::NOTIFY_NEVER, checkpointableInto("c2"));
    ASSERT_FALSE(second.empty()) << t.logText();
    ASSERT_TRUE(complete(t, second, dt + 1)) << t.logText();
    EXPECT_TRUE(t.logHas(second + ": Cannot open file " + t.spool + "/ckpt_file_list in mode 2101. errno=40")) << t.logText();
    EXPECT_EQ(readFile(target), "");
}
