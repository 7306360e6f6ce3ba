// Start-up of the real Brev_starter: options, protocol and COMM checks, the step request.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "StarterHarness.h"
#include "model/Job.h"
#include "model/Step.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

using namespace starter_test;

namespace {

// One command line and the ending it must produce. The test compares status for equality with what
// wait() returns and looks for text as a substring, so a row may give just the start of a message.
struct ExitCase {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* text;  // expected on the starter's standard error or output
};

TEST(StarterStart, CommandLineAndProtocolChecksEndWithTheirCodes) {
    // The order of words matters: "-v" followed by the unknown "-x" ends with 1 and the version
    // text, while "-x" alone ends with 5 and the usage text. The last row passes the matching
    // protocol 204, so it gets past the endings 2 to 4 and reaches the directory comparison, which
    // ends with 9.
    std::vector<ExitCase> cases = {
        {"-v before an unknown option", {"-v", "-x"}, 1, "Brev_starter     4.1.0.7  "},
        {"unknown option", {"-x"}, 5, "Usage: Brev_starter [-p int] [-v] [-c <directory>]"},
        {"three-character word", {"-pp", "204"}, 5, "Usage: "},
        {"no protocol", {"-s", "a.1.0"}, 2, "Startd protocol version was not passed. Exiting"},
        {"-p as the last word", {"-p"}, 2, "Startd protocol version was not passed."},
        {"non-numeric protocol", {"-p", "abc"}, 3, "Non-numeric startd protocol version\"abc\" was passed."},
        {"other protocol", {"-p", "203"}, 4,
         "Startd protocol version \"203\" does not match starter protocol version \"204\"."},
        {"COMM mismatch", {"-p", "204", "-s", "node1.1.0", "-c", "/elsewhere"}, 9, "Starter exiting"},
    };
    for (auto& c : cases) {
        StarterRun r;  // a fresh tree per case keeps the outputs apart
        r.prepare();
        r.launch(c.args);
        // wait() comes before the text is read, so the search sees the output of a starter that
        // has ended.
        EXPECT_EQ(r.wait(), c.status) << c.what;
        EXPECT_NE(r.stderrText().find(c.text), std::string::npos) << c.what << ": " << r.stderrText();
    }
}

TEST(StarterStart, VersionLine) {
    StarterRun r;
    r.prepare();
    r.launch({"-v"});
    EXPECT_EQ(r.wait(), 1);
    // The whole output is compared, so the runs of spaces and the closing newline count too. The
    // 203 here is not what -p is checked against: the table above has 203 refused because the
    // starter wants 204.
    EXPECT_EQ(r.stderrText(), "Brev_starter     4.1.0.7  brev-0  2010/07/31  RHEL  5.0  203\n");
}

TEST(StarterStart, CommMismatchNamesBothDirectoriesAndMailsTheAdministrators) {
    StarterRun r;
    // This script stands in for the mail program and saves its arguments and then its input. It
    // appends, so a second mail would leave a second "Subject:" in the file instead of replacing
    // the first.
    StarterRun::writeFile(r.file("mail"), "#!/bin/sh\necho \"$@\" >> " + r.file("mail.out") + "\ncat >> " +
                                              r.file("mail.out") + "\n", 0755);
    r.extraConfig = {"MAIL = " + r.file("mail"), "BREV_ADMIN = root"};
    r.prepare();
    r.launch({"-p", "204", "-s", "node1.1.0", "-c", "/elsewhere"});
    EXPECT_EQ(r.wait(), 9);
    std::string err = r.stderrText();
    EXPECT_NE(err.find("The communication directory, \"/elsewhere\",  in use by startd on \"node1\""), std::string::npos)
        << err;
    EXPECT_NE(err.find(r.comm), std::string::npos) << err;
    // The search is case-sensitive: "Starter exiting", which the table above expects for this same
    // command line, does not match it.
    EXPECT_EQ(err.find("STARTER exiting"), std::string::npos) << err;
    std::string mail = StarterRun::readFile(r.file("mail.out"));
    EXPECT_NE(mail.find("Subject: Brevane Problem"), std::string::npos) << mail;
    EXPECT_NE(mail.find("Starter processes cannot run on node1 with this inconsistency."), std::string::npos) << mail;
    // The second search starts one character after the first hit, so npos means there is no
    // further mail. It relies on the earlier "Subject:" check, because a text with no subject at
    // all would also pass here.
    EXPECT_EQ(mail.find("Subject:", mail.find("Subject:") + 1), std::string::npos) << "mailed once: " << mail;
}

TEST(StarterStart, UnknownStepEndsWithSevenAfterOneRequest) {
    StarterRun r;
    r.knowStep = false;
    r.prepare();
    r.launch(r.stepArgs());
    EXPECT_EQ(r.wait(), 7);
    // The requests are counted, not just looked for, so a starter that asked again after the
    // refusal would fail the test.
    int requests = 0;
    for (auto& m : r.received())
        if (m.number == 88) ++requests;
    EXPECT_EQ(requests, 1);
    EXPECT_NE(r.logText().find("Cannot receive job data from Startd. Exiting"), std::string::npos) << r.logText();
}

// A step identifier that is not one plain name never reaches a path: the starter ends.
TEST(StarterStart, StepIdThatIsNotAPlainNameEndsWithSix) {
    StarterRun r;
    // The same bad name goes into the harness, the job's step and the -s argument, so the three
    // agree and a mismatch between them cannot be what ends the starter.
    r.stepId = "../evil";
    r.jobFactory = [&r] {
        Job* j = r.makeJob(r.dir, "prog", "");
        j->firstStep()->id(string("../evil"));
        return j;
    };
    r.prepare();
    r.launch({"-p", "204", "-s", "../evil", "-c", r.comm});
    EXPECT_EQ(r.wait(), 6);
    // Joined to a directory directly below r.dir, "../evil" would climb out of it and leave its
    // socket here.
    EXPECT_FALSE(std::filesystem::exists(r.dir + "/evil_child_sun"));
    EXPECT_TRUE(r.reports().empty());
}

TEST(StarterStart, PrestartedStarterAnnouncesItselfAndEndsOnSigterm) {
    StarterRun r;
    r.prepare();
    pid_t pid = r.launch({"-p", "204", "-c", r.comm});
    // The signals wait for message 129, since one sent right after launch could arrive before the
    // starter is ready to handle it.
    ASSERT_TRUE(brevtest::waitUntil([&] {
        for (auto& m : r.received())
            if (m.number == 129) return true;
        return false;
    }));
    // SIGHUP to an idle prestarted starter rereads the configuration.
    r.signal(SIGHUP);
    EXPECT_TRUE(brevtest::waitUntil(
        [&] { return r.logText().find("********** STARTER reconfig ***********") != std::string::npos; }));
    r.signal(SIGTERM);
    EXPECT_EQ(r.wait(), 0);
    // Ended before it had a step: its log file is removed.
    EXPECT_FALSE(std::filesystem::exists(r.logdir + "/StarterLog." + std::to_string(pid)));
}

// An idle prestarted starter whose execution daemon has gone (its parent is init) ends at
// the next orphan check and removes its log file.
TEST(StarterStart, OrphanedPrestartedStarterEndsAndRemovesItsLog) {
    StarterRun r;
    r.prepare();
    // The starter is launched by a middle process that exits at once, which orphans it. launch()
    // then changes only the child's copy of r, so the pid has to come back through the pipe and
    // this process cannot use r.wait().
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t middle = fork();
    if (middle == 0) {
        pid_t s = r.launch({"-p", "204", "-c", r.comm});
        (void)!write(p[1], &s, sizeof s);
        // _exit skips the exit handlers and does not flush the stdio buffers copied by fork, so
        // the child does not repeat the test program's own ending.
        _exit(0);
    }
    pid_t starter = -1;
    ASSERT_EQ(read(p[0], &starter, sizeof starter), (ssize_t)sizeof starter);
    close(p[0]);
    close(p[1]);
    // Once the middle process has been reaped, the starter already has its new parent, so the PPid
    // read next is the final one.
    waitpid(middle, nullptr, 0);
    std::string status = StarterRun::readFile("/proc/" + std::to_string(starter) + "/status");
    // Where another process adopts orphans, PPid is not 1 and the orphan check cannot be shown.
    // The starter is killed first so that it does not outlive the skipped test.
    if (status.find("PPid:\t1\n") == std::string::npos) {
        kill(starter, SIGKILL);
        BREV_SKIP_UNLESS_CI("orphans are not given to init here");
    }
    std::string log = r.logdir + "/StarterLog." + std::to_string(starter);
    // Signal 0 only tests whether the pid exists. An ended process that its parent has not yet
    // reaped still passes that test, so the state letter Z after the name in stat also counts as
    // gone.
    bool gone = brevtest::waitUntil([&] {
        return kill(starter, 0) != 0 ||
               StarterRun::readFile("/proc/" + std::to_string(starter) + "/stat").find(") Z") != std::string::npos;
    });
    EXPECT_TRUE(gone);
    if (!gone) kill(starter, SIGKILL);
    EXPECT_FALSE(std::filesystem::exists(log));
}

TEST(StarterStart, SigtstpBeforeTheStepEndsWithTen) {
    StarterRun r;
    r.prepare();
    r.launch({"-p", "204", "-c", r.comm});
    ASSERT_TRUE(brevtest::waitUntil([&] { return !r.received().empty(); }));
    // SIGTERM in the same idle state ends with 0, so the 10 tells the two signals apart.
    r.signal(SIGTSTP);
    EXPECT_EQ(r.wait(), 10);
}

}  // namespace

namespace {

// A starter whose administrator is not root, with the log and COMM directories root's own
// (0755): what it made as root there goes when it ends, whatever its effective identity.
TEST(StarterStart, EndsRemoveTheirSocketAndOnlyTheEndsBeforeAStepTheLog) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (!testUser("bvstarter_adm", uid, gid)) BREV_SKIP_UNLESS_CI("needs root and a test user");
    struct Case {
        const char* what;
        bool prestarted;
        int signal;  // sent once the starter has announced itself (prestarted only)
        int status;
        bool logKept;
    };
    // The second row's signal is a placeholder that is not sent, because prestarted is false and
    // the starter ends by itself with 7.
    const Case cases[] = {
        {"prestarted starter ended by SIGTERM", true, SIGTERM, 0, false},
        {"starter for a step the daemon does not know", false, 0, 7, true},
    };
    for (const Case& c : cases) {
        StarterRun r;
        r.admin = "bvstarter_adm";
        r.adminGroup = "bvstarter_adm";
        r.knowStep = false;
        ::chmod(r.logdir.c_str(), 0755);
        r.prepare();
        // The braces need the explicit vector type, because a conditional expression cannot take a
        // bare list as an operand.
        pid_t pid = r.launch(c.prestarted ? std::vector<std::string>{"-p", "204", "-c", r.comm} : r.stepArgs());
        if (c.prestarted) {
            bool announced = false;
            // Up to 400 rounds with a pause of 50 ms give the starter about 20 seconds to announce
            // itself.
            for (int i = 0; i < 400 && !announced; ++i) {
                for (auto& m : r.received())
                    if (m.number == 129) announced = true;
                if (!announced) usleep(50000);
            }
            ASSERT_TRUE(announced) << c.what;
            r.signal(c.signal);
        }
        EXPECT_EQ(r.wait(), c.status) << c.what << ": " << r.logText();
        const std::string log = r.logdir + "/StarterLog." + std::to_string(pid);
        EXPECT_EQ(std::filesystem::exists(log), c.logKept) << c.what;
        // Checked for both rows: the socket goes even when the log is kept.
        EXPECT_FALSE(std::filesystem::exists(r.comm + "/." + std::to_string(pid) + "_startd_sun")) << c.what;
        if (c.logKept) {
            struct stat st;
            ASSERT_EQ(::stat(log.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, uid) << c.what << ": the log belongs to the administrator";
        }
    }
}

}  // namespace
