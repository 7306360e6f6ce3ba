// The step record in process: what its status file keeps and gives back, the removal of a
// terminated step's files, and its usage and last event at its end.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "config/BvConfig.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StepLimits.h"
#include "startd/steps/StepStatusFile.h"
#include "startd/steps/StepUsage.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

using namespace startd;

namespace {

// Every step made here uses one temporary directory and the same step id, so two steps address the
// same status file. That is how a second step reads back what the first one wrote.
struct StepRecord : ::testing::Test {
    brevtest::TempDir dir{"steprecord"};
    std::vector<Job*> jobs;
    // Gives back the reference that step() took under the same "test" tag, one for each job it
    // made.
    void TearDown() override {
        for (Job* j : jobs) j->rel_ref("test");
    }
    // Returns a step with a job, one running machine and a StepStatusFile object. Tests that save
    // records call create() on that object first.
    StartdStep* step() {
        Job* job = Job::createNew();
        job->get_ref("test");
        jobs.push_back(job);
        job->scheddHost = "schedd1";
        // The restored owner is checked against this uid: 0 must come back as ownerUid 0 and
        // ownerName "root".
        job->uid = 0;
        auto* s = new StartdStep();
        job->addStep(s);
        s->id(string("schedd1.7.0"));
        s->addMachine(dynamic_cast<BvMachine*>(Machine::get_machine(BvConfig::localHostName())),
                      new Status(Status::STATE_RUNNING));
        s->statusFile = std::make_unique<StepStatusFile>(dir.path(), "schedd1.7.0");
        return s;
    }
};

rusage64 user(long long sec, long long usec) {
    rusage64 r;
    r.ru_utime_sec = sec;
    r.ru_utime_usec = usec;
    return r;
}

}  // namespace

TEST_F(StepRecord, StatusFileGivesBackWhatTheFullSaveKept) {
    StartdStep* a = step();
    // Hard and soft limits differ, so a swap between saving and restoring would show up.
    a->stepVars()->jobCpuLimit.hard = 100;
    a->stepVars()->jobCpuLimit.soft = 50;
    a->stepVars()->wallClockLimit.hard = 600;
    a->stepVars()->className = "short";
    a->dispatchTime = 1700003000;
    a->jobKey = 42;
    a->adapter_preemptable = 1;
    a->treeLevel = 1;
    a->childCount = 2;
    a->parentName = "P";
    a->allChildren(string("A"));
    a->allChildren(string("B"));
    ASSERT_EQ(a->statusFile->create(), 0);
    ASSERT_EQ(a->saveToFile(), 0);
    // The test never sets starterPid on the first step, so the 4321 expected below can come only
    // from this single record, written after the full save.
    ASSERT_EQ(a->statusFile->save(StepStatusFile::STARTER_PID, 4321), 0);

    // A fresh step with none of the values above set on it; whatever matches below was read from
    // the file.
    StartdStep* b = step();
    ASSERT_EQ(b->restoreFromFile(), 0);
    // The limits were set in the first step's stepVars() but are read here from limitState, where
    // a restored step holds them.
    EXPECT_EQ(b->limitState->cpuHard, 100);
    EXPECT_EQ(b->limitState->cpuSoft, 50);
    EXPECT_EQ(b->className, "short");
    EXPECT_EQ(b->dispatchTime, 1700003000);
    EXPECT_EQ(b->jobKey, 42);
    EXPECT_EQ(b->starterPid, 4321);
    EXPECT_EQ(b->ownerUid, 0);
    EXPECT_EQ(b->ownerName, "root");
    EXPECT_EQ(b->adapter_preemptable, 1);
    // The test sets neither enforceWallClock nor primaryNode itself; both must still come back as
    // 1.
    EXPECT_EQ(b->enforceWallClock, 1);
    EXPECT_EQ(b->primaryNode, 1);
    EXPECT_EQ(b->treeLevel, 1);
    EXPECT_EQ(b->childCount, 2);
    EXPECT_EQ(std::string(b->parentName.c_str()), "P");
    ASSERT_EQ(b->allChildrenList.size(), 2u);
    EXPECT_EQ(std::string(b->allChildrenList[0].c_str()), "A");
    EXPECT_EQ(std::string(b->allChildrenList[1].c_str()), "B");
    // Each child name is followed by a space, the last one included, so A and B are kept as "A B "
    // and split again into two list entries.
    EXPECT_EQ(std::string(b->statusFile->text(StatusFile::CHILDREN)), "A B ");
}

TEST_F(StepRecord, StatusFileWithoutLaterRecordsRestoresWithoutChildrenDoesNot) {
    // The records of the full save that every version wrote, without 19 to 23 and 26 to 30.
    auto write = [&](bool children) {
        // The step made here serves only to write the file; the file stays on disk for the next
        // step() to restore.
        StartdStep* a = step();
        EXPECT_EQ(a->statusFile->create(), 0);
        StepStatusFile& f = *a->statusFile;
        f.save(StatusFile::CLASS_NAME, std::string("c"));
        f.save(StatusFile::SCHEDD_HOST, std::string("schedd1"));
        f.save(StatusFile::PARENT_NODE, std::string(""));
        f.save(StatusFile::OWNER_UID, 0);
        f.save(StatusFile::TASK_CPU_SOFT_LIMIT, -1);
        f.save(StatusFile::TASK_CPU_HARD_LIMIT, -1);
        f.save(StatusFile::STARTER_PID, 99);
        f.save(StatusFile::INITIATOR_COUNT, 1);
        f.save(StatusFile::JOB_KEY, 3);
        f.save(StatusFile::DISPATCH_TIME, 1700003100);
        // An empty CHILDREN record differs from an absent one: the empty record restores to an
        // empty list, the absent one makes the whole restore fail.
        if (children) f.save(StatusFile::CHILDREN, std::string(""));
    };
    write(true);
    StartdStep* b = step();
    EXPECT_EQ(b->restoreFromFile(), 0);
    // No record written above carries these values, so the restore must succeed and leave them at
    // -1, STATE_NONE or 0.
    EXPECT_EQ(b->treeLevel, -1);
    EXPECT_EQ(b->hierStatus, (int)Status::STATE_NONE);
    EXPECT_EQ(b->primaryNode, -1);
    EXPECT_EQ(b->checkpointing, 0);
    EXPECT_TRUE(b->allChildrenList.empty());

    // Both rounds use the same path. With the first file gone, its CHILDREN record cannot satisfy
    // the second restore.
    ASSERT_EQ(unlink(b->statusFile->fileName().c_str()), 0);
    write(false);
    EXPECT_NE(step()->restoreFromFile(), 0);
}

TEST_F(StepRecord, DetachedFilesStayOnDisk) {
    StartdStep* a = step();
    ASSERT_EQ(a->statusFile->create(), 0);
    // Copied first, because detachFiles() leaves statusFile null and the name could no longer be
    // asked for.
    std::string path = a->statusFile->fileName();
    a->detachFiles();
    EXPECT_EQ(a->statusFile, nullptr);
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
}

TEST(TerminatedFiles, RemovalLogsOnlyWhatCannotBeRemoved) {
    brevtest::TempDir dir{"terminated"};
    const std::string id = "schedd1.8.0";
    std::string status = statusFileName(dir.path(), id), usage = usageFileName(dir.path(), id);
    {
        // Nothing there: only the trace.
        brevtest::LogCapture log(D_ALWAYS | D_JOB);
        // Missing files are no error: neither removal may log a 2539 message, and the trace still
        // lists both paths.
        deleteStatusFiles(dir.path(), id);
        EXPECT_TRUE(log.has("Removing status files:\n" + status + "\n" + usage + "\n"));
        EXPECT_FALSE(log.has("2539-"));
    }
    {
        // A status file that cannot be removed (a directory stands there); the usage file
        // goes all the same.
        ASSERT_EQ(mkdir(status.c_str(), 0755), 0);
        std::ofstream(usage) << "u";
        brevtest::LogCapture log(D_ALWAYS);
        deleteStatusFiles(dir.path(), id);
        EXPECT_TRUE(log.has("2539-605 Cannot remove status file, " + status + ", errno = " + std::to_string(EISDIR)))
            << log.text();
        EXPECT_FALSE(log.has("2539-608"));
        struct stat st;
        // lstat() has to fail here: the usage file is gone although the status file could not be
        // removed.
        EXPECT_NE(lstat(usage.c_str(), &st), 0);
        // Frees the path, since the next block puts a regular file under this name.
        ASSERT_EQ(rmdir(status.c_str()), 0);
    }
    {
        // The same with the roles exchanged: only the usage file's message may appear.
        ASSERT_EQ(mkdir(usage.c_str(), 0755), 0);
        std::ofstream(status) << "s";
        brevtest::LogCapture log(D_ALWAYS);
        deleteStatusFiles(dir.path(), id);
        EXPECT_TRUE(log.has("2539-608 Cannot remove usage file, " + usage + ", errno = " + std::to_string(EISDIR)))
            << log.text();
        EXPECT_FALSE(log.has("2539-605"));
        ASSERT_EQ(rmdir(usage.c_str()), 0);
    }
}

// set_best_usage() picks the largest job usage among the reported, saved and snapshot values. In
// the last row 5 is reported, 7 saved and 8 in the snapshot, so 8 must end up in the dispatch
// usage.
TEST_F(StepRecord, StepEndsWithTheLargestUsageAndItsLastEvent) {
    struct Case {
        long long reported, saved;  // job user seconds; saved -1: nothing saved
        long long snapshot;
        long long want;
    } cases[] = {
        {5, -1, 0, 5},  // nothing saved: the report stays
        {5, 9, 0, 9},   // the processes were killed: the saved usage is larger
        {9, 5, 0, 9},
        {5, 5, 0, 5},   // equal: the report stays
        {5, 7, 8, 8},   // the starter's snapshot is the largest
    };
    // The row without a saved usage comes first, before any save_usage() call under the shared
    // step id.
    for (const Case& c : cases) {
        StartdStep* s = step();
        Status* st = s->machineStatus();
        st->dispatchUsage(new DispatchUsage());
        st->dispatchUsage()->jobUsage.usage = user(c.reported, 0);
        st->dispatchUsage()->starterUsage.usage = user(1, 0);
        // Only a negative value skips the save; 0 would count as a saved usage of zero seconds.
        if (c.saved >= 0) {
            s->limitState->jobUsage = user(c.saved, 0);
            s->limitState->starterUsage = user(2, 0);
            // save_usage() takes no arguments, so limitState must be filled before the call, and
            // the call must come before set_best_usage().
            s->save_usage();
        }
        // The row's snapshot value goes into usageSnapshotA. usageSnapshotB gets a fixed 3
        // seconds, which no row expects as job usage.
        s->usageSnapshotA = user(c.snapshot, 0);
        s->usageSnapshotB = user(3, 0);
        s->set_best_usage();
        EXPECT_EQ(st->dispatchUsage()->jobUsage.usage.ru_utime_sec, c.want) << c.reported << " " << c.saved;
    }
    // Pairs a final state with the name its last event must carry. The word "vacated" belongs to
    // STATE_BACK_TO_IDLE, while STATE_VACATED gives the digits "14".
    struct Name {
        Status::state_code code;
        const char* name;
    } names[] = {{Status::STATE_COMPLETED, "completed"},
                 {Status::STATE_REJECTED, "rejected"},
                 {Status::STATE_REMOVED, "removed"},
                 {Status::STATE_BACK_TO_IDLE, "vacated"},
                 {Status::STATE_VACATED, "14"}};
    for (const Name& n : names) {
        StartdStep* s = step();
        s->machineStatus()->state(n.code);
        // This loop attaches no DispatchUsage itself, yet afterwards there must be one holding
        // exactly one event.
        s->last_acct_event();
        DispatchUsage* du = s->machineStatus()->dispatchUsage();
        ASSERT_TRUE(du && du->events.size() == 1u) << n.name;
        EXPECT_EQ(du->events[0]->code, 1);
        EXPECT_EQ(std::string(du->events[0]->name.c_str()), n.name);
    }
}

TEST(StepRecordHooks, CheckpointAndWorkloadAnswersAreFixed) {
    // A stop never waits for a checkpoint, a checkpoint is never refused for a preemption, and
    // this platform has no workload-manager class: whoever asks.
    StartdStep s;
    // The step has been given no job, machine or status file, so the answers cannot depend on
    // them, nor on the asker's number.
    for (int asker : {0, 1, 3, 4}) {
        EXPECT_EQ(s.wait_for_checkpoint(asker), 0);
        EXPECT_EQ(s.can_checkpoint_with_preemption(asker), 2);
        EXPECT_EQ(s.createZORGClass(asker), -1);
    }
    EXPECT_EQ(s.deleteZORGClass(), -1);
}
