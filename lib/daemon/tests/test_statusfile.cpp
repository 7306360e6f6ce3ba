// Status files: typed records by code, the last record wins, a cut record leaves the
// earlier value, names carry the step, and names from outside cannot leave the directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>
#include <string>

#include "daemon/StatusFile.h"
#include "tests/support/TempDir.h"

namespace {
using brevtest::TempDir;
}  // namespace

TEST(StatusFile, RecordsByCodeWithTheirTypes) {
    TempDir d;
    StatusFile sf(d.path().c_str(), string("node1.example.com.42.3"));
    ASSERT_TRUE(sf.valid());
    EXPECT_EQ(sf.fileExists(), 0);
    EXPECT_EQ(sf.create(), StatusFile::OK);
    EXPECT_EQ(sf.create(), StatusFile::EXISTS);
    EXPECT_EQ(sf.fileExists(), 1);
    EXPECT_EQ(sf.scheddHost(), "node1.example.com");
    EXPECT_EQ(sf.jobNumber(), 42);
    EXPECT_EQ(sf.stepNumber(), 3);

    int pid = 1234, pid2 = 5678, out = -1;
    long long limit = -1LL << 40, limitOut = 0;
    string host("node7"), hostOut;
    char usage[128], usageOut[128];
    for (int i = 0; i < 128; ++i) usage[i] = static_cast<char>(i);
    std::string tables("\0\1\2tables", 9), tablesOut;
    ASSERT_EQ(sf.save(StatusFile::STARTER_PID, &pid), 0);
    ASSERT_EQ(sf.save(StatusFile::TASK_CPU_HARD_LIMIT, &limit), 0);
    ASSERT_EQ(sf.save(StatusFile::SCHEDD_HOST, &host), 0);
    ASSERT_EQ(sf.save(StatusFile::USAGE_A, usage), 0);
    ASSERT_EQ(sf.save(StatusFile::NETWORK_TABLES, &tables), 0);
    ASSERT_EQ(sf.save(StatusFile::STARTER_PID, &pid2), 0);

    StatusFile again((d.path() + "/job_status.node1.example.com.42.3").c_str());
    ASSERT_EQ(again.restore(StatusFile::STARTER_PID, &out), 0);
    EXPECT_EQ(out, 5678);  // the last record of a code wins
    ASSERT_EQ(again.restore(StatusFile::TASK_CPU_HARD_LIMIT, &limitOut), 0);
    EXPECT_EQ(limitOut, limit);
    ASSERT_EQ(again.restore(StatusFile::SCHEDD_HOST, &hostOut), 0);
    EXPECT_EQ(hostOut, "node7");
    ASSERT_EQ(again.restore(StatusFile::USAGE_A, usageOut), 0);
    EXPECT_EQ(std::memcmp(usage, usageOut, 128), 0);
    ASSERT_EQ(again.restore(StatusFile::NETWORK_TABLES, &tablesOut), 0);
    EXPECT_EQ(tablesOut, tables);
    int untouched = 77;
    EXPECT_EQ(again.restore(StatusFile::DISPATCH_TIME, &untouched), StatusFile::ABSENT);
    EXPECT_EQ(untouched, 77);

    // A record cut short by a killed writer: the value before it stays readable.
    int fd = open(sf.fileName().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const char partial[] = {6, 0, 0, 0, 4, 0, 0, 0, 9};
    ASSERT_EQ(write(fd, partial, sizeof partial), static_cast<ssize_t>(sizeof partial));
    close(fd);
    ASSERT_EQ(again.restore(StatusFile::STARTER_PID, &out), 0);
    EXPECT_EQ(out, 5678);

    // A list kept under one string code, saved after the cut record above and read back
    // whole; clear starts it afresh.
    for (const char* v : {"A=1", "B=2", "C=3"}) {
        string sv(v);
        ASSERT_EQ(again.save(103, &sv), 0);
    }
    std::vector<string> all;
    ASSERT_EQ(again.restoreAll(103, all), 0);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], "A=1");
    EXPECT_EQ(all[2], "C=3");
    ASSERT_EQ(again.clear(103), 0);
    EXPECT_EQ(again.restoreAll(103, all), StatusFile::ABSENT);
    EXPECT_EQ(again.restore(103, &hostOut), StatusFile::ABSENT);
    string d4("D=4");
    ASSERT_EQ(again.save(103, &d4), 0);
    ASSERT_EQ(again.restoreAll(103, all), 0);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], "D=4");
    // Several saved with one write are the records of as many saves, after those before.
    ASSERT_EQ(again.saveAll(103, {string("E=5"), string(""), string("G=7")}), 0);
    ASSERT_EQ(again.restoreAll(103, all), 0);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1], "E=5");
    EXPECT_EQ(all[2], "");
    EXPECT_EQ(all[3], "G=7");
    ASSERT_EQ(again.restore(103, &hostOut), 0);
    EXPECT_EQ(hostOut, "G=7");
    EXPECT_EQ(again.saveAll(StatusFile::STARTER_PID, {string("1")}), StatusFile::IO_ERROR);

    EXPECT_EQ(again.remove(), 0);
    EXPECT_EQ(again.fileExists(), 0);
    EXPECT_EQ(again.restore(StatusFile::STARTER_PID, &out), StatusFile::IO_ERROR);
}

TEST(StatusFile, NamesFromOutsideStayInTheirDirectory) {
    TempDir d;
    struct Case {
        const char* name;
        bool valid;
    } names[] = {
        {"job_status.h.1.0", true},
        {"/abs/dir/job_status.h.1.0", true},
        {"job_status.h/../../etc/passwd", false},
        {"rel/dir/job_status.h.1.0", false},
        {"/abs/dir/passwd", false},
        {"/abs/../job_status.h.1.0", false},
        {"", false},
    };
    for (const Case& c : names) EXPECT_EQ(StatusFile(c.name).valid(), c.valid) << c.name;
    for (const char* id : {"a/b.1.0", "..", ""}) {
        StatusFile bad(d.path().c_str(), string(id));
        EXPECT_FALSE(bad.valid()) << id;
        int v = 1;
        EXPECT_EQ(bad.save(StatusFile::STARTER_PID, &v), StatusFile::IO_ERROR);
        EXPECT_EQ(bad.create(), StatusFile::IO_ERROR);
    }
    EXPECT_EQ(StatusFile("job_status.hostonly").jobNumber(), -1);
    EXPECT_EQ(StatusFile::kindOf(107), StatusFile::STRING);
    EXPECT_EQ(StatusFile::kindOf(110), StatusFile::BYTES);
    EXPECT_EQ(StatusFile::kindOf(18), StatusFile::INT32);
}

// A status file is believed only when this process's user (or root) made it and no one else
// may write it: the execute directory may be one every user writes in.
TEST(StatusFile, AFileAnotherUserMadeOrOthersMayWriteIsNeitherReadNorWritten) {
    TempDir d;
    struct Case {
        const char* what;
        mode_t mode;
        bool otherOwner;  // owned by another user (only root can make one)
        bool trusted;
    } cases[] = {
        {"the daemon's own", 0644, false, true},
        {"writable by its group", 0664, false, false},
        {"writable by every user", 0666, false, false},
        {"another user's", 0644, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.otherOwner && ::geteuid() != 0) continue;
        const std::string id = std::string("node1.") + std::to_string(&c - cases) + ".0";
        {
            StatusFile made(d.path().c_str(), string(id.c_str()));
            int pid = 11;
            ASSERT_EQ(made.create(), StatusFile::OK);
            ASSERT_EQ(made.save(StatusFile::STARTER_PID, &pid), 0);
        }
        const std::string path = d.path() + "/job_status." + id;
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        StatusFile f(d.path().c_str(), string(id.c_str()));
        int out = -1, pid = 12;
        EXPECT_EQ(f.fileTrusted(), c.trusted ? 1 : -1);
        EXPECT_EQ(f.restore(StatusFile::STARTER_PID, &out), c.trusted ? StatusFile::OK : StatusFile::IO_ERROR);
        EXPECT_EQ(f.save(StatusFile::STARTER_PID, &pid), c.trusted ? StatusFile::OK : StatusFile::IO_ERROR);
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(StatusFile::trusted(st), c.trusted);
    }
    StatusFile none(d.path().c_str(), string("node1.99.0"));
    EXPECT_EQ(none.fileTrusted(), 0);
}

// One object keeps its file open for the step's life: what another writer appends is read
// through it, a file removed and made again takes the records that follow, and a descriptor
// closed behind the object's back (and reused for another file) never receives them.
TEST(StatusFile, KeptFileFollowsTheFileAtItsPath) {
    TempDir d;
    StatusFile daemon(d.path().c_str(), string("node1.7.0"));
    StatusFile starter(d.path().c_str(), string("node1.7.0"));
    ASSERT_EQ(daemon.create(), StatusFile::OK);
    int pid = 11, state = 3, out = -1;
    ASSERT_EQ(daemon.save(StatusFile::STARTER_PID, &pid), 0);
    ASSERT_EQ(starter.save(StatusFile::HIER_STATUS, &state), 0);
    EXPECT_EQ(daemon.restore(StatusFile::HIER_STATUS, &out), 0);
    EXPECT_EQ(out, 3);
    EXPECT_EQ(starter.restore(StatusFile::STARTER_PID, &out), 0);
    EXPECT_EQ(out, 11);

    // Removed by the other side and made again: the next record lands in the new file.
    ASSERT_EQ(starter.remove(), 0);
    ASSERT_EQ(starter.create(), StatusFile::OK);
    pid = 12;
    ASSERT_EQ(daemon.save(StatusFile::STARTER_PID, &pid), 0);
    EXPECT_EQ(starter.restore(StatusFile::STARTER_PID, &out), 0);
    EXPECT_EQ(out, 12);

    // The kept descriptors closed behind the objects' backs (as a child closes what it
    // inherited before it runs a program), then their numbers reused for another file.
    std::string path = daemon.fileName().str();
    std::vector<int> closed, taken;
    for (int fd = 3; fd < 1024; ++fd) {
        char link[4096];
        ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, (size_t)n) == path) {
            ::close(fd);
            closed.push_back(fd);
        }
    }
    ASSERT_FALSE(closed.empty());
    std::string other = d.path() + "/other";
    while (taken.empty() || taken.back() < closed.back()) {
        int fd = ::open(other.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        taken.push_back(fd);
    }
    pid = 13;
    ASSERT_EQ(daemon.save(StatusFile::STARTER_PID, &pid), 0);
    struct stat st;
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "a record went into another file";
    for (int fd : taken) ::close(fd);
    StatusFile fresh(d.path().c_str(), string("node1.7.0"));
    EXPECT_EQ(fresh.restore(StatusFile::STARTER_PID, &out), 0);
    EXPECT_EQ(out, 13);
}

// Records held by one thread reach the file with one write at release, byte for byte those
// of the same saves made one by one; another thread's save meanwhile goes to the file at once,
// and a second hold is refused while the first lasts.
TEST(StatusFile, HeldRecordsAreWrittenAtOnceAsTheSavesWouldHaveWrittenThem) {
    TempDir d;
    auto fileText = [](const StatusFile& f) {
        std::string text;
        int fd = ::open(f.fileName().c_str(), O_RDONLY);
        char buf[4096];
        ssize_t n;
        while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        if (fd >= 0) ::close(fd);
        return text;
    };
    StatusFile plain(d.path().c_str(), string("h.1.0")), held(d.path().c_str(), string("h.2.0"));
    ASSERT_EQ(plain.create(), StatusFile::OK);
    ASSERT_EQ(held.create(), StatusFile::OK);
    int pid = 4321;
    long long when = 1700000000123LL;
    string host("node7");
    auto saves = [&](StatusFile& f) {
        EXPECT_EQ(f.save(StatusFile::STARTER_PID, &pid), StatusFile::OK);
        EXPECT_EQ(f.save(StatusFile::SCHEDD_HOST, &host), StatusFile::OK);
        EXPECT_EQ(f.save(StatusFile::DISPATCH_TIME, &when), StatusFile::OK);
    };
    saves(plain);
    ASSERT_TRUE(held.hold());
    saves(held);
    EXPECT_FALSE(held.hold());
    EXPECT_EQ(fileText(held), "");
    int other = 99;
    std::thread([&] { EXPECT_EQ(held.save(StatusFile::INITIATOR_COUNT, &other), StatusFile::OK); }).join();
    std::string before = fileText(held);
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(held.release(), StatusFile::OK);
    EXPECT_EQ(fileText(held), before + fileText(plain));
    int pidOut = 0, otherOut = 0;
    string hostOut;
    EXPECT_EQ(held.restore(StatusFile::STARTER_PID, &pidOut), StatusFile::OK);
    EXPECT_EQ(held.restore(StatusFile::SCHEDD_HOST, &hostOut), StatusFile::OK);
    EXPECT_EQ(held.restore(StatusFile::INITIATOR_COUNT, &otherOut), StatusFile::OK);
    EXPECT_EQ(pidOut, 4321);
    EXPECT_EQ(hostOut, "node7");
    EXPECT_EQ(otherOut, 99);
    // After the release each save writes again.
    EXPECT_EQ(held.save(StatusFile::STARTER_PID, &other), StatusFile::OK);
    EXPECT_EQ(held.restore(StatusFile::STARTER_PID, &pidOut), StatusFile::OK);
    EXPECT_EQ(pidOut, 99);
    EXPECT_EQ(held.release(), StatusFile::OK);
}
