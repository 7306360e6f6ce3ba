// The job-key store on its own: the bytes of the "keys" file, the choice of ranges and what
// happens when the file cannot be written or read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "resmgr/JobKeySetManager.h"
#include "tests/support/TempDir.h"

namespace {

using brevtest::TempDir;

std::string readAll(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void writeAll(const std::string& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
}

// The file written by hand: XDR words, strings padded to four bytes, one record.
struct Xdr {
    std::string b;
    void i(unsigned v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back((char)((v >> s) & 0xff));
    }
    void str(const std::string& s) {
        i((unsigned)s.size());
        b += s;
        while (b.size() % 4) b.push_back('\0');
    }
    void set(const std::string& name, unsigned start) {
        i(29);
        i(0);
        i(205);
        str(name);
        i(start);
    }
    std::string record() {
        Xdr r;
        r.i(0x80000000u | (unsigned)b.size());
        return r.b + b;
    }
};

std::string keysFile(const std::vector<std::pair<std::string, unsigned>>& sets, unsigned version = 203) {
    Xdr x;
    x.i(version);
    x.i(0);
    x.i(0);
    x.i(1);
    for (auto& [n, s] : sets) x.set(n, s);
    x.i(55);
    x.str(".end of context list.");
    return x.record();
}

}  // namespace

TEST(JobKeys, MissingFileIsCreatedEmptyWithMode0660AndRangesGoLowestFree) {
    TempDir d;
    JobKeySetManager m;
    m.setDirectory(string(d.path().c_str()));
    m.loadJobKeySets();
    std::string file = d.path() + "/keys";
    struct stat st {};
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0660u, st.st_mode & 0777);
    EXPECT_EQ(keysFile({}), readAll(file));

    EXPECT_EQ(0x10000, m.getJobKeySet(string("s1")));
    EXPECT_EQ(0x20000, m.getJobKeySet(string("s2")));
    EXPECT_EQ(0x10000, m.getJobKeySet(string("s1")));
    EXPECT_EQ(keysFile({{"s1", 0x10000}, {"s2", 0x20000}}), readAll(file));
}

TEST(JobKeys, FileIsReadAsWrittenWhateverItsVersion) {
    TempDir d;
    std::string file = d.path() + "/keys";
    // A hole at 0x20000, a name given twice (the first counts) and an old version word.
    writeAll(file, keysFile({{"a", 0x10000}, {"c", 0x30000}, {"a", 0x50000}}, 7));
    JobKeySetManager m;
    m.setDirectory(string(d.path().c_str()));
    m.loadJobKeySets();
    ASSERT_EQ(3u, m.sets().size());
    EXPECT_EQ(0x10000, m.getJobKeySet(string("a")));
    EXPECT_EQ(0x20000, m.getJobKeySet(string("b")));
    EXPECT_EQ(0x40000, m.getJobKeySet(string("d")));
    EXPECT_EQ(keysFile({{"a", 0x10000}, {"c", 0x30000}, {"a", 0x50000}, {"b", 0x20000}, {"d", 0x40000}}),
              readAll(file));
}

TEST(JobKeys, AFileThatGoesMissingIsWrittenAgainWithEveryRangeHandedOut) {
    TempDir d;
    std::string file = d.path() + "/keys";
    JobKeySetManager m;
    m.setDirectory(string(d.path().c_str()));
    m.loadJobKeySets();
    EXPECT_EQ(0x10000, m.getJobKeySet(string("s1")));
    unlink(file.c_str());
    EXPECT_EQ(0x20000, m.getJobKeySet(string("s2")));
    // A daemon started on this file must not give s1's range to anyone else.
    JobKeySetManager again;
    again.setDirectory(string(d.path().c_str()));
    again.loadJobKeySets();
    EXPECT_EQ(0x10000, again.getJobKeySet(string("s1")));
    EXPECT_EQ(0x30000, again.getJobKeySet(string("s3")));
}

// Two resource managers on one spool (an alternate took the role while the other was cut
// off from it, both running on): each takes in the ranges the other saved before it chooses
// one, so no two scheduler daemons share a range and the file keeps every range.
TEST(JobKeys, TwoManagersOnOneSpoolNeverGiveOneRangeTwice) {
    TempDir d;
    std::string file = d.path() + "/keys";
    JobKeySetManager a, b;
    for (JobKeySetManager* m : {&a, &b}) {
        m->setDirectory(string(d.path().c_str()));
        m->loadJobKeySets();
    }
    EXPECT_EQ(0x10000, a.getJobKeySet(string("s1")));
    EXPECT_EQ(0x20000, b.getJobKeySet(string("s2")));
    // A scheduler daemon that asks the other one gets the range it was given.
    EXPECT_EQ(0x10000, b.getJobKeySet(string("s1")));
    EXPECT_EQ(0x20000, a.getJobKeySet(string("s2")));
    EXPECT_EQ(0x30000, a.getJobKeySet(string("s3")));
    EXPECT_EQ(0x40000, b.getJobKeySet(string("s4")));
    EXPECT_EQ(keysFile({{"s1", 0x10000}, {"s2", 0x20000}, {"s3", 0x30000}, {"s4", 0x40000}}), readAll(file));
}

TEST(JobKeys, ARangeThatCannotBeSavedIsNotHandedOut) {
    TempDir d;
    std::string file = d.path() + "/keys";
    JobKeySetManager m;
    m.setDirectory(string(d.path().c_str()));
    m.loadJobKeySets();
    std::string before = readAll(file);

    // Room for the empty list only: the write of the new range fails.
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    sighandler_t prev = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = before.size();
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    int got = m.getJobKeySet(string("s1"));
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, prev);

    EXPECT_EQ(-1, got);
    EXPECT_TRUE(m.sets().empty());
    // Once the file can be written the range is given and saved.
    EXPECT_EQ(0x10000, m.getJobKeySet(string("s1")));
    EXPECT_EQ(keysFile({{"s1", 0x10000}}), readAll(file));
}

TEST(JobKeys, AnUnreadableFileGetsNoNewRangesUntilRepaired) {
    TempDir d;
    std::string file = d.path() + "/keys";
    std::string good = keysFile({{"s1", 0x10000}});
    writeAll(file, good.substr(0, good.size() - 8));  // cut inside the end marker
    JobKeySetManager m;
    m.setDirectory(string(d.path().c_str()));
    m.loadJobKeySets();
    EXPECT_EQ(0x10000, m.getJobKeySet(string("s1")));  // read before the fault
    EXPECT_EQ(-1, m.getJobKeySet(string("s2")));
    EXPECT_EQ(good.substr(0, good.size() - 8), readAll(file));  // left as it was
    writeAll(file, good);
    EXPECT_EQ(0x20000, m.getJobKeySet(string("s2")));
}

TEST(JobKeys, EveryRangeTakenGivesNone) {
    std::vector<JobKeySet> all;
    for (long long s = 0x10000; s <= 0x7fff0000LL; s += 0x10000) {
        JobKeySet k;
        k._name = string::format("m%lld", s);
        k._job_key_range_start = (int)s;
        all.push_back(k);
    }
    EXPECT_EQ(32767u, all.size());
    TempDir d;
    std::vector<char> bytes = JobKeySetManager::encodeFile(all);
    writeAll(d.path() + "/keys", std::string(bytes.begin(), bytes.end()));
    JobKeySetManager m;
    m.setDirectory(string(d.path().c_str()));
    m.loadJobKeySets();
    EXPECT_EQ(32767u, m.sets().size());
    EXPECT_EQ(-1, m.getJobKeySet(string("new")));
    EXPECT_EQ(0x7fff0000, m.getJobKeySet(string("m2147418112")));
}
