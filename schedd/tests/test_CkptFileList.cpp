// The checkpoint file list of the real Brev_schedd across passes that do not end as planned:
// a copy-back that fails and a daemon killed while the cleanup program runs keep their entries
// for a later pass, and an entry the program leaves without a line end stays a line of its own.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "SqRoadSupport.h"
#include "SqTestSupport.h"
#include "model/Job.h"
#include "model/StepVars.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestUsers.h"
#include "tests/support/Wait.h"

using namespace sqtest;
using brevtest::readFile;

namespace {

bool complete(ScheddSetup& t, const std::string& step, int dt) {
    return accepted(report(kExec1, t.port, step, dt, 11)) && accepted(report(kExec2, t.port, step, dt, 11)) &&
           t.waitStepState(step, "->Completed(new)");
}

// A cleanup program run as the administrator (brev) that records each list it is given in
// "received", waits while "hold" is there (marking "blocked"), and with "open" there leaves its
// list without the last line end. Everything lives in a directory the administrator owns.
struct Cleanup {
    brevtest::TempDir dir{"ckptlist"};
    std::string rec, program;
    bool ready = false;
    Cleanup() {
        if (!brevtest::ensureUser("brev")) return;
        struct passwd* pw = getpwnam("brev");
        rec = dir.file("rec");
        if (!pw || chmod(dir.path().c_str(), 0755) != 0 || mkdir(rec.c_str(), 0755) != 0 ||
            chown(rec.c_str(), pw->pw_uid, pw->pw_gid) != 0)
            return;
        program = dir.file("clean.sh");
        std::ofstream(program) << "#!/bin/sh\n"
                                  "D=" << rec << "\n"
                                  "cat \"$1\" >> $D/received\n"
                                  "i=0\n"
                                  "while [ -e $D/hold ] && [ $i -lt 600 ]; do touch $D/blocked; sleep 0.1; i=$((i+1)); done\n"
                                  "if [ -e $D/open ]; then printf '%s' \"$(cat \"$1\")\" > \"$1\"; fi\n";
        ready = chmod(program.c_str(), 0755) == 0;
    }
    std::vector<std::pair<std::string, std::string>> keywords() const {
        return {{"SCHEDD_DEBUG", "D_ALWAYS D_FULLDEBUG"}, {"CKPT_CLEANUP_INTERVAL", "1"}, {"CKPT_CLEANUP_PROGRAM", program}};
    }
    void set(const char* flag) { std::ofstream(rec + "/" + flag) << ""; }
    void clear(const char* flag) { unlink((rec + "/" + flag).c_str()); }
    bool blocked() {
        return brevtest::waitUntil([&] { return access((rec + "/blocked").c_str(), F_OK) == 0; },
                                   std::chrono::seconds(30));
    }
    int given(const std::string& entry) { return brevtest::countOf(readFile(rec + "/received"), entry + "\n"); }
    bool givenAgain(const std::string& entry, int times) {
        return brevtest::waitUntil([&] { return given(entry) >= times; }, std::chrono::seconds(30));
    }
};

}  // namespace

// The entries a pass moved away come back to the program: after a copy-back that could not
// write the list (its place taken), and after the daemon was killed while the program ran.
TEST(CkptFileList, EntriesOfAPassThatDidNotEndComeBackInALaterPass) {
    Cleanup p;
    ASSERT_TRUE(p.ready) << "cannot make the administrator account brev and its directory";
    p.set("hold");
    RoadSetup t(p.keywords());
    ASSERT_TRUE(t.run()) << t.logText();
    const int dt = 1700003000;
    std::string step = runningStep(t, dt, StepVars::NOTIFY_NEVER, checkpointableInto("c1"));
    ASSERT_FALSE(step.empty()) << t.logText();
    ASSERT_TRUE(complete(t, step, dt)) << t.logText();
    ASSERT_TRUE(p.blocked()) << t.logText();
    ASSERT_EQ(p.given("/d/c1"), 1);

    // The list's place is taken while the program runs: the copy-back cannot open it.
    const std::string list = t.spool + "/ckpt_file_list";
    ASSERT_EQ(mkdir(list.c_str(), 0755), 0);
    p.clear("hold");
    ASSERT_TRUE(t.logHas("CkptFileCleanup: Cannot open file " + list + " in mode", 30)) << t.logText();
    ASSERT_EQ(rmdir(list.c_str()), 0);
    EXPECT_TRUE(p.givenAgain("/d/c1", 2)) << readFile(p.rec + "/received") << t.logText();

    // The daemon is killed while the program holds the list.
    p.clear("blocked");
    p.set("hold");
    ASSERT_TRUE(p.blocked()) << t.logText();
    int before = p.given("/d/c1");
    ASSERT_NE(t.schedd().stop(SIGKILL), -1);
    p.clear("hold");
    ASSERT_TRUE(t.run()) << t.logText();
    EXPECT_TRUE(p.givenAgain("/d/c1", before + 1)) << readFile(p.rec + "/received") << t.logText();
    EXPECT_TRUE(t.logHas("was left by a pass that did not end; its entries are put back into " + list)) << t.logText();
}

// A program that leaves its last entry without a line end: the copy-back ends the line, so the
// entry recorded next is a line of its own and the program is never given a joined name. The
// same for a list that an earlier daemon left with an open line and a pass's file beside it.
TEST(CkptFileList, AnEntryLeftWithoutALineEndStaysALineOfItsOwn) {
    Cleanup p;
    ASSERT_TRUE(p.ready) << "cannot make the administrator account brev and its directory";
    p.set("open");
    RoadSetup t(p.keywords());
    std::ofstream(t.spool + "/ckpt_file_list") << "/d/c0";
    std::ofstream(t.spool + "/ckpt_file_list_Ab12Cd") << "/d/c9\n";
    ASSERT_TRUE(t.run()) << t.logText();
    ASSERT_TRUE(p.givenAgain("/d/c9", 1)) << readFile(p.rec + "/received") << t.logText();
    EXPECT_GE(p.given("/d/c0"), 1) << readFile(p.rec + "/received");
    const int dt = 1700003100;
    std::string first = runningStep(t, dt, StepVars::NOTIFY_NEVER, checkpointableInto("c1"));
    ASSERT_FALSE(first.empty()) << t.logText();
    ASSERT_TRUE(complete(t, first, dt)) << t.logText();
    ASSERT_TRUE(p.givenAgain("/d/c1", 1)) << t.logText();
    std::string second = runningStep(t, dt + 1, StepVars::NOTIFY_NEVER, checkpointableInto("c2"));
    ASSERT_FALSE(second.empty()) << t.logText();
    ASSERT_TRUE(complete(t, second, dt + 1)) << t.logText();
    // Two passes that hold the second entry: each list given was whole lines.
    ASSERT_TRUE(brevtest::waitUntil(
        [&] { return brevtest::countOf(readFile(p.rec + "/received"), "/d/c2") >= 2; }, std::chrono::seconds(30)))
        << readFile(p.rec + "/received");
    std::string got = readFile(p.rec + "/received");
    for (const char* joined : {"c0/d", "c9/d", "c1/d"}) EXPECT_EQ(brevtest::countOf(got, joined), 0) << got;
    EXPECT_EQ(brevtest::countOf(got, "c2/d"), 0) << got;
    EXPECT_GE(p.given("/d/c2"), 2) << got;
}
