// The tracker program: run as the job's owner with its five arguments, its error output
// logged in chunks; and the Globus log line, written as the owner.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "core/Log.h"
#include "core/Printer.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/SqMail.h"
#include "schedd/SqTracker.h"
#include "thread/Thread.h"
#include "tests/support/TempDir.h"
#include "tests/support/Skip.h"
#include "tests/support/Wait.h"

namespace fs = std::filesystem;

namespace {
// A job numbered 4 with a single step 0 and its schedd record, plus a temporary directory for
// scripts and logs. The test holds one named reference on the job and one on the record.
struct Fixture {
    brevtest::TempDir tmp{"track"};
    fs::path dir = tmp.path();
    Job* job;
    SqStep* st;
    ScheddStep* rec;
    explicit Fixture(const std::string& owner = "nobody") {
        // The tracker and the Globus log are written under the owner's identity, so the directory
        // must let an account other than the test's create files in it.
        chmod(dir.c_str(), 0777);
        // The factory comes first, because the static_cast below is only valid for a step made by
        // createSqStep.
        Step::_allocFcn = SqStep::createSqStep;
        job = Job::createNew();
        job->get_ref("test");
        job->number = 4;
        job->submitHost = "localhost";
        job->owner = owner;
        st = static_cast<SqStep*>(Step::createNew());
        st->stepVars(new StepVars());
        job->addStep(st);
        st->number(0);
        rec = new ScheddStep(st);
        rec->get_stepRef("test");
    }
    // References go back in the reverse order they were taken, the record's before the job's,
    // under the same names as in the constructor.
    ~Fixture() {
        rec->rel_stepRef("test");
        job->rel_ref("test");
    }
    std::string script(const std::string& body) {
        fs::path p = dir / "tracker.sh";
        // The stream is a temporary, closed at the end of this statement; the script is complete
        // and no longer open for writing when it is run, which Linux would otherwise refuse.
        std::ofstream(p) << "#!/bin/sh\n" << body;
        chmod(p.c_str(), 0755);
        return p.string();
    }
};

// The daemon's log as the test sees it: the chunk lines after the header.
struct LogCapture {
    // Sends the process's log output to a file for as long as the object lives. The destructor
    // takes the printer out before the member is destroyed, so no later log call reaches a dead
    // object.
    fs::path path;
    Printer printer;
    explicit LogCapture(const fs::path& p) : path(p), printer(nullptr, 0x1) {
        printer.openLog(path.c_str(), 1 << 20, 1);
        printer.setTimestamps(false);
        dprintf_set_printer(&printer);
    }
    ~LogCapture() { dprintf_set_printer(nullptr); }
    std::string text() {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

bool root() { return geteuid() == 0; }
}  // namespace

TEST(Tracker, ArgumentsOfACompletedStepWithAnEmptyTrackerArgument) {
    Fixture f;
    f.st->stepVars()->tracker = "/opt/track";
    // The completion code is a wait status: 0x100 means exit code 1. The tracker gets it undecoded
    // as "256", while the Globus line carries the exit code.
    f.st->completionCode = 0x100;
    auto a = SqTracker::trackerArgs(f.rec, 8);
    ASSERT_EQ(5u, a.size());
    EXPECT_EQ("/opt/track", a[0]);
    EXPECT_EQ(f.st->id(), a[1]);
    // A tracker without arguments still yields an empty word, which keeps the state and the code
    // at positions 3 and 4.
    EXPECT_EQ("", a[2]);
    EXPECT_EQ("Completed", a[3]);
    EXPECT_EQ("256", a[4]);
    // The setting is split at its first run of blanks only; the remainder stays one word with its
    // inner double blank.
    f.st->stepVars()->tracker = "/opt/track  -v  two words";
    a = SqTracker::trackerArgs(f.rec, 3);
    EXPECT_EQ("/opt/track", a[0]);
    EXPECT_EQ("-v  two words", a[2]);
    EXPECT_EQ("Running", a[3]);
}

TEST(Tracker, RunsAsTheOwnerAndItsErrorOutputIsLoggedInChunks) {
    if (!root()) BREV_SKIP_UNLESS_CI("needs root to take the owner's identity");
    Fixture f("nobody");
    LogCapture log(f.dir / "log");
    // Both outputs go to standard error. The second is a 0 padded to 300 digits without a newline,
    // so it exceeds one chunk and ends without a line end.
    std::string prog = f.script(
        "echo \"uid=$(id -u) argc=$# [$0] [$1] [$2] [$3] [$4]\" >&2\n"
        "printf '%0300d' 0 >&2\n");
    f.st->stepVars()->tracker = prog.c_str();
    f.st->completionCode = 0x100;
    SqTracker::trackerProcess(f.rec, 8);
    std::string t = log.text();
    size_t head = t.find("Output from monitor program:\n");
    ASSERT_NE(std::string::npos, head) << t;
    EXPECT_EQ(std::string::npos, t.find("Output from monitor program:", head + 1));
    // The shell does not count $0, so the five words show as argc=4. The id 65534 is that of
    // nobody.
    std::string want = "uid=65534 argc=4 [" + prog + "] [" + f.st->id().str() + "] [] [Completed] [256]";
    EXPECT_NE(std::string::npos, t.find(want)) << t;
    // Every chunk line is a tab and at most 132 bytes of output; the zeros are all there.
    std::istringstream in(t.substr(head));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) EXPECT_LE(line.size(), 133u);
    // Counting starts behind "[256]" so that zeros in the path or the header do not count. The
    // breaks between chunks add none, so the sum must be exactly 300.
    size_t zeros = 0;
    for (size_t i = t.find("[256]"); i < t.size(); i++) zeros += t[i] == '0';
    EXPECT_EQ(300u, zeros);
}

TEST(Tracker, OwnerWithoutAnAccountNeverRunsTheProgram) {
    if (!root()) BREV_SKIP_UNLESS_CI("needs root");
    Fixture f("brev_no_such_user_x");
    LogCapture log(f.dir / "log");
    // The script's only effect is to create this file, so its absence shows that the program was
    // not run under another identity instead.
    fs::path mark = f.dir / "ran";
    f.st->stepVars()->tracker = f.script("touch " + mark.string() + "\n").c_str();
    SqTracker::trackerProcess(f.rec, 10);
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_NE(std::string::npos, log.text().find("Error: cannot set user to brev_no_such_user_x."));
}

TEST(Tracker, NotifyUserStartsTheTrackerThreadEvenWithoutMail) {
    if (!root()) BREV_SKIP_UNLESS_CI("needs root");
    Fixture f("nobody");
    fs::path mark = f.dir / "ran";
    f.st->stepVars()->tracker = f.script("echo \"$3\" > " + mark.string() + "\n").c_str();
    f.rec->flags |= ScheddStep::NO_MAIL;
    SqMail::notifyUser(f.rec, 1, 10);
    // A count of 1 leaves just the fixture's reference: the thread has let go of the record, and
    // the file can be read.
    EXPECT_TRUE(brevtest::waitUntil([&] { return f.rec->refCount() == 1; }));
    std::ifstream in(mark);
    std::string got;
    std::getline(in, got);
    // The script writes $3, the state word, which is "Removed" for status 10.
    EXPECT_EQ("Removed", got);
}

TEST(Tracker, GlobusLogLine) {
    EXPECT_EQ(4, SqTracker::globusStateClass(15));
    EXPECT_EQ(16, SqTracker::globusStateClass(20));
    EXPECT_EQ(1, SqTracker::globusStateClass(9));
    EXPECT_EQ(2, SqTracker::globusStateClass(21));
    EXPECT_EQ(8, SqTracker::globusStateClass(8));
    EXPECT_EQ(4, SqTracker::globusStateClass(23));
    if (!root()) BREV_SKIP_UNLESS_CI("needs root");
    Fixture f("nobody");
    fs::path logf = f.dir / "globus.log";
    // A reference to the step's own environment, so each assignment below changes what the next
    // call reads.
    auto& env = f.st->stepVars()->environment;
    // Entries in the other order write nothing.
    env = {"GLOBUS_LOG=" + string(logf.c_str()), "GLOBUS_NOTIFY_USER=YES"};
    SqTracker::writeGlobusLogFile(f.rec, 8);
    EXPECT_FALSE(fs::exists(logf));
    env = {"GLOBUS_NOTIFY_USER=YES", "GLOBUS_LOG=" + string(logf.c_str())};
    f.st->completionCode = 0x100;
    SqTracker::writeGlobusLogFile(f.rec, 8);
    // A wait status of 9 has its low bits set for the signal and nothing in the exit code byte,
    // hence the 0 at the end of the second line. Status 20 gives class 16.
    f.st->completionCode = 9;  // killed by a signal: exit code 0
    SqTracker::writeGlobusLogFile(f.rec, 20);
    std::ifstream in(logf);
    std::string l1, l2;
    // Reading two lines also proves that the second call appended to the file instead of replacing
    // it.
    std::getline(in, l1);
    std::getline(in, l2);
    std::string id = f.st->id().str();
    EXPECT_EQ(0u, l1.find("001;"));
    EXPECT_NE(std::string::npos, l1.find(";" + id + ";8;1")) << l1;
    EXPECT_NE(std::string::npos, l2.find(";" + id + ";16;0")) << l2;
    struct stat st {};
    ASSERT_EQ(0, stat(logf.c_str(), &st));
    EXPECT_EQ(65534u, st.st_uid);  // written as the owner

    // A link at the path, or a file the owner may not write: nothing is written for root.
    fs::path target = f.dir / "root_only";
    std::ofstream(target) << "x";
    chmod(target.c_str(), 0600);
    fs::path link = f.dir / "link";
    fs::create_symlink(target, link);
    // The link leads to the target, so one size check covers both paths. Entry 0, the notify
    // setting, stays in place because the log entry counts only after it.
    for (const fs::path& p : {link, target}) {
        env[1] = "GLOBUS_LOG=" + string(p.c_str());
        SqTracker::writeGlobusLogFile(f.rec, 8);
    }
    // Still the single byte "x" written above.
    EXPECT_EQ(1u, fs::file_size(target));
}
