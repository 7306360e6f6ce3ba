// The job queue's record store: files, restart, job numbers, compression, and a burst of
// concurrent writers killed with SIGKILL that must keep every write it reported done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/BvError.h"
#include "daemon/JobQueue.h"
#include "tests/support/TempDir.h"

namespace {
using brevtest::TempDir;

bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

std::string readAll(const std::string& p) {
    std::string out;
    int fd = open(p.c_str(), O_RDONLY);
    if (fd < 0) return out;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}
}  // namespace

TEST(JobQueueRecords, FilesRestartNumbersAndCompression) {
    TempDir d;
    std::string q = d.path() + "/job_queue";
    {
        JobQueue jq(q.c_str(), O_RDWR | O_CREAT, 0660);
        EXPECT_TRUE(exists(q + ".dir"));
        EXPECT_TRUE(exists(q + ".pag"));
        EXPECT_EQ(jq.getCluster(), 1);
        EXPECT_EQ(jq.getCluster(), 2);
        for (int i = 0; i < 300; ++i)
            ASSERT_EQ(jq.storeRecord("R:" + std::to_string(i), std::string(200, 'a' + i % 26)), 0);
        ASSERT_EQ(jq.removeRecord("R:7"), 0);
    }
    JobQueue jq(q.c_str(), O_RDWR | O_CREAT, 0660);
    EXPECT_EQ(jq.getCluster(), 3);  // numbers survive a restart
    std::string v;
    ASSERT_EQ(jq.fetchRecord("R:8", v), 0);
    EXPECT_EQ(v, std::string(200, 'a' + 8));
    EXPECT_EQ(jq.fetchRecord("R:7", v), -1);
    EXPECT_EQ(jq.scan_all("R:").size(), 299u);

    // Emptying most of the file and compressing gives the space back, data intact.
    for (int i = 0; i < 290; ++i) jq.removeRecord("R:" + std::to_string(i), 0);
    int before = jq.fileSize();
    EXPECT_LT(jq.efficiency(), 50);
    int data = jq.dataSize();
    ASSERT_EQ(jq.compress(), 0);
    EXPECT_LT(jq.fileSize(), before);
    EXPECT_EQ(jq.dataSize(), data);
    ASSERT_EQ(jq.fetchRecord("R:295", v), 0);
    EXPECT_EQ(v, std::string(200, 'a' + 295 % 26));
    EXPECT_EQ(jq.getCluster(), 4);
    ASSERT_EQ(jq.storeRecord("after", "x"), 0);  // usable after the files were replaced
    EXPECT_FALSE(exists(q + ".compress.pag"));
}

// The files of a new queue get the mode asked for, not what the umask leaves of it; files
// that exist keep theirs, also through a compression.
TEST(JobQueueRecords, NewFilesGetTheirModeWhateverTheUmask) {
    TempDir d;
    std::string q = d.path() + "/job_queue";
    auto modeOf = [](const std::string& p) {
        struct stat st {};
        return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777u;
    };
    const std::string files[] = {q + ".dir", q + ".pag", d.path() + "/.job_queue.journal"};
    mode_t old = umask(022);
    {
        JobQueue jq(q.c_str(), O_RDWR | O_CREAT, 0660);
        for (const std::string& f : files) EXPECT_EQ(modeOf(f), 0660u) << f;
    }
    for (const std::string& f : files) chmod(f.c_str(), 0600);
    {
        JobQueue jq(q.c_str(), O_RDWR | O_CREAT, 0660);
        for (int i = 0; i < 50; ++i) jq.storeRecord("R:" + std::to_string(i), std::string(100, 'x'));
        for (int i = 0; i < 45; ++i) jq.removeRecord("R:" + std::to_string(i), 0);
        ASSERT_EQ(jq.compress(), 0);
    }
    umask(old);
    for (const std::string& f : files) EXPECT_EQ(modeOf(f), 0600u) << f;
}

TEST(JobQueueRecords, OpenFailureThrows) {
    TempDir d;
    std::string q = d.path() + "/missing/job_queue";
    try {
        JobQueue jq(q.c_str(), O_RDWR | O_CREAT, 0660);
        FAIL() << "opened a queue in a missing directory";
    } catch (BvError* e) {
        EXPECT_EQ(e->code(), 1);
        EXPECT_NE(e->explain().str().find(q), std::string::npos);
        delete e;
    }
}

TEST(JobQueueRecords, DamagedFilesAreRefusedWithTheirCause) {
    struct Case {
        const char* what;
        std::vector<std::string> removed;  // suffixes of the files taken away
        long cut;                          // .pag cut to that many bytes (-1: not cut)
        const char* over;                  // written over the start of .pag
        const char* why;
    } cases[] = {
        {"an emptied database", {}, 0, nullptr, "q.pag is empty beside"},
        {"a removed database", {".pag"}, -1, nullptr, "q.pag is missing beside"},
        {"only the journal left", {".pag", ".dir"}, -1, nullptr, "q.pag is missing beside"},
        {"a damaged header", {}, -1, "text where the header belongs", "Bad magic number"},
        {"a database cut short", {}, 1000, nullptr, "Malformed database file header"},
    };
    for (const Case& c : cases) {
        TempDir d;
        std::string q = d.path() + "/q";
        {
            JobQueue jq(q.c_str(), O_RDWR | O_CREAT, 0660);
            ASSERT_EQ(jq.storeRecord("k", "v"), 0);
        }
        // The journal of a queue still open when its daemon ended.
        int jfd = open((d.path() + "/.q.journal").c_str(), O_WRONLY | O_CREAT, 0660);
        close(jfd);
        for (const std::string& f : c.removed) ASSERT_EQ(unlink((q + f).c_str()), 0) << c.what;
        if (c.cut >= 0) {
            ASSERT_EQ(truncate((q + ".pag").c_str(), c.cut), 0);
        }
        if (c.over) {
            int fd = open((q + ".pag").c_str(), O_WRONLY);
            ASSERT_EQ(write(fd, c.over, strlen(c.over)), (ssize_t)strlen(c.over));
            close(fd);
        }
        std::string pagBefore = readAll(q + ".pag");
        errno = EEXIST;  // what an earlier call left
        try {
            JobQueue jq(q.c_str(), O_RDWR | O_CREAT, 0660);
            ADD_FAILURE() << c.what << ": opened";
        } catch (BvError* e) {
            std::string text = e->explain().str();
            EXPECT_NE(text.find(c.why), std::string::npos) << c.what << ": " << text;
            EXPECT_EQ(text.find("File exists"), std::string::npos) << c.what << ": " << text;
            delete e;
        }
        // Nothing was made anew over what is left.
        EXPECT_EQ(readAll(q + ".pag"), pagBefore) << c.what;
        EXPECT_EQ(exists(q + ".pag"), c.removed.empty()) << c.what;
    }
}

TEST(JobQueueRecords, KilledBurstKeepsEveryStoreReportedDone) {
    TempDir d;
    std::string q = d.path() + "/job_queue";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        JobQueue jq(q.c_str(), O_RDWR | O_CREAT, 0660);
        std::vector<std::thread> writers;
        for (int w = 0; w < 8; ++w)
            writers.emplace_back([&, w] {
                for (int i = 0;; ++i) {
                    std::string key = "W" + std::to_string(w) + ":" + std::to_string(i);
                    if (jq.storeRecord(key, key + std::string(100 + i % 500, 'x')) != 0) _exit(3);
                    std::string line = key + "\n";
                    if (write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
                }
            });
        for (auto& t : writers) t.join();
        _exit(0);
    }
    close(fds[1]);
    std::set<std::string> done;
    std::string buf;
    char chunk[4096];
    while (done.size() < 400) {
        ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            done.insert(buf.substr(0, nl));
            buf.erase(0, nl + 1);
        }
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own with " << status;
    ASSERT_GE(done.size(), 400u);

    JobQueue jq(q.c_str(), O_RDWR | O_CREAT, 0660);
    for (const std::string& key : done) {
        std::string v;
        ASSERT_EQ(jq.fetchRecord(key, v), 0) << key << " was reported done and is lost";
        EXPECT_EQ(v.compare(0, key.size(), key), 0) << key;
    }
}

TEST(JobQueueRecords, ConcurrentWritersShareSyncs) {
    TempDir d;
    std::string q = d.path() + "/job_queue";
    JobQueue jq(q.c_str(), O_RDWR | O_CREAT, 0660);
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < 8; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 50; ++i)
                if (jq.storeRecord("W" + std::to_string(w) + ":" + std::to_string(i), "v") != 0) ++failures;
        });
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(jq.scan_all("W").size(), 400u);
    EXPECT_GE(jq.syncCount(), 1u);
    EXPECT_LE(jq.syncCount(), 400u);
}

// Files written with a removal travel in the journal: when the process dies before the
// queue is checkpointed and the files' own blocks never reached the disk (here: the files
// are cut short or gone, as a machine crash can leave them), opening the queue writes them
// again with their bytes and mode. Files of a queue closed cleanly are left as they are.
TEST(JobQueueRecords, FilesWrittenWithARemovalComeBackFromTheJournalAfterACrash) {
    TempDir d;
    std::string q = d.path() + "/job_queue";
    std::string exe = d.path() + "/job000001.ickpt.0", jcf = d.path() + "/job000001.jcf";
    const std::string exeBytes = "#!/bin/sh\necho one\n", jcfBytes = std::string(70000, 'j');
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        JobQueue jq(q.c_str(), O_RDWR | O_CREAT, 0660);
        if (jq.storeRecord("A:1", "mark", 0) != 0) _exit(2);
        std::vector<JobQueue::WrittenFile> files;
        for (auto& [path, bytes] : {std::pair{exe, exeBytes}, std::pair{jcf, jcfBytes}}) {
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0700);
            if (fd < 0 || write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) _exit(3);
            files.push_back({fd, path});
        }
        if (jq.removeRecord("A:1", files) != 0) _exit(4);
        kill(getpid(), SIGKILL);  // no checkpoint, no close
        _exit(5);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended with " << status;
    ASSERT_EQ(truncate(exe.c_str(), 3), 0);
    ASSERT_EQ(unlink(jcf.c_str()), 0);
    {
        JobQueue jq(q.c_str(), O_RDWR | O_CREAT, 0660);
        std::string v;
        EXPECT_NE(jq.fetchRecord("A:1", v), 0);
        EXPECT_EQ(readAll(exe), exeBytes);
        EXPECT_EQ(readAll(jcf), jcfBytes);
        struct stat st;
        ASSERT_EQ(stat(jcf.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_FALSE(exists(jcf + ".tmp"));
    }
    // The journal was emptied once the files were on disk: a file removed now stays removed.
    ASSERT_EQ(unlink(exe.c_str()), 0);
    JobQueue jq(q.c_str(), O_RDWR | O_CREAT, 0660);
    EXPECT_FALSE(exists(exe));
}

// A power cut can leave a journal record whose length is whole but whose bytes are not the
// ones written (here one byte of the second record's data is changed; the database files lose
// what was not synced, as the disk would). Opening the queue applies the records before the
// damaged one and refuses it.
TEST(JobQueueRecords, ADamagedJournalRecordIsRefusedAndTheRecordsBeforeItKept) {
    TempDir d;
    std::string q = d.path() + "/job_queue";
    std::string journal = d.path() + "/.job_queue.journal";
    { JobQueue jq(q.c_str(), O_RDWR | O_CREAT, 0660); }
    // The database files as synced by the clean close.
    std::map<std::string, std::string> synced;
    for (const char* ext : {".pag", ".dir"}) synced[q + ext] = readAll(q + ext);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        JobQueue jq(q.c_str(), O_RDWR | O_CREAT, 0660);
        for (const char* key : {"A:1", "A:2", "A:3"})
            if (jq.storeRecord(key, std::string("value of ") + key) != 0) _exit(2);
        kill(getpid(), SIGKILL);
        _exit(5);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended with " << status;
    for (auto& [path, bytes] : synced) {
        int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        close(fd);
    }
    // Records: length (4 bytes, little-endian), check word (4), payload; the payload ends with
    // the data.
    std::string j = readAll(journal);
    auto len = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(j[at + i])) << (8 * i);
        return static_cast<size_t>(v);
    };
    ASSERT_GE(j.size(), 8u);
    size_t second = 8 + len(0);
    ASSERT_LE(second + 8, j.size());
    size_t last = second + 8 + len(second) - 1;
    ASSERT_LT(last, j.size());
    ASSERT_EQ(j[last], '2');
    int fd = open(journal.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "7", 1, static_cast<off_t>(last)), 1);
    close(fd);

    JobQueue jq(q.c_str(), O_RDWR | O_CREAT, 0660);
    std::string v;
    ASSERT_EQ(jq.fetchRecord("A:1", v), 0) << "the intact record before the damaged one is lost";
    EXPECT_EQ(v, "value of A:1");
    EXPECT_NE(jq.fetchRecord("A:2", v), 0) << "the damaged record was applied: " << v;
}

// The journal keeps its blocks through a checkpoint and new records are written over the old
// ones: after a kill, only what was written since is applied again, never an older record
// left behind the newer ones (records here are all of one size, so an old one would start
// exactly where the new ones end).
TEST(JobQueueRecords, RecordsOfAReusedJournalNeverBringBackOlderValues) {
    TempDir d;
    std::string q = d.path() + "/job_queue";
    auto value = [](char v) { return std::string(8000, v); };
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        JobQueue jq(q.c_str(), O_RDWR | O_CREAT, 0660);
        // Past the journal's limit, so that it is checkpointed and written from its start again.
        for (int i = 0; i < 700; ++i)
            if (jq.storeRecord("K:" + std::to_string(100 + i % 50), value('a'), 0) != 0) _exit(2);
        for (int i = 0; i < 50; ++i)
            if (jq.storeRecord("K:" + std::to_string(100 + i), value('b'), i == 49) != 0) _exit(3);
        kill(getpid(), SIGKILL);
        _exit(5);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended with " << status;
    JobQueue jq(q.c_str(), O_RDWR | O_CREAT, 0660);
    for (int i = 0; i < 50; ++i) {
        std::string v, key = "K:" + std::to_string(100 + i);
        ASSERT_EQ(jq.fetchRecord(key, v), 0) << key;
        EXPECT_EQ(v, value('b')) << key << " holds an older value";
    }
}

// A prefix scan gives the same keys, in order, whether the prefix is looked up among the
// records that are neither jobs nor steps or found by a pass over the database: after
// writes and removals, after a restart, and after a compression.
TEST(JobQueueRecords, PrefixScansFindTheSameKeysAfterWritesRestartAndCompression) {
    TempDir d;
    std::string q = d.path() + "/job_queue";
    auto keysOf = [](JobQueue& jq, const std::string& prefix) {
        std::vector<std::string> keys;
        for (auto& [k, v] : jq.scan_all(prefix)) keys.push_back(k);
        return keys;
    };
    using Keys = std::vector<std::string>;
    const std::vector<std::pair<std::string, Keys>> cases = {
        {"A:", {"A:1", "A:10"}},
        {"A", {"A:1", "A:10", "AB:3"}},
        {"J:", {"J:5", "J:50"}},
        {"J", {"J:5", "J:50", "Jx"}},
        {"S:5:", {"S:5:h.5.0"}},
        {"Z", {}},
        {"", {"A:1", "A:10", "AB:3", "J:5", "J:50", "Jx", "S:5:h.5.0"}},
    };
    auto check = [&](JobQueue& jq, const char* when) {
        for (auto& [prefix, want] : cases) EXPECT_EQ(keysOf(jq, prefix), want) << "prefix \"" << prefix << "\" " << when;
    };
    {
        JobQueue jq(q.c_str(), O_RDWR | O_CREAT, 0660);
        for (const char* k : {"A:1", "A:2", "A:10", "AB:3", "J:5", "J:50", "Jx", "S:5:h.5.0", "S:6:h.6.0"})
            ASSERT_EQ(jq.storeRecord(k, std::string(8, 'v')), 0);
        ASSERT_EQ(jq.removeRecord("A:2"), 0);
        ASSERT_EQ(jq.removeRecord("S:6:h.6.0"), 0);
        check(jq, "after the writes");
    }
    JobQueue jq(q.c_str(), O_RDWR | O_CREAT, 0660);
    check(jq, "after a restart");
    ASSERT_EQ(jq.compress(), 0);
    check(jq, "after a compression");
}
