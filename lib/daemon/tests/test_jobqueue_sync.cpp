// The job queue's acknowledgements and the disk: a write reported done was synced first. A
// killed process keeps what it wrote in the page cache, so only the syncs themselves show it:
// this program puts its own pwrite and fdatasync before the C library's and notes, for every
// file, which writes each sync covered.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/JobQueue.h"
#include "tests/support/TempDir.h"

namespace {

struct FileWrites {
    unsigned long long written = 0;  // writes finished so far
    unsigned long long synced = 0;   // writes finished before the last successful sync began
    unsigned long long syncs = 0;
};

std::mutex g_lock;
std::map<int, FileWrites> g_files;

// A sync of this descriptor waits at the gate until it opens; the first one fails with EIO
// when `failFirst`.
struct SyncGate {
    std::mutex m;
    std::condition_variable cv;
    int fd = -1;
    bool open = true, failFirst = false;
    int held = 0;  // syncs that reached the gate
};
SyncGate g_gate;
// The last write of this thread to each file.
thread_local std::map<int, unsigned long long> t_lastWrite;

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::string fdPath(int fd) {
    char buf[PATH_MAX];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The descriptor the queue of `dir` has its journal open on.
int journalFd(const std::string& dir) {
    for (int fd = 0; fd < 1024; ++fd)
        if (fdPath(fd) == dir + "/.job_queue.journal") return fd;
    return -1;
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
    static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    ssize_t rc = real(fd, buf, n, at);
    if (rc > 0) {
        std::lock_guard<std::mutex> g(g_lock);
        t_lastWrite[fd] = ++g_files[fd].written;
    }
    return rc;
}

extern "C" int fdatasync(int fd) {
    static auto real = next<int (*)(int)>("fdatasync");
    {
        std::unique_lock<std::mutex> g(g_gate.m);
        if (fd == g_gate.fd) {
            ++g_gate.held;
            g_gate.cv.notify_all();
            g_gate.cv.wait(g, [] { return g_gate.open; });
            if (g_gate.failFirst) {
                g_gate.failFirst = false;
                errno = EIO;
                return -1;
            }
        }
    }
    unsigned long long before;
    {
        std::lock_guard<std::mutex> g(g_lock);
        before = g_files[fd].written;
    }
    int rc = real(fd);
    if (rc == 0) {
        std::lock_guard<std::mutex> g(g_lock);
        FileWrites& f = g_files[fd];
        f.synced = std::max(f.synced, before);
        ++f.syncs;
    }
    return rc;
}

namespace {

// True when every journal write of this thread was covered by a sync that ended already.
bool mineSynced(int fd) {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = t_lastWrite.find(fd);
    return it == t_lastWrite.end() || g_files[fd].synced >= it->second;
}

unsigned long long syncsOf(int fd) {
    std::lock_guard<std::mutex> g(g_lock);
    return g_files[fd].syncs;
}

}  // namespace

// One writer: each store reported done waited for a sync of the journal of its own.
// Eight writers at once: syncs are shared, but none is told "done" before a sync that began
// after its write.
TEST(JobQueueSync, EveryStoreReportedDoneWasSyncedFirst) {
    brevtest::TempDir d;
    std::string q = d.path() + "/job_queue";
    JobQueue jq(q.c_str(), O_RDWR | O_CREAT, 0660);
    int fd = journalFd(d.path());
    ASSERT_GE(fd, 0) << "the queue's journal is not open";

    for (int i = 0; i < 20; ++i) {
        unsigned long long before = syncsOf(fd);
        ASSERT_EQ(jq.storeRecord("A:" + std::to_string(i), std::string(100, 'a')), 0);
        EXPECT_TRUE(mineSynced(fd)) << "store " << i << " was reported done before its write was synced";
        EXPECT_GE(syncsOf(fd), before + 1) << "store " << i << " waited for no sync of the journal";
    }

    std::atomic<int> early{0}, failed{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 50; ++i) {
                if (jq.storeRecord("W" + std::to_string(w) + ":" + std::to_string(i), "v") != 0) ++failed;
                else if (!mineSynced(fd)) ++early;
            }
        });
    for (auto& t : writers) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(early.load(), 0) << "stores reported done before their writes were synced";
}

// Writers that queue behind a sync in flight share the next sync: while the first writer's
// sync is held, seven more writers queue; once it ends, one sync takes all seven. When the
// sync in flight fails, its writer is told so, and the seven are still synced (none waits
// for ever, none is told "done" early).
TEST(JobQueueSync, WritersQueuedBehindASyncShareTheNextOne) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the sync in flight fails" : "the sync in flight succeeds");
        brevtest::TempDir d;
        std::string q = d.path() + "/job_queue";
        JobQueue jq(q.c_str(), O_RDWR | O_CREAT, 0660);
        int fd = journalFd(d.path());
        ASSERT_GE(fd, 0);
        {
            std::lock_guard<std::mutex> g(g_gate.m);
            g_gate.fd = fd;
            g_gate.open = false;
            g_gate.failFirst = fails;
            g_gate.held = 0;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::atomic<int> firstRc{1};
        std::thread first([&] { firstRc = jq.storeRecord("first", "v"); });
        {
            std::unique_lock<std::mutex> g(g_gate.m);
            ASSERT_TRUE(g_gate.cv.wait_until(g, deadline, [] { return g_gate.held == 1; }));
        }
        uint64_t syncs0 = jq.syncCount();
        std::atomic<int> early{0}, failed{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < 7; ++w)
            writers.emplace_back([&, w] {
                if (jq.storeRecord("W" + std::to_string(w), "v") != 0) ++failed;
                else if (!mineSynced(fd)) ++early;
            });
        // Every writer has entered its wait for the disk (the first one's sync is still held).
        while (jq.syncWaiters() < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_EQ(jq.syncWaiters(), 8u);
        {
            std::lock_guard<std::mutex> g(g_gate.m);
            g_gate.open = true;
        }
        g_gate.cv.notify_all();
        first.join();
        for (auto& t : writers) t.join();
        {
            std::lock_guard<std::mutex> g(g_gate.m);
            g_gate.fd = -1;
        }
        EXPECT_EQ(firstRc.load(), fails ? -1 : 0);
        EXPECT_EQ(failed.load(), 0);
        EXPECT_EQ(early.load(), 0);
        EXPECT_EQ(jq.syncCount() - syncs0, 2u) << "the seven queued writers did not share one sync";
        EXPECT_EQ(jq.scan_all("W").size(), 7u);
    }
}

// A submission announces its commit while its files come: a writer that leads a sync
// meanwhile waits for the announced write, and one sync takes both (without the wait the
// leader syncs alone and the announced writer needs a second). An announcement that ends
// without its write (given up, or a commit that fails before its write) holds no later sync
// up: the leader's wait is set longer than the test may take, so a leak shows as a store
// that does not come back.
TEST(JobQueueSync, AnnouncedCommitSharesTheLeadersSync) {
    brevtest::TempDir d;
    std::string q = d.path() + "/job_queue";
    JobQueue jq(q.c_str(), O_RDWR | O_CREAT, 0660);
    jq.setLeaderWait(std::chrono::hours(1));
    int fd = journalFd(d.path());
    ASSERT_GE(fd, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    {
        std::lock_guard<std::mutex> g(g_gate.m);
        g_gate.fd = fd;
        g_gate.open = false;
        g_gate.failFirst = false;
        g_gate.held = 0;
    }
    uint64_t syncs0 = jq.syncCount(), waiters0 = jq.syncWaiters();
    jq.expectWrite();
    std::atomic<int> leaderRc{1};
    std::thread leader([&] { leaderRc = jq.storeRecord("job", "v"); });
    while (jq.syncWaiters() == waiters0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(jq.syncWaiters(), waiters0 + 1);
    std::atomic<int> commitRc{1};
    std::thread commit([&] { commitRc = jq.removeRecord("mark", std::vector<JobQueue::WrittenFile>{}, true); });
    {
        std::unique_lock<std::mutex> g(g_gate.m);
        ASSERT_TRUE(g_gate.cv.wait_until(g, deadline, [] { return g_gate.held >= 1; }));
        g_gate.open = true;
    }
    g_gate.cv.notify_all();
    leader.join();
    commit.join();
    {
        std::lock_guard<std::mutex> g(g_gate.m);
        g_gate.fd = -1;
    }
    EXPECT_EQ(leaderRc.load(), 0);
    EXPECT_EQ(commitRc.load(), 0);
    EXPECT_EQ(jq.syncCount() - syncs0, 1u) << "the announced commit did not share the leader's sync";

    struct Ending {
        const char* what;
        std::function<void()> end;
    } endings[] = {
        {"given up", [&] { jq.expectedWriteDropped(); }},
        {"a commit that fails before its write",
         [&] { EXPECT_NE(jq.removeRecord("mark", {JobQueue::WrittenFile{-1, d.path() + "/gone"}}, true), 0); }},
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.what);
        jq.expectWrite();
        e.end();
        auto done = std::async(std::launch::async, [&] { return jq.storeRecord("after", "v"); });
        bool ready = done.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(20)) ==
                     std::future_status::ready;
        if (!ready) jq.expectedWriteDropped();  // lets the store go
        EXPECT_TRUE(ready) << "a sync waits for an announcement that ended";
        EXPECT_EQ(done.get(), 0);
    }
}
