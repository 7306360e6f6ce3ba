// A serial step from start to end: the real Brev_starter against a fake execution daemon
// and a fake scheduler daemon, the task run as a test user.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "StarterHarness.h"
#include "daemon/StatusFile.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/BvLimit.h"
#include "wire/BvStream.h"
#include "config/CmdParms.h"
#include "wire/Element.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace starter_test;

namespace {

const char* kUser = "bvstarter_t1";

// The states in the order in which the reports came, repeats included, so a comparison with a list
// also finds a state that is missing, doubled or out of place.
std::vector<int> states(StarterRun& r) {
    std::vector<int> out;
    for (auto& rep : r.reports()) out.push_back(rep.state);
    return out;
}

// Gives a test its own run directory, with an initial directory that belongs to the test user. A
// test either calls start, or fills in the executable, the configuration and the job factory
// itself when it needs other scripts; in both cases these are set before prepare, and launch comes
// last.
class SerialStep : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testUser(kUser, uid, gid)) BREV_SKIP_UNLESS_CI("needs root and a test user");
        iwd = run.dir + "/iwd";
        std::filesystem::create_directory(iwd);
        ::chown(iwd.c_str(), uid, gid);
        run.owner = kUser;
    }
    // Starts the step with the prolog and epilog that record their environment.
    void start(const std::string& script, std::function<void(Job*)> adjust = nullptr,
               std::vector<std::string> config = {}) {
        StarterRun::writeFile(run.file("prolog"), "#!/bin/sh\nenv > " + run.file("prolog.env") + "\n", 0755);
        StarterRun::writeFile(run.file("epilog"), "#!/bin/sh\nenv > " + run.file("epilog.env") + "\n", 0755);
        run.extraConfig = {"JOB_PROLOG = " + run.file("prolog"), "JOB_EPILOG = " + run.file("epilog")};
        // The test's own lines are added after the prolog and epilog entries, which stay in place.
        for (auto& l : config) run.extraConfig.push_back(l);
        run.executable = script;
        // The factory is stored in the harness and can be called after start has returned, so it
        // holds its own copy of adjust. A reference to the parameter would dangle by then.
        run.jobFactory = [this, adjust] {
            Job* j = run.makeJob(iwd, "prog", "a b");
            if (adjust) adjust(j);
            return j;
        };
        run.prepare();
        run.launch(run.stepArgs());
    }
    StarterRun run;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string iwd;
};

TEST_F(SerialStep, RunsPrologTaskAsOwnerAndEpilogAndReportsEachState) {
    start("#!/bin/sh\n"
          "echo \"args:$*\"\n"
          "echo \"uid:$(id -u) gid:$(id -g)\"\n"
          "echo \"step:$BREV_STEP_ID owner:$BREV_STEP_OWNER type:$BREV_STEP_TYPE\"\n"
          "echo \"user:$USER home:$HOME pwd:$(pwd)\"\n"
          "echo \"umask:$(umask)\"\n"
          "grep -E 'Max (file size|cpu time)' /proc/self/limits\n"
          "echo oops >&2\n"
          "exit 3\n",
          [](Job* j) {
              // These changes are made on the job before the starter gets it: a file size limit of
              // 10 MB (10485760 bytes), one variable of the job and a umask.
              StepVars* sv = j->firstStep()->stepVars();
              sv->processLimit(BV_LIMIT_FILE)->hard = 10485760;
              sv->processLimit(BV_LIMIT_FILE)->soft = 10485760;
              sv->environment.push_back(string("MYVAR=fromjob"));
              // The nine places are read, write and execute for owner, group and others, and a
              // letter marks a permission that is taken away. Write for group and for others gives
              // 022, which the task prints as 0022.
              sv->umask = "----W--W-";
          });
    // The starter's own exit status is 0 although the task exits with 3: the task's result travels
    // in the reports.
    ASSERT_EQ(run.wait(), 0) << run.logText();

    // The states in order, the last with the task's wait status.
    EXPECT_EQ(states(run), (std::vector<int>{2, 4, 11})) << run.logText();
    ASSERT_FALSE(run.reports().empty());
    // The report holds the raw wait status, 3 << 8 = 768, not the exit code 3. The epilog's
    // variable and the status file below show the same 768.
    EXPECT_EQ(run.reports().back().exitStatus, 3 << 8);

    std::string out = StarterRun::readFile(iwd + "/out");
    EXPECT_NE(out.find("args:a b"), std::string::npos) << out;
    EXPECT_NE(out.find("uid:" + std::to_string(uid) + " gid:" + std::to_string(gid)), std::string::npos) << out;
    EXPECT_NE(out.find("step:node1.1.0 owner:bvstarter_t1 type:SERIAL"), std::string::npos) << out;
    EXPECT_NE(out.find("user:bvstarter_t1 home:/nonexistent pwd:" + iwd), std::string::npos) << out;
    EXPECT_NE(out.find("umask:0022"), std::string::npos) << out;
    // A limit of the step is applied; a limit left open is the system's unlimited.
    EXPECT_NE(out.find("Max file size             10485760             10485760"), std::string::npos) << out;
    EXPECT_NE(out.find("Max cpu time              unlimited            unlimited"), std::string::npos) << out;
    EXPECT_EQ(StarterRun::readFile(iwd + "/err"), "oops\n");
    struct stat st;
    ASSERT_EQ(::stat((iwd + "/out").c_str(), &st), 0);
    // The file belongs to the owner and not to root, under whom the starter runs.
    EXPECT_EQ(st.st_uid, uid);

    std::string prolog = StarterRun::readFile(run.file("prolog.env"));
    EXPECT_NE(prolog.find("BREV_STEP_ID=node1.1.0\n"), std::string::npos) << prolog;
    EXPECT_NE(prolog.find("BREV_STEP_OWNER=bvstarter_t1\n"), std::string::npos) << prolog;
    // The job's own variables are for the task; the prolog must not see them.
    EXPECT_EQ(prolog.find("MYVAR="), std::string::npos) << prolog;
    std::string epilog = StarterRun::readFile(run.file("epilog.env"));
    EXPECT_NE(epilog.find("BREV_JOB_STEP_EXIT_CODE=768\n"), std::string::npos) << epilog;
    EXPECT_NE(epilog.find("BREV_PROLOG_EXIT_CODE=0\n"), std::string::npos) << epilog;

    // The status file: the epilog is no longer owed, the exit codes are recorded.
    StatusFile sf(run.execute.c_str(), string("node1.1.0"));
    // Starts at -1, so that a restore which leaves it untouched cannot pass for the expected 0.
    int owed = -1;
    EXPECT_EQ(sf.restore(StatusFile::EPILOG_OWED, &owed), 0);
    EXPECT_EQ(owed, 0);
    string env;
    // Several records have the number 103: restore gives the last one, restoreAll below gives the
    // whole list in order.
    EXPECT_EQ(sf.restore(103, &env), 0);
    EXPECT_EQ(env, "BREV_JOB_STEP_EXIT_CODE=768");
    // What a recovered starter gives its owed epilogs: the step's variables, in the order
    // the prolog had them, then the exit codes; not those made afresh at each start.
    std::vector<string> kept;
    ASSERT_EQ(sf.restoreAll(103, kept), 0);
    std::vector<std::string> names;
    // Cuts each record at its first '=' because some of the values, such as paths, differ from run
    // to run. Two values that do not are checked on their own.
    for (const string& k : kept) names.push_back(k.str().substr(0, k.str().find('=')));
    std::vector<std::string> expectNames = {
        "BREV_STEP_ID",    "BREV_JOB_NAME",  "BREV_STEP_NAME",     "BREV_STEP_OWNER",       "BREV_STEP_COMMAND",
        "BREV_STEP_ARGS",  "BREV_STEP_IN",   "BREV_STEP_OUT",      "BREV_STEP_ERR",         "BREV_STEP_INITDIR",
        "BREV_STEP_CLASS", "BREV_STEP_ACCT", "BREV_STEP_GROUP",    "BREV_STEP_TYPE",        "BREV_PROCESSOR_LIST",
        "BREV_PROLOG_EXIT_CODE", "BREV_JOB_STEP_EXIT_CODE"};
    // A failed comparison has to end the test here, as the lines below index into the list.
    ASSERT_EQ(names, expectNames);
    EXPECT_EQ(kept[0], "BREV_STEP_ID=node1.1.0");
    EXPECT_EQ(kept[3], "BREV_STEP_OWNER=bvstarter_t1");

    // The requests: the step, the executable, and the notice that the tasks ended.
    std::vector<int> numbers;
    // Messages 63 are left out, so they may come at any time and in any number without upsetting
    // the exact order asked of the others.
    for (auto& m : run.received())
        if (m.number != 63) numbers.push_back(m.number);
    EXPECT_EQ(numbers, (std::vector<int>{88, 59, 117}));
}

// With an administrator other than root the prolog runs as the administrator, the task as
// the owner, and the starter still reports and cleans up.
TEST_F(SerialStep, PrologRunsAsTheAdministrator) {
    uid_t auid;
    gid_t agid;
    ASSERT_TRUE(testUser("bvstarter_adm", auid, agid));
    // The test user lookup gives a group number, while the harness wants the administrator's group
    // by name.
    struct group* gr = ::getgrgid(agid);
    ASSERT_NE(gr, nullptr);
    run.admin = "bvstarter_adm";
    run.adminGroup = gr->gr_name;
    std::string admout = run.dir + "/admout";
    // The administrator gets a directory of its own, since its prolog and epilog create their
    // files there and have no rights to rely on in the owner's directory.
    std::filesystem::create_directory(admout);
    ::chown(admout.c_str(), auid, agid);
    StarterRun::writeFile(run.file("prolog"), "#!/bin/sh\nid -u > " + admout + "/prolog.id\n", 0755);
    StarterRun::writeFile(run.file("epilog"), "#!/bin/sh\nid -u > " + admout + "/epilog.id\n", 0755);
    run.extraConfig = {"JOB_PROLOG = " + run.file("prolog"), "JOB_EPILOG = " + run.file("epilog")};
    run.executable = "#!/bin/sh\nid -u\n";
    run.jobFactory = [this] { return run.makeJob(iwd, "prog", ""); };
    run.prepare();
    run.launch(run.stepArgs());
    ASSERT_EQ(run.wait(), 0) << run.logText();
    // The three files come from programs with two identities: the prolog and the epilog print the
    // administrator's uid, the task prints the owner's.
    EXPECT_EQ(StarterRun::readFile(admout + "/prolog.id"), std::to_string(auid) + "\n");
    EXPECT_EQ(StarterRun::readFile(admout + "/epilog.id"), std::to_string(auid) + "\n");
    EXPECT_EQ(StarterRun::readFile(iwd + "/out"), std::to_string(uid) + "\n");
    EXPECT_EQ(states(run), (std::vector<int>{2, 4, 11})) << run.logText();
}

// The user-environment prolog runs as the owner; its "env" lines reach the task and the
// owner's epilog, never the administrator's epilog.
TEST_F(SerialStep, UserPrologVariablesReachTheTaskButNotTheAdministratorsEpilog) {
    // Of the five things printed, three become variables. The word noise is no definition, and
    // TAIL is written by printf without a newline, so its line never becomes complete and is
    // ignored.
    StarterRun::writeFile(run.file("uprolog"),
                          "#!/bin/sh\necho \"env WHO=$(id -u)\"\necho 'env GREETING=hello world'\n"
                          "echo 'env LD_PRELOAD=/nonexistent/evil.so'\necho 'noise'\nprintf 'env TAIL=1'\n",
                          0755);
    StarterRun::writeFile(run.file("uepilog"), "#!/bin/sh\nenv > " + iwd + "/uepilog.env\n", 0755);
    start("#!/bin/sh\necho \"greeting:$GREETING who:$WHO tail:$TAIL\"\n", [](Job* j) { j->firstStep()->flags |= 0x1; },
          {"JOB_USER_PROLOG = " + run.file("uprolog"), "JOB_USER_EPILOG = " + run.file("uepilog")});
    ASSERT_EQ(run.wait(), 0) << run.logText();
    std::string out = StarterRun::readFile(iwd + "/out");
    // The value of WHO shows that the user prolog ran with the owner's uid. Nothing stands between
    // "tail:" and the end of the line, which shows that TAIL was dropped.
    EXPECT_NE(out.find("greeting:hello world who:" + std::to_string(uid) + " tail:\n"), std::string::npos) << out;
    std::string ue = StarterRun::readFile(iwd + "/uepilog.env");
    EXPECT_NE(ue.find("GREETING=hello world\n"), std::string::npos) << ue;
    std::string admin = StarterRun::readFile(run.file("epilog.env"));
    EXPECT_EQ(admin.find("GREETING="), std::string::npos) << admin;
    // The administrator's epilog runs with another identity than the owner's programs, so a
    // variable such as LD_PRELOAD, which changes what the loader brings into a program, must not
    // pass from one to the other.
    EXPECT_EQ(admin.find("LD_PRELOAD="), std::string::npos) << admin;
    // The user prolog's exit code is the starter's own finding, not a variable set by the owner,
    // and so it does reach this epilog.
    EXPECT_NE(admin.find("BREV_USER_PROLOG_EXIT_CODE=0\n"), std::string::npos) << admin;
    EXPECT_EQ(run.reports().back().state, 11);
    // The status file: the owner's epilog is no longer owed; the last variable is recorded.
    StatusFile sf(run.execute.c_str(), string("node1.1.0"));
    int owed = -1;
    EXPECT_EQ(sf.restore(StatusFile::UE_EPILOG_OWED, &owed), 0);
    EXPECT_EQ(owed, 0);
    std::vector<string> vars;
    // One record for each accepted variable, in the order in which the prolog printed them.
    EXPECT_EQ(sf.restoreAll(102, vars), 0);
    EXPECT_EQ(vars, (std::vector<string>{string(("WHO=" + std::to_string(uid)).c_str()), string("GREETING=hello world"),
                                         string("LD_PRELOAD=/nonexistent/evil.so")}));
}

TEST_F(SerialStep, FailingPrologSkipsTheTaskButRunsTheEpilog) {
    // This test writes its own scripts instead of calling start, whose prolog succeeds.
    StarterRun::writeFile(run.file("prolog"), "#!/bin/sh\nexit 4\n", 0755);
    StarterRun::writeFile(run.file("epilog"), "#!/bin/sh\nenv > " + run.file("epilog.env") + "\n", 0755);
    run.extraConfig = {"JOB_PROLOG = " + run.file("prolog"), "JOB_EPILOG = " + run.file("epilog")};
    run.executable = "#!/bin/sh\ntouch " + iwd + "/ran\n";
    run.jobFactory = [this] { return run.makeJob(iwd, "prog", ""); };
    run.prepare();
    run.launch(run.stepArgs());
    // A step that fails is no failure of the starter, which still ends with 0.
    ASSERT_EQ(run.wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(iwd + "/ran"));
    ASSERT_FALSE(run.reports().empty());
    EXPECT_EQ(run.reports().back().state, 13);
    bool said = false;
    // The list is kept in a local variable so that its last report lives through the loop. If it
    // came back by value, a loop directly over run.reports().back().messages would read a list
    // that is already gone.
    std::vector<Report> reps = run.reports();
    for (auto& m : reps.back().messages)
        if (m.find("exited with an exit status of 4") != std::string::npos) said = true;
    EXPECT_TRUE(said);
    // The wait status of an exit with 4 is 4 << 8 = 1024. Finding it here also proves that the
    // epilog ran after the failed prolog.
    EXPECT_NE(StarterRun::readFile(run.file("epilog.env")).find("BREV_PROLOG_EXIT_CODE=1024"), std::string::npos);
}

// bvcheckpriv refuses an output file the owner may not write: the step is rejected (12)
// without running the task.
TEST_F(SerialStep, UnwritableOutputRejectsTheStep) {
    // Root owns this directory and its mode is 0755, so the owner may enter it but cannot create
    // the output file in it.
    std::string locked = run.dir + "/locked";
    std::filesystem::create_directory(locked);
    ::chmod(locked.c_str(), 0755);  // root's
    run.executable = "#!/bin/sh\ntouch " + iwd + "/ran\n";
    run.jobFactory = [this, locked] {
        Job* j = run.makeJob(iwd, "prog", "");
        j->firstStep()->stepVars()->output = string((locked + "/out").c_str());
        return j;
    };
    run.prepare();
    run.launch(run.stepArgs());
    ASSERT_EQ(run.wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(iwd + "/ran"));
    ASSERT_FALSE(run.reports().empty());
    EXPECT_EQ(run.reports().back().state, 12);
    bool said = false;
    std::vector<Report> reps = run.reports();
    // Both texts must stand in the same message: what could not be opened, and the system's reason
    // for it.
    for (auto& m : reps.back().messages)
        if (m.find("Cannot open stdout file.") != std::string::npos && m.find("Permission denied") != std::string::npos)
            said = true;
    EXPECT_TRUE(said) << run.logText();
}

TEST_F(SerialStep, VacateOrderEndsTheTaskAndReportsVacated) {
    start("#!/bin/sh\nsleep 60\n");
    // The order is sent after state 4 has been reported, so that it finds a task to end; sent
    // sooner it would test the start of the step instead.
    ASSERT_TRUE(run.waitForState(4)) << run.logText();
    run.signal(SIGTERM);
    ASSERT_EQ(run.wait(), 0);
    ASSERT_FALSE(run.reports().empty());
    // A SIGTERM to the starter ends in state 15, whereas the SIGQUIT of a later test ends in 13,
    // although both kill the task.
    EXPECT_EQ(run.reports().back().state, 15);
    EXPECT_NE(run.logText().find("Sending signal 15 to the serial process"), std::string::npos);
    // The task's wait status is that of the shell ended by SIGTERM.
    EXPECT_NE(StarterRun::readFile(run.file("epilog.env")).find("BREV_JOB_STEP_EXIT_CODE=15\n"), std::string::npos);
}

// The owner's processes reach the starter's child socket (start-up failure reports come
// that way) but may not order the starter about there. The execution daemon's complete
// order works.
TEST_F(SerialStep, OwnersProcessesCannotOrderTheStarter) {
    start("#!/bin/sh\nsleep 60\n");
    ASSERT_TRUE(run.waitForState(4)) << run.logText();
    std::string child = run.comm + "/.node1.1.0_child_sun";
    // The call returns 1 because the message could be delivered. Whether the starter obeys it is a
    // separate matter, checked by the two lines that follow.
    EXPECT_EQ(run.sendToStarter(89, nullptr, nullptr, uid, child), 1);  // sent; refused on arrival
    // A result of -1 means that the starter has not ended within the time given, which is what an
    // order that was refused must lead to.
    EXPECT_EQ(run.wait(1), -1) << "the owner's complete order ended the step";
    EXPECT_NE(run.logText().find("refused: not the execution daemon"), std::string::npos) << run.logText();
    // The same order by the usual way, without the owner's uid and the child socket, is obeyed.
    EXPECT_EQ(run.sendToStarter(89, nullptr, nullptr), 1);
    ASSERT_EQ(run.wait(), 0);
    // The complete order leads to state 11 although the task's sleep has not run out.
    EXPECT_EQ(run.reports().back().state, 11);
}

// A hard wall-clock limit reported by the execution daemon (78) ends a serial step with
// SIGKILL and the limit's message.
TEST_F(SerialStep, HardLimitFromTheExecutionDaemonKillsTheTask) {
    // The task would sleep for a minute. No limit is timed here: the message alone makes the
    // starter act, so the test does not wait for the 10 seconds that the limit names.
    start("#!/bin/sh\nsleep 60\n");
    ASSERT_TRUE(run.waitForState(4)) << run.logText();
    EXPECT_EQ(run.sendToStarter(78,
                                [](void* sp) {
                                    BvStream& s = *static_cast<BvStream*>(sp);
                                    // Type 2 announces the hard limit; the soft limit test sends
                                    // 3. The type goes first and the limit after it, in the order
                                    // in which the starter reads them.
                                    int type = 2;
                                    // The hard value comes before the soft one: 10 and 5 here
                                    // appear in the message as "Soft limit 5, Hard limit 10".
                                    BvLimit limit(BV_LIMIT_WALL_CLOCK, 10, 5);
                                    return s.route(type) && s.route(limit);
                                },
                                nullptr),
              1);
    ASSERT_EQ(run.wait(), 0);
    // The list has to outlive the loop over the messages of its last report, hence the local copy.
    std::vector<Report> reps = run.reports();
    EXPECT_EQ(reps.back().state, 13);
    bool said = false;
    for (auto& m : reps.back().messages)
        if (m.find("Hard ") != std::string::npos && m.find("limit exceeded. Soft limit 5, Hard limit 10") != std::string::npos)
            said = true;
    EXPECT_TRUE(said) << run.logText();
    // Signal 9 is SIGKILL, which the task can neither catch nor put off.
    EXPECT_NE(run.logText().find("Sending signal 9 to the serial process"), std::string::npos);
}

// A soft limit sends SIGXCPU to the task; ended by it after the report, the step is removed.
TEST_F(SerialStep, SoftLimitSendsSigxcpu) {
    // With exec the sleep takes the place of the shell, so the process that the signal ends is the
    // one whose wait status the starter collects.
    start("#!/bin/sh\nexec sleep 60\n", [](Job* j) {
        // SIGXCPU by default ends a process with a core dump, which adds 128 to the wait status:
        // 24 would become 152. A core limit of zero keeps the core file from being written, and
        // the epilog is expected to see plain 24.
        ProcessLimit* core = j->firstStep()->stepVars()->processLimit(BV_LIMIT_CORE);
        core->hard = core->soft = 0;
    });
    ASSERT_TRUE(run.waitForState(4)) << run.logText();
    EXPECT_EQ(run.sendToStarter(78,
                                [](void* sp) {
                                    BvStream& s = *static_cast<BvStream*>(sp);
                                    int type = 3;
                                    // Hard 100 and soft 50: again the larger, hard value is the
                                    // first of the two.
                                    BvLimit limit(BV_LIMIT_WALL_CLOCK, 100, 50);
                                    return s.route(type) && s.route(limit);
                                },
                                nullptr),
              1);
    ASSERT_EQ(run.wait(), 0);
    std::vector<Report> reps = run.reports();
    EXPECT_EQ(reps.back().state, 13) << run.logText();
    bool said = false;
    for (auto& m : reps.back().messages)
        if (m.find("limit exceeded. Soft limit 50, Hard limit 100") != std::string::npos) said = true;
    EXPECT_TRUE(said) << run.logText();
    // 24 is the number of SIGXCPU on Linux, and a wait status of 24 says that the task was ended
    // by it. The newline in the text keeps a longer number, such as 240, from matching.
    EXPECT_NE(StarterRun::readFile(run.file("epilog.env")).find("BREV_JOB_STEP_EXIT_CODE=24\n"), std::string::npos);
}

// The final report carries the task's usage.
TEST_F(SerialStep, FinalReportCarriesTheTasksUsage) {
    // The loop counts inside the shell to use processor time. A task that merely slept could
    // finish with a user time of zero and prove nothing.
    start("#!/bin/sh\ni=0\nwhile [ $i -lt 300000 ]; do i=$((i+1)); done\n");
    ASSERT_EQ(run.wait(), 0);
    Report last = run.reports().back();
    EXPECT_EQ(last.state, 11);
    // Seconds and microseconds are put together, since a short task has zero whole seconds and all
    // its usage in the second part.
    EXPECT_GT(last.userSec * 1000000 + last.userUsec, 0) << run.logText();
}

// A query (31) is answered with the step's job and the ending element 9.
TEST_F(SerialStep, QueryJobAnswersWithTheJob) {
    start("#!/bin/sh\nsleep 60\n");
    ASSERT_TRUE(run.waitForState(4)) << run.logText();
    std::string stepSeen;
    int ending = 0;
    EXPECT_EQ(run.sendToStarter(31,
                                [](void* sp) {
                                    BvStream& s = *static_cast<BvStream*>(sp);
                                    QueryParms q(0);
                                    // route takes an Element pointer by reference, so the address
                                    // of the query has to be in a variable of that very type.
                                    Element* e = &q;
                                    return s.route(e) != 0;
                                },
                                [&](void* sp) {
                                    BvStream& s = *static_cast<BvStream*>(sp);
                                    Element* j = nullptr;
                                    Element* nine = nullptr;
                                    // The answer is read in the order in which it is sent, the job
                                    // first and the ending element second. Returning false makes
                                    // the exchange count as failed.
                                    if (!Element::route_decode(s, j) || !Element::route_decode(s, nine)) return false;
                                    // If the first element is no job the cast gives null, stepSeen
                                    // stays empty, and the comparison below fails.
                                    if (Job* job = dynamic_cast<Job*>(j))
                                        if (job->firstStep()) stepSeen = job->firstStep()->id().str();
                                    if (nine) nine->to_int(ending);
                                    // The decoded elements belong to the reader, so they are
                                    // released here after the step's id and the number have been
                                    // copied out of them.
                                    disposeElement(j);
                                    disposeElement(nine);
                                    return true;
                                }),
              1);
    EXPECT_EQ(stepSeen, "node1.1.0") << run.logText();
    EXPECT_EQ(ending, 9);
    // A query leaves the step running, so the test ends it itself instead of waiting for the
    // task's minute to pass.
    run.signal(SIGTERM);
    ASSERT_EQ(run.wait(), 0);
}

// A new scheduler daemon host (156) is acknowledged and kept in the status file.
TEST_F(SerialStep, MoveSpoolJobsRecordsTheNewScheddHost) {
    start("#!/bin/sh\nsleep 60\n");
    ASSERT_TRUE(run.waitForState(4)) << run.logText();
    int ack = 0;
    EXPECT_EQ(run.sendToStarter(156,
                                [](void* sp) {
                                    string host("node2");
                                    return static_cast<BvStream*>(sp)->route(host) != 0;
                                },
                                [&](void* sp) { return static_cast<BvStream*>(sp)->route(ack) != 0; }),
              1);
    EXPECT_EQ(ack, 1);
    // The starter is still running at this point. The new host is thus looked for in the file
    // right after the acknowledgement, not after the starter's orderly end.
    StatusFile sf(run.execute.c_str(), string("node1.1.0"));
    string host;
    EXPECT_EQ(sf.restore(StatusFile::SCHEDD_HOST, &host), 0);
    EXPECT_EQ(host, "node2");
    run.signal(SIGTERM);
    ASSERT_EQ(run.wait(), 0);
}

// SignalJob (219) with the signal command passes the signal to the step's processes.
TEST_F(SerialStep, SignalJobPassesTheSignalOn) {
    // The short sleeps matter: the shell runs a trap after its current command has ended, so one
    // long sleep would hold the answer back. The trap then exits with 0, which ends the task
    // normally.
    start("#!/bin/sh\ntrap 'echo got-usr2; exit 0' USR2\ntouch " + iwd + "/ready\nwhile :; do sleep 0.1; done\n");
    ASSERT_TRUE(run.waitForState(4)) << run.logText();
    // State 4 can be reported before the shell has set its trap, and until then SIGUSR2 would
    // simply kill it. The script creates the ready file after the trap is in place, so the signal
    // is not sent before the file exists.
    ASSERT_TRUE(brevtest::waitUntil([&] { return std::filesystem::exists(iwd + "/ready"); }));
    EXPECT_EQ(run.sendToStarter(219,
                                [](void* sp) {
                                    BvStream& s = *static_cast<BvStream*>(sp);
                                    // The fields travel as signal, a string, command, mode and
                                    // wait. The order of the route calls is the layout of the
                                    // message and must not change.
                                    int sig = SIGUSR2, command = 219, mode = 2, wait = 0;
                                    string unused("x");
                                    return s.route(sig) && s.route(unused) && s.route(command) && s.route(mode) &&
                                           s.route(wait);
                                },
                                nullptr),
              1);
    ASSERT_EQ(run.wait(), 0);
    EXPECT_NE(StarterRun::readFile(iwd + "/out").find("got-usr2"), std::string::npos) << run.logText();
    // State 11 confirms that the task ended by its own exit in the trap and was not killed by the
    // signal.
    EXPECT_EQ(run.reports().back().state, 11);
}

// Reads the state letter from /proc. The command name stands in brackets before it and may itself
// hold blanks or brackets, so the search goes from the end for the last ')'. In "123 (sleep) S 1"
// the letter two places after it is S. A process that is gone, or a text that is too short, gives
// '?'.
char procState(const std::string& pidText) {
    std::string st = StarterRun::readFile("/proc/" + pidText + "/stat");
    size_t close = st.rfind(')');
    return close != std::string::npos && close + 2 < st.size() ? st[close + 2] : '?';
}

// Suspend stops the task's process group, resume lets it go on; neither ends the step.
TEST_F(SerialStep, SuspendAndResumeStopAndContinueTheTask) {
    // exec keeps the process id, so the number that the shell writes is also that of the sleep
    // which is stopped and continued.
    start("#!/bin/sh\necho $$ > " + iwd + "/pid\nexec sleep 60\n");
    ASSERT_TRUE(run.waitForState(4)) << run.logText();
    std::string pid;
    // The file may not exist yet, or may still be empty, when state 4 is reported; an empty
    // reading means to try again.
    brevtest::waitUntil([&] { return !(pid = StarterRun::readFile(iwd + "/pid")).empty(); });
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    ASSERT_FALSE(pid.empty());
    // The signals go to the starter, not to the task: SIGUSR1 is its order to suspend and SIGCONT
    // its order to resume.
    run.signal(SIGUSR1);
    char s = '?';
    // The letter is stored in s at each try, so the check below sees the last one read, even if
    // the wait runs out. T stands for stopped.
    brevtest::waitUntil([&] { return (s = procState(pid)) == 'T'; });
    EXPECT_EQ(s, 'T');
    run.signal(SIGCONT);
    brevtest::waitUntil([&] { return (s = procState(pid)) != 'T'; });
    EXPECT_NE(s, 'T');
    // The step has survived both orders, so it still has to be vacated, which gives state 15.
    run.signal(SIGTERM);
    ASSERT_EQ(run.wait(), 0);
    EXPECT_EQ(run.reports().back().state, 15);
}

TEST_F(SerialStep, KillOrderSendsSigquit) {
    start("#!/bin/sh\nsleep 60\n");
    ASSERT_TRUE(run.waitForState(4)) << run.logText();
    run.signal(SIGQUIT);
    ASSERT_EQ(run.wait(), 0);
    EXPECT_EQ(run.reports().back().state, 13);
    // Signal 3 is SIGQUIT: the starter passes on the signal it was sent.
    EXPECT_NE(run.logText().find("Sending signal 3 to the serial process"), std::string::npos);
}

TEST_F(SerialStep, StartupFailureOfTheTaskIsReportedAndRejects) {
    run.executable = "#!/bin/sh\ntouch " + iwd + "/ran\n";
    // The owner may enter the directory but not read it: bvcheckpriv's opens work, the
    // task's access check of the initial directory fails in the child.
    ::chmod(iwd.c_str(), 0300);
    run.jobFactory = [this] { return run.makeJob(iwd, "prog", ""); };
    run.prepare();
    run.launch(run.stepArgs());
    ASSERT_EQ(run.wait(), 0);
    ASSERT_FALSE(run.reports().empty());
    // The same state as for a refused output file, although this failure comes later, in the child
    // that was to become the task.
    EXPECT_EQ(run.reports().back().state, 12) << run.logText();
    EXPECT_FALSE(std::filesystem::exists(iwd + "/ran"));
    EXPECT_NE(run.logText().find("Received startup failure message from child starter"), std::string::npos)
        << run.logText();
}

// The program's path and each of its arguments reach it as they stand: blanks, quotes and
// shell characters are neither split nor interpreted.
TEST_F(SerialStep, PathAndArgumentsReachTheProgramAsTheyStand) {
    // Brackets around each argument, and a line for each, show where one argument ends and the
    // next begins; a plain echo of them all would hide a wrong split.
    run.executable = "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\n";
    run.jobFactory = [this] {
        Job* j = run.makeJob(iwd, "my prog", "");
        // Quotes group words and are then removed, also in the middle of a word: a"b"c becomes
        // abc. Two blanks after plain make no empty argument, and the single quote inside "it's"
        // is kept. The dollar sign, the semicolon and the backquotes are ordinary characters, so
        // $HOME;echo stays one argument and id is not run.
        j->firstStep()->masterTask()->taskVars()->execArgs =
            string("plain  \"two words\" 'single q' a\"b\"c $HOME;echo `id` \"it's\"");
        return j;
    };
    run.prepare();
    run.launch(run.stepArgs());
    ASSERT_EQ(run.wait(), 0) << run.logText();
    EXPECT_EQ(StarterRun::readFile(iwd + "/out"), "[plain]\n[two words]\n[single q]\n[abc]\n[$HOME;echo]\n[`id`]\n[it's]\n")
        << run.logText();
    ASSERT_FALSE(run.reports().empty());
    EXPECT_EQ(run.reports().back().state, 11);
}

// The step's output and error files follow the step's umask, and a step that carries none
// gets the usual 022: they are never writable by everyone.
TEST_F(SerialStep, OutputAndErrorFilesFollowTheUmask) {
    struct Case {
        const char* umask;
        mode_t mode;
    };
    // The modes are 0666 without the bits of the umask. An empty umask counts as 022 and gives
    // 0644. The second takes write from the group and everything from others, which is 027, and
    // gives 0640.
    for (const Case& c : {Case{"", 0644}, Case{"----W-RWX", 0640}}) {
        // A run serves one step, so each case has its own in place of the fixture's. The factory
        // may hold references to the loop's variables because the starter has ended before they go
        // out of scope.
        StarterRun r;
        r.owner = kUser;
        std::string dir = r.dir + "/iwd";
        std::filesystem::create_directory(dir);
        ::chown(dir.c_str(), uid, gid);
        r.executable = "#!/bin/sh\necho out; echo err >&2\n";
        r.jobFactory = [&r, &dir, &c] {
            Job* j = r.makeJob(dir, "prog", "");
            j->firstStep()->stepVars()->umask = string(c.umask);
            return j;
        };
        r.prepare();
        r.launch(r.stepArgs());
        ASSERT_EQ(r.wait(), 0) << r.logText();
        for (const char* f : {"out", "err"}) {
            struct stat st;
            ASSERT_EQ(::stat((dir + "/" + f).c_str(), &st), 0) << f;
            // The mask removes the file type bits of st_mode, which would otherwise make the
            // comparison fail.
            EXPECT_EQ(st.st_mode & 0777, c.mode) << "umask \"" << c.umask << "\", " << f;
        }
    }
}

}  // namespace
