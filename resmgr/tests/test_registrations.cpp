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
        std::string empty = wordBytes({0x80000030u, 203, 0, 0, 1, 55, (unsigned)marker.size()}) + marker +
                            std::string(3, '\0');
        EXPECT_EQ(empty, d.bytes());
        ASSERT_TRUE(m.saveSchedulerRegistrations({reg("ext1", "s1", 7001), reg("ext2", "s2", 7002)}));
        EXPECT_EQ(2u, m.registrations().size());
    }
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
    sighandler_t prev = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = before.size();
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    bool saved = m.saveSchedulerRegistrations({reg("ext1", "s1", 7001)});
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, prev);
    EXPECT_FALSE(saved);
    EXPECT_TRUE(m.registrations().empty());
}

TEST(SchedulerRegistrations, AFileTheLoadCouldNotReadIsNotOverwritten) {
    Dir d;
    {
        RmSchedulerRegistrations m;
        m.setDirectory(string(d.path().c_str()));
        m.loadSchedulerRegistrations();
        ASSERT_TRUE(m.saveSchedulerRegistrations({reg("ext1", "s1", 7001)}));
    }
    std::string good = d.bytes();
    {
        std::ofstream f(d.file(), std::ios::binary | std::ios::trunc);
        f << good.substr(0, good.size() - 12);
    }
    RmSchedulerRegistrations m;
    m.setDirectory(string(d.path().c_str()));
    m.loadSchedulerRegistrations();
    EXPECT_FALSE(m.saveSchedulerRegistrations({reg("ext2", "s2", 7002)}));
    EXPECT_EQ(good.substr(0, good.size() - 12), d.bytes());
    {
        std::ofstream f(d.file(), std::ios::binary | std::ios::trunc);
        f << good;
    }
    EXPECT_FALSE(m.saveSchedulerRegistrations({reg("ext2", "s2", 7002)}));  // read again first
    ASSERT_EQ(1u, m.registrations().size());
    std::vector<SchedulerRegistration> next = m.registrations();
    next.push_back(reg("ext2", "s2", 7002));
    EXPECT_TRUE(m.saveSchedulerRegistrations(next));
}

// A queue disabled by 225 is so in memory only: a later save keeps the registration enabled
// in the file, so the process gets events again after a restart.
TEST(SchedulerRegistrations, ADisabledQueueIsNotSavedDisabled) {
    Dir d;
    RmSchedulerRegistrations m;
    m.setDirectory(string(d.path().c_str()));
    m.loadSchedulerRegistrations();
    ASSERT_TRUE(m.saveSchedulerRegistrations({reg("ext1", "s1", 7001)}));
    m.getSchedulerRegistration("ext1")->enabled = 0;
    std::vector<SchedulerRegistration> list = m.registrations();
    list.push_back(reg("ext2", "s2", 7002));
    ASSERT_TRUE(m.saveSchedulerRegistrations(list));
    RmSchedulerRegistrations again;
    again.setDirectory(string(d.path().c_str()));
    again.loadSchedulerRegistrations();
    ASSERT_EQ(2u, again.registrations().size());
    EXPECT_EQ(1, again.registrations()[0].enabled);
    EXPECT_EQ(1, again.registrations()[1].enabled);
}
