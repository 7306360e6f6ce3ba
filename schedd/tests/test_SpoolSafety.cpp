// The real Brev_schedd and its spool: a damaged job queue is refused and no job's files are
// lost, files of no job are removed only where the queue can be trusted, a spool that others
// can write is refused, a spool another scheduler daemon runs on is left to it, and a full
// file system loses nothing and says why.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "model/Job.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/Skip.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/TestUsers.h"
#include "wire/BvStream.h"
#include "wire/CmJobMessages.h"

using namespace sqtest;

namespace {

// The job files of a spool ("job" and a number), by name.
std::set<std::string> jobFiles(const std::string& spool) {
    std::set<std::string> out;
    DIR* d = opendir(spool.c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr)
        if (!strncmp(e->d_name, "job", 3) && isdigit((unsigned char)e->d_name[3])) out.insert(e->d_name);
    if (d) closedir(d);
    return out;
}

void writeFile(const std::string& path, const std::string& text, int flags = O_TRUNC) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | flags, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
}

// The daemon ended with status 1 before its banner, saying `why` in what it logged after
// the first `from` bytes of its log.
void expectRefused(ScheddSetup& t, const std::string& why, const char* what, size_t from = 0) {
    int st = t.schedd().waitExit(60);
    ASSERT_TRUE(WIFEXITED(st)) << what << ": " << st;
    EXPECT_EQ(WEXITSTATUS(st), 1) << what;
    std::string log = t.logText().substr(from);
    EXPECT_NE(log.find(why), std::string::npos) << what << ":\n" << log;
    EXPECT_EQ(log.find("BREV_SCHEDD STARTING UP"), std::string::npos) << what;
}

}  // namespace

TEST(SpoolSafety, DamagedJobQueueIsRefusedWithItsCauseAndKeepsEveryJobFile) {
    struct Case {
        const char* what;
        std::vector<const char*> removed;  // files of the spool taken away
        long cut;                          // job_queue.pag cut to that many bytes (-1: not cut)
        const char* over;                  // written over the start of job_queue.pag (null: nothing)
        const char* why;                   // in the log
    } cases[] = {
        {"an emptied database", {}, 0, nullptr, "job_queue.pag is empty, but the spool directory"},
        {"a removed database", {"job_queue.pag"}, -1, nullptr, "job_queue.pag is missing, but the spool directory"},
        {"the database and its directory file removed", {"job_queue.pag", "job_queue.dir"}, -1, nullptr,
         "job_queue.pag is missing, but the spool directory"},
        {"only the job files left", {"job_queue.pag", "job_queue.dir", ".job_queue.journal"}, -1, nullptr,
         "holds job files: the job queue is damaged"},
        {"a damaged header", {}, -1, "not a database, only text over its header", "Bad magic number"},
        {"a database cut short", {}, 1000, nullptr, "Malformed database file header"},
    };
    for (const Case& c : cases) {
        ScheddSetup t;
        ASSERT_TRUE(t.start());
        ASSERT_TRUE(t.started()) << t.logText();
        for (int i = 0; i < 3; i++) ASSERT_GT(submitJob(t), 0) << c.what;
        ASSERT_EQ(t.schedd().stop(SIGTERM, 30), 0) << c.what;
        std::set<std::string> files = jobFiles(t.spool);
        ASSERT_EQ(files.size(), 6u) << c.what;  // an executable and a job command file each
        for (const char* f : c.removed) ASSERT_EQ(unlink((t.spool + "/" + f).c_str()), 0) << c.what << f;
        std::string pag = t.spool + "/job_queue.pag";
        if (c.cut >= 0) {
            ASSERT_EQ(truncate(pag.c_str(), c.cut), 0) << c.what;
        }
        if (c.over) writeFile(pag, c.over, 0);
        size_t before = t.logText().size();
        ASSERT_TRUE(t.start());
        expectRefused(t, c.why, c.what, before);
        EXPECT_EQ(t.logText().find("File exists", before), std::string::npos) << c.what;
        EXPECT_EQ(jobFiles(t.spool), files) << c.what;
    }
}

TEST(SpoolSafety, FilesOfNoJobAreRemovedOnlyWhereTheQueueKnowsEveryJob) {
    struct Case {
        const char* what;
        int jobs;            // jobs submitted before the planted file
        int planted;         // the planted file's job number
        bool removed;        // whether the planted file goes
    } cases[] = {
        {"a number the queue gave, with jobs in it", 2, 40, true},
        {"a number the queue never gave", 2, 900, false},
        {"a queue that holds no job", 0, 3, false},
    };
    for (const Case& c : cases) {
        ScheddSetup t;
        ASSERT_TRUE(t.start());
        ASSERT_TRUE(t.started()) << t.logText();
        for (int i = 0; i < c.jobs; i++) ASSERT_GT(submitJob(t), 0) << c.what;
        if (c.jobs == 0) {
            std::string host;
            int n = 0;
            ASSERT_TRUE(getJobid(t.port, host, n)) << c.what;  // the queue has given numbers
        }
        ASSERT_EQ(t.schedd().stop(SIGTERM, 30), 0) << c.what;
        char name[64];
        snprintf(name, sizeof name, "job%06d.jcf", c.planted);
        writeFile(t.spool + "/" + name, "# a job command file\n");
        std::set<std::string> before = jobFiles(t.spool);
        ASSERT_TRUE(t.start());
        ASSERT_TRUE(t.started()) << t.logText();
        ASSERT_TRUE(t.logHas(std::to_string(c.jobs) + " jobs recovered from the job queue.")) << t.logText();
        std::set<std::string> after = jobFiles(t.spool);
        EXPECT_EQ(after.count(name), c.removed ? 0u : 1u) << c.what;
        std::string log = t.logText();
        if (c.removed) {
            before.erase(name);
            EXPECT_NE(log.find("removing file " + t.spool + "/" + name), std::string::npos) << c.what << log;
        } else {
            EXPECT_NE(log.find("they are kept"), std::string::npos) << c.what << log;
        }
        EXPECT_EQ(after, before) << c.what;
    }
}

TEST(SpoolSafety, SpoolThatOthersCanWriteIsRefused) {
    if (geteuid() != 0) BREV_SKIP_UNLESS_CI("needs root");
    const std::string user = "brevspool";
    if (!brevtest::ensureUser(user)) BREV_SKIP_UNLESS_CI("cannot make a user");
    struct passwd* pw = getpwnam(user.c_str());
    ASSERT_NE(pw, nullptr);
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    struct Case {
        const char* what;
        // Makes the spool at `spool` (a directory `base` is there for other files).
        std::function<void(const std::string& spool, const std::string& base)> make;
        const char* why;  // null: the daemon starts
    } cases[] = {
        {"writable by everyone", [](auto& s, auto&) { mkdir(s.c_str(), 0755), chmod(s.c_str(), 01777); },
         "can be written by every user (mode 1777)"},
        {"writable by its group", [](auto& s, auto&) { mkdir(s.c_str(), 0755), chmod(s.c_str(), 0775); },
         "can be written by its group (mode 0775)"},
        {"owned by a user", [&](auto& s, auto&) { mkdir(s.c_str(), 0755), chown(s.c_str(), uid, gid); },
         "is owned by brevspool, who is neither root nor an administrator"},
        {"a link to a user's directory",
         [&](auto& s, auto& b) {
             mkdir((b + "/mine").c_str(), 0755), chown((b + "/mine").c_str(), uid, gid);
             symlink((b + "/mine").c_str(), s.c_str());
         },
         "is owned by brevspool (it leads to "},
        {"a file", [](auto& s, auto&) { close(open(s.c_str(), O_WRONLY | O_CREAT, 0600)); }, "is not a directory"},
        {"missing under a missing directory", [](auto&, auto&) {}, "Cannot make the spool directory"},
        {"a link to root's own directory",
         [](auto& s, auto& b) { mkdir((b + "/real").c_str(), 0755), symlink((b + "/real").c_str(), s.c_str()); }, nullptr},
        {"missing: made", [](auto&, auto&) {}, nullptr},
    };
    for (const Case& c : cases) {
        ScheddSetup t;
        std::string base = t.cluster.dir() + "/spools";
        mkdir(base.c_str(), 0755);
        std::string spool = std::string(c.why && !strcmp(c.why, "Cannot make the spool directory")
                                             ? base + "/none/spool"
                                             : base + "/spool");
        c.make(spool, base);
        t.cluster.set("SPOOL", spool);
        ASSERT_TRUE(t.start());
        if (c.why) {
            expectRefused(t, c.why, c.what);
            EXPECT_NE(t.logText().find("The scheduler daemon does not start."), std::string::npos) << c.what;
        } else {
            EXPECT_TRUE(t.started()) << c.what << t.logText();
            struct stat st;
            EXPECT_EQ(stat((spool + "/job_queue.pag").c_str(), &st), 0) << c.what;
        }
    }
}

TEST(SpoolSafety, FullFileSystemLosesNoAcceptedJobAndSaysWhy) {
    if (geteuid() != 0) BREV_SKIP_UNLESS_CI("needs root");
    // The test's own mount namespace: the small file system is seen by this thread and the
    // daemon it starts, by nobody else.
    if (!brevtest::ownMountNamespace()) BREV_SKIP_UNLESS_CI("cannot make a mount namespace");
    ScheddSetup t;
    std::string small = t.cluster.dir() + "/small";
    brevtest::SmallFileSystem fs(small, "size=4m,mode=0755");
    ASSERT_EQ(fs.error(), 0) << strerror(fs.error());
    std::string spool = small + "/spool";
    mkdir(spool.c_str(), 0755);
    t.cluster.set("SPOOL", spool);
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.started()) << t.logText();
    int first = submitJob(t);
    ASSERT_GT(first, 0);

    // Every block of the file system taken.
    std::string ballast = small + "/ballast";
    {
        int fd = open(ballast.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        std::string block(65536, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        std::string byte(1, 'x');
        while (write(fd, byte.data(), 1) > 0) {
        }
        close(fd);
    }
    // A job too large for what is left is refused with the reason, and the reason is logged.
    std::string host;
    int n = 0;
    ASSERT_TRUE(getJobid(t.port, host, n));
    ASSERT_GT(n, 0);
    Job* big = makeJob(n, "nobody", 400);
    int a1 = 0, a2 = 0;
    std::string reason;
    ASSERT_TRUE(submit(t.port, big, "#!/bin/sh\n", a1, a2, &reason));
    big->rel_ref("test");
    EXPECT_TRUE(a1 == 2 || a2 == 2) << a1 << " " << a2;
    EXPECT_NE(reason.find("No space left on device"), std::string::npos) << reason;
    EXPECT_TRUE(t.logHas("in JobQueue, errno = 28 (No space left on device)")) << t.logText();

    // A step update keeps the system's reason.
    std::string step = "localhost." + std::to_string(first) + ".0";
    brev::wire::JobPrioRequest prio{string(step), 7};
    int ack = -99;
    sendFrom(kCm, t.port, 3, 5, [&](BvStream& s) { return prio.encode(s) != 0; },
             [&](BvStream& s) { return s.route(ack) != 0; });
    EXPECT_TRUE(t.logHas("can not store new priority of 7. errno = 28")) << t.logText();

    // Once the numbers taken ahead are used up, no number is given, and the submitter is told why.
    std::string why;
    for (int i = 0; i < 100 && n > 0; i++) ASSERT_TRUE(getJobid(t.port, host, n, &why));
    EXPECT_LT(n, 0);
    EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;
    EXPECT_NE(host, "Drained");

    // With room again the daemon takes jobs at once, and a restart brings back both accepted jobs.
    ASSERT_EQ(unlink(ballast.c_str()), 0);
    int second = submitJob(t);
    EXPECT_GT(second, 0) << t.logText();
    ASSERT_EQ(t.schedd().stop(SIGTERM, 30), 0);
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.started()) << t.logText();
    EXPECT_TRUE(t.logHas(std::string(second > 0 ? "2" : "1") + " jobs recovered from the job queue.")) << t.logText();
    EXPECT_TRUE(t.logHas("doScanQueueJob: Step " + step + " is marked")) << t.logText();
}

// A second scheduler daemon started on the spool of a running one (started by hand beside the
// master's) ends at once, before it reads the queue: it would take the files of an arrival
// under way (in the spool before the job's record) for files of no job and remove them, and
// the job of an arrival mark for one cut short. The running daemon goes on serving.
TEST(SpoolSafety, ASpoolInUseByAnotherSchedulerDaemonIsRefusedAndLeftAsItIs) {
    ScheddSetup t;
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.started()) << t.logText();
    ASSERT_GT(submitJob(t), 0);
    ASSERT_GT(submitJob(t), 0);
    writeFile(t.spool + "/job000040.jcf", "# a job command file\n");
    const std::set<std::string> before = jobFiles(t.spool);
    const size_t from = t.logText().size();
    brevtest::Daemon second;
    ASSERT_TRUE(t.startAnother(second, t.cluster.dir() + "/stdout.second"));
    int st = second.waitExit(60);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 1);
    std::string log = t.logText().substr(from);
    EXPECT_NE(log.find("The spool directory " + t.spool + " is in use by another scheduler daemon (process " +
                       std::to_string(t.schedd().pid()) + "). The scheduler daemon does not start."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("BREV_SCHEDD STARTING UP"), std::string::npos) << log;
    EXPECT_EQ(jobFiles(t.spool), before);
    EXPECT_GT(submitJob(t), 0) << t.logText();
}
