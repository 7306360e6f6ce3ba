// The administrator mails of the execution daemon: a status file that cannot be written mails
// once per drained period with the end of the daemon's log and drains every time; a prolog
// that can no longer be run at a reconfiguration drains and mails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "startd/Startd.h"
#include "tests/support/FakePeer.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using brevtest::TestCluster;

namespace {

// Counts overlapping matches too, since the search resumes one character after each hit: "aa" is
// found twice in "aaa".
int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The paths are built from one another in declaration order, so tmp and dir have to stay ahead of
// the rest.
struct Fixture {
    brevtest::TempDir tmp{"startd-mail"};
    std::string dir = tmp.path();
    std::string log = dir + "/log/StartLog";
    std::string mail = dir + "/mail";
    std::string prolog = dir + "/prolog";
    Fixture() {
        for (const char* d : {"/exec", "/comm", "/log", "/root", "/root/proc", "/root/var", "/root/var/run"})
            mkdir((dir + d).c_str(), 0755);
        std::ofstream(dir + "/root/proc/meminfo") << "MemTotal: 2097152 kB\nMemFree: 1048576 kB\n";
        std::ofstream(dir + "/root/var/run/utmp");
        // The mailer appends, so all mails of a test gather in one file and their subject lines
        // can be counted.
        std::ofstream(dir + "/mailer") << "#!/bin/sh\ncat >> " << mail << "\n";
        chmod((dir + "/mailer").c_str(), 0755);
        std::ofstream(prolog) << "#!/bin/sh\nexit 0\n";
        chmod(prolog.c_str(), 0755);
        // Brev.cfg holds just the path of brev.conf, where the settings are.
        std::ofstream(dir + "/Brev.cfg") << "BrevConfig = " << dir << "/brev.conf\n";
        std::ofstream(dir + "/brev.conf") << "RELEASEDIR = " << dir << "\nEXECUTE = " << dir << "/exec\nCOMM = " << dir
                                          << "/comm\nSTARTER = /bin/true\nSTARTD_LOG = " << log
                                          << "\nBREV_ADMIN = root\nMAIL = " << dir << "/mailer\nMAIL_LOG_LINES = 0\n"
                                          << "JOB_PROLOG = " << prolog << "\n";
        // Startd runs inside the test process, so the variables are set here, before a test
        // constructs and configures it.
        setenv("BREV_CFG", (dir + "/Brev.cfg").c_str(), 1);
        setenv("BREV_ROOT_PREFIX", (dir + "/root").c_str(), 1);
        // Thirty numbered lines are more than the excerpt quotes, so the test can tell where it
        // begins.
        std::ofstream l(log);
        for (int i = 1; i <= 30; ++i) l << "log line " << i << "\n";
    }
    ~Fixture() { unsetenv("BREV_ROOT_PREFIX"); }
    std::string mails() const { return TestCluster::readFile(mail); }
};

}  // namespace

TEST(AdminMail, StatusFileErrorMailsOncePerDrainAndQuotesTheLog) {
    Fixture fx;
    // Somebody put a link where the excerpt goes: it is replaced, never followed.
    std::string victim = fx.dir + "/victim";
    // The link sits at the log's name plus .temp. Writing through it would change "keep", which is
    // compared further down.
    std::ofstream(victim) << "keep\n";
    ASSERT_EQ(symlink(victim.c_str(), (fx.log + ".temp").c_str()), 0);
    Startd d(1);
    ASSERT_EQ(d.config(), 0);
    d.handleIOerror();
    // The mail and the drain flag are polled, as neither need be there when handleIOerror returns.
    ASSERT_TRUE(brevtest::waitUntil([&] { return count(fx.mails(), "Subject: Brevane Problem") == 1; }));
    ASSERT_TRUE(brevtest::waitUntil([&] { return (d.globalStatus() & Startd::DRAIN) != 0; }));
    std::string m = fx.mails();
    EXPECT_NE(m.find("StartLog Error attempting to write a status file on"), std::string::npos) << m;
    EXPECT_NE(m.find("The Brev_startd daemon on"), std::string::npos);
    EXPECT_NE(m.find("*** The last 20 lines of the \"StartLog\" logfile follow: ***"), std::string::npos);
    EXPECT_NE(m.find("log line 11\n"), std::string::npos);
    EXPECT_NE(m.find("log line 30\n"), std::string::npos);
    EXPECT_EQ(m.find("log line 10\n"), std::string::npos);
    EXPECT_NE(m.find(" *** End of the last 20 lines of the \"StartLog\" logfile ***"), std::string::npos);
    EXPECT_EQ(TestCluster::readFile(victim), "keep\n");
    struct stat st;
    // lstat looks at the link itself, so this fails if either a link or a file is left under that
    // name.
    EXPECT_NE(lstat((fx.log + ".temp").c_str(), &st), 0);

    // A second error drains again without a mail.
    d.resumeStartdOnDrain();
    // The drain was lifted by resumeStartdOnDrain, which does not allow a new mail; the count
    // therefore stays at 1 although the daemon drains again.
    d.handleIOerror();
    ASSERT_TRUE(brevtest::waitUntil([&] { return (d.globalStatus() & Startd::DRAIN) != 0; }));
    EXPECT_EQ(count(fx.mails(), "Subject: Brevane Problem"), 1);

    // After a Resume the next error mails again.
    d.resume();
    // Unlike resumeStartdOnDrain, resume starts a new period, so this error brings the count to 2.
    d.handleIOerror();
    ASSERT_TRUE(brevtest::waitUntil([&] { return count(fx.mails(), "Subject: Brevane Problem") == 2; }));
}

TEST(AdminMail, PrologThatCannotRunAtReconfigurationDrainsAndMails) {
    Fixture fx;
    Startd d(1);
    // The first configuration has to succeed with a prolog that can be run, so that the later
    // failure comes from the reconfiguration alone.
    ASSERT_EQ(d.config(), 0);
    // Mode 0644 takes away every execute bit, which stops even root from running the script; the
    // file itself stays readable.
    chmod(fx.prolog.c_str(), 0644);
    d.handleSighup();
    // Nothing is polled here: the flag and the mail both have to be in place by the time
    // handleSighup returns.
    EXPECT_TRUE(d.globalStatus() & Startd::DRAIN);
    std::string m = fx.mails();
    EXPECT_NE(m.find("Subject: Brevane Reconfig Problem"), std::string::npos) << m;
    EXPECT_NE(m.find("Error accessing job_prolog file: \"" + fx.prolog + "\""), std::string::npos) << m;
    EXPECT_NE(m.find("\texec:  bvrctl -h <host> resume.\n"), std::string::npos);
}
