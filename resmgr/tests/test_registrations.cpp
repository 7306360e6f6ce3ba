// The scheduler registration store's file "scheduler_registrations".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "resmgr/RmSchedulerRegistrations.h"
#include "tests/support/TempDir.h"

namespace {

// A test's own directory with the store's file in it. Each test declares it before its stores, so
// it is destroyed after them. bytes() gives an empty string when the file can't be opened, so a
// missing file and an empty one look alike.
struct Dir : brevtest::TempDir {
    Dir() : TempDir("resmgr-reg") {}
    std::string file() const { return path() + "/scheduler_registrations"; }
    std::string bytes() const {
        std::ifstream f(file(), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
};

// Writes each value as four bytes, highest first, the way XDR does: 203 becomes 00 00 00 cb.
std::string wordBytes(std::initializer_list<unsigned> words) {
    std::string b;
    for (unsigned v : words)
        for (int s = 24; s >= 0; s -= 8) b.push_back((char)((v >> s) & 0xff));
    return b;
}

SchedulerRegistration reg(const char* id, const char* host, int port) {
    SchedulerRegistration r;
    r.id = id;
    r.hostname = host;
    r.port = port;
    // A fixed time, so that a value read back from the file can be compared exactly.
    r.registrationTime = 1700000000;
    return r;
}

}  // namespace

TEST(SchedulerRegistrations, MissingFileIsCreatedEmptyAndASavedListReadsBack) {
    Dir d;
    {
        RmSchedulerRegistrations m;
        m.setDirectory(string(d.path().c_str()));
        m.loadSchedulerRegistrations();
        struct stat st {};
        ASSERT_EQ(0, stat(d.file().c_str(), &st));
        EXPECT_EQ(0660u, st.st_mode & 0777);
        std::string marker = ".end of context list.";
        // The first word has the top bit set, XDR's mark of a record's last fragment, and the
        // length 0x30 in the rest: six words are 24 bytes, the marker 21 and its padding to a
        // multiple of four 3, together 48.
        std::string empty = wordBytes({0x80000030u, 203, 0, 0, 1, 55, (unsigned)marker.size()}) + marker +
                            std::string(3, '\0');
        EXPECT_EQ(empty, d.bytes());
        ASSERT_TRUE(m.addSchedulerRegistration(reg("ext1", "s1", 7001)));
        ASSERT_TRUE(m.addSchedulerRegistration(reg("ext2", "s2", 7002)));
        EXPECT_EQ(2u, m.registrations().size());
    }
    // This store shares no memory with the first, which is already destroyed, so what it lists
    // came from the file. Index 1 also shows that the order of adding is kept.
    RmSchedulerRegistrations again;
    again.setDirectory(string(d.path().c_str()));
    again.loadSchedulerRegistrations();
    ASSERT_EQ(2u, again.registrations().size());
    EXPECT_EQ("ext2", again.registrations()[1].id.str());
    EXPECT_EQ("s2", again.registrations()[1].hostname.str());
    EXPECT_EQ(7002, again.registrations()[1].port);
    EXPECT_EQ(1700000000, again.registrations()[1].registrationTime);
    EXPECT_EQ(1, again.registrations()[1].enabled);
}

TEST(SchedulerRegistrations, AFailedSaveChangesNothing) {
    Dir d;
    RmSchedulerRegistrations m;
    m.setDirectory(string(d.path().c_str()));
    m.loadSchedulerRegistrations();
    std::string before = d.bytes();
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. Ignored,
    // it lets the write fail with EFBIG instead.
    sighandler_t prev = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // The limit is the size of the empty list's file, so the longer file with one registration
    // doesn't fit.
    small.rlim_cur = before.size();
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    bool saved = m.addSchedulerRegistration(reg("ext1", "s1", 7001));
    // The limit holds for the whole process, so it is lifted before the expectations, which may
    // write output of their own.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, prev);
    EXPECT_FALSE(saved);
    EXPECT_TRUE(m.registrations().empty());
}

TEST(SchedulerRegistrations, AFileThatCannotBeReadIsNotOverwritten) {
    Dir d;
    {
        RmSchedulerRegistrations m;
        m.setDirectory(string(d.path().c_str()));
        m.loadSchedulerRegistrations();
        ASSERT_TRUE(m.addSchedulerRegistration(reg("ext1", "s1", 7001)));
    }
    std::string good = d.bytes();
    {
        std::ofstream f(d.file(), std::ios::binary | std::ios::trunc);
        // Cutting twelve bytes leaves a record shorter than its leading length word says, so the
        // load can't read it to the end.
        f << good.substr(0, good.size() - 12);
    }
    RmSchedulerRegistrations m;
    m.setDirectory(string(d.path().c_str()));
    m.loadSchedulerRegistrations();
    EXPECT_FALSE(m.addSchedulerRegistration(reg("ext2", "s2", 7002)));
    EXPECT_FALSE(m.removeSchedulerRegistration("ext1"));
    EXPECT_EQ(good.substr(0, good.size() - 12), d.bytes());
    // Repaired, the file takes the change, with what it held.
    {
        std::ofstream f(d.file(), std::ios::binary | std::ios::trunc);
        f << good;
    }
    // m isn't loaded again: the change itself reads the repaired file, and so ext1 appears in a
    // store whose load had failed.
    EXPECT_TRUE(m.addSchedulerRegistration(reg("ext2", "s2", 7002)));
    ASSERT_EQ(2u, m.registrations().size());
    EXPECT_EQ("ext1", m.registrations()[0].id.str());
}

// Two resource managers on one spool (an alternate took the role while the other was cut off
// from it, both running on): each change is made to what the file holds, so neither drops
// what the other stored, and either can remove what the other added.
TEST(SchedulerRegistrations, EachChangeKeepsWhatAnotherProcessStored) {
    Dir d;
    RmSchedulerRegistrations a, b;
    // Both load while the file has no registrations. When b adds ext2 below, its memory knows
    // nothing of ext1, so ext1 can only come from the file.
    for (RmSchedulerRegistrations* m : {&a, &b}) {
        m->setDirectory(string(d.path().c_str()));
        m->loadSchedulerRegistrations();
    }
    ASSERT_TRUE(a.addSchedulerRegistration(reg("ext1", "s1", 7001)));
    ASSERT_TRUE(b.addSchedulerRegistration(reg("ext2", "s2", 7002)));
    ASSERT_EQ(2u, b.registrations().size());
    EXPECT_EQ("ext1", b.registrations()[0].id.str());
    // A registration again under the same id replaces the stored one.
    ASSERT_TRUE(a.addSchedulerRegistration(reg("ext2", "s2", 7012)));
    ASSERT_TRUE(b.removeSchedulerRegistration("ext1"));
    EXPECT_FALSE(b.removeSchedulerRegistration("ext1"));
    RmSchedulerRegistrations again;
    again.setDirectory(string(d.path().c_str()));
    again.loadSchedulerRegistrations();
    ASSERT_EQ(1u, again.registrations().size());
    EXPECT_EQ("ext2", again.registrations()[0].id.str());
    EXPECT_EQ(7012, again.registrations()[0].port);
    // A file that went missing is made anew and holds the outcome of the change alone.
    ASSERT_EQ(0, unlink(d.file().c_str()));
    // The result is false because the new file has no ext2 to remove, yet a's memory, which listed
    // ext2 until now, is emptied to match the file.
    EXPECT_FALSE(a.removeSchedulerRegistration("ext2"));
    EXPECT_TRUE(a.registrations().empty());
    RmSchedulerRegistrations fresh;
    fresh.setDirectory(string(d.path().c_str()));
    fresh.loadSchedulerRegistrations();
    EXPECT_TRUE(fresh.registrations().empty());
    EXPECT_TRUE(fresh.addSchedulerRegistration(reg("ext3", "s3", 7003)));
}

// A queue disabled by 225 is so in memory only: the file keeps the registration enabled, so
// the process gets events again after the next change or a restart.
TEST(SchedulerRegistrations, ADisabledQueueIsNotSavedDisabled) {
    Dir d;
    RmSchedulerRegistrations m;
    m.setDirectory(string(d.path().c_str()));
    m.loadSchedulerRegistrations();
    ASSERT_TRUE(m.addSchedulerRegistration(reg("ext1", "s1", 7001)));
    // The pointer leads to the entry in the store's own list, so this changes memory and writes
    // nothing.
    m.getSchedulerRegistration("ext1")->enabled = 0;
    ASSERT_TRUE(m.addSchedulerRegistration(reg("ext2", "s2", 7002)));
    EXPECT_EQ(1, m.getSchedulerRegistration("ext1")->enabled);
    RmSchedulerRegistrations again;
    again.setDirectory(string(d.path().c_str()));
    again.loadSchedulerRegistrations();
    ASSERT_EQ(2u, again.registrations().size());
    EXPECT_EQ(1, again.registrations()[0].enabled);
    EXPECT_EQ(1, again.registrations()[1].enabled);
}
