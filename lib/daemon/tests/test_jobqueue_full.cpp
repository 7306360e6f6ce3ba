// The job queue on a full file system: the writes that must reach it (a step's new state, a
// job's removal) are kept when they fail and made, in their order, once there is room; other
// failed writes are only reported; a failed repair leaves no files behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/JobQueue.h"
#include "model/Job.h"
#include "model/Status.h"
#include "model/Step.h"
#include "tests/support/Skip.h"
#include "tests/support/SmallFileSystem.h"
#include "tests/support/TempDir.h"
#include "QueueJobs.h"

namespace {
using brevtest::SmallFileSystem;
using brevtest::TempDir;

// A step state large enough to need new blocks of the database.
void growStep(Step* s, Step::state_code state) {
    s->state(state);
    Status* st = s->findStatus(string("node1"));
    ASSERT_TRUE(st);
    st->setMessage(string(std::string(256 * 1024, 'x').c_str()), Status::MSG_INFO);
}

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(JobQueueFull, KeptWritesAreMadeInTheirOrderOnceThereIsRoomAndOthersAreOnlyReported) {
    if (!brevtest::ownMountNamespace()) BREV_SKIP_UNLESS_CI("cannot make a mount namespace");
    installMachines();
    TempDir dir;
    std::string spool = dir.path() + "/spool";
    SmallFileSystem fs(spool, "size=2m,mode=0755");
    ASSERT_EQ(fs.error(), 0);
    std::string path = spool + "/job_queue";
    std::vector<std::string> before;
    {
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660);
        std::unique_ptr<Job> j1(makeJob(1)), j2(makeJob(2)), j3(makeJob(3));
        ASSERT_EQ(q.store(*j1), 0);
        ASSERT_EQ(q.store(*j2), 0);
        ASSERT_EQ(q.store(*j3), 0);
        before = filesIn(spool);
        ASSERT_TRUE(brevtest::fillFileSystem(spool + "/ballast"));

        Step* s1 = j1->firstStep();
        Step* s2 = j2->firstStep();
        growStep(s1, Step::COMPLETED);
        errno = 0;
        EXPECT_LT(q.update(*s1, JobQueue::OnFailure::RETRY), 0);
        EXPECT_EQ(errno, ENOSPC);
        size_t kept = q.owedWrites();
        EXPECT_GT(kept, 0u);
        // A job's later removal replaces what was kept of its steps.
        s2->state(Step::COMPLETED);
        EXPECT_LT(q.update(*s2, JobQueue::OnFailure::RETRY), 0);
        EXPECT_LT(q.terminate(*j2, {}, JobQueue::OnFailure::RETRY), 0);
        // Reported only: a record, and job 3's step.
        EXPECT_LT(q.storeRecord("X:1", std::string(64 * 1024, 'y')), 0);
        j3->firstStep()->state(Step::IDLE);
        EXPECT_LT(q.update(*j3->firstStep()), 0);
        EXPECT_GT(q.owedWrites(), kept);
        EXPECT_GT(q.retryOwedWrites(), 0u);  // still no room

        unlink((spool + "/ballast").c_str());
        EXPECT_EQ(q.retryOwedWrites(), 0u);
        EXPECT_EQ(q.owedWrites(), 0u);
    }
    // Read back by the next opening: the kept writes, none of the others, and no file that
    // the failed repairs made.
    JobQueue q(path.c_str(), O_RDWR, 0660);
    std::map<int, Job*> jobs;
    for (Job* j : scanAll(q)) jobs[j->number] = j;
    ASSERT_EQ(jobs.size(), 2u);
    ASSERT_TRUE(jobs.count(1));
    EXPECT_EQ(jobs[1]->firstStep()->state(), Step::COMPLETED);
    EXPECT_EQ(jobs.count(2), 0u);
    ASSERT_TRUE(jobs.count(3));
    EXPECT_EQ(jobs[3]->firstStep()->state(), Step::RUNNING);
    for (auto& [n, j] : jobs) delete j;
    EXPECT_TRUE(q.scan_all("S:2:").empty());
    std::string x;
    EXPECT_NE(q.fetchRecord("X:1", x), 0);
    EXPECT_EQ(filesIn(spool), before);
}
