#pragma once
// bvrq's records and displays: each queried job becomes a BVQ_JOB with its BVQ_STEPs, which
// the standard table, the table of chosen categories (-f) and the raw listing (-r) print;
// GetStepStatus gives the long and short names of a step's state.
#include <ctime>

#include "commands/CmdUtil.h"
#include "core/String.h"

class Job;
class Step;

struct BVQ_STEP;

struct BVQ_JOB {
    int version = 10;
    int number = 0;
    char* name = nullptr;
    char* scheddHost = nullptr;
    char* submitHost = nullptr;
    time_t queueDate = 0;
    char* owner = nullptr;
    char* unixGroup = nullptr;
    int stepCount = 0;
    BVQ_STEP** steps = nullptr;
    Job* job = nullptr;
    char* schedulerId = nullptr;
};

struct BVQ_STEP {
    int jobNumber = 0;
    int stepNumber = 0;
    char* hostPart = nullptr;
    char* name = nullptr;
    int jobType = 0;  // 0 serial, 1 parallel, 2 PVM
    int mpich = 0;
    time_t dispatchTime = 0;
    time_t completionDate = 0;
    int completionCode = 0;
    int flags = 0;
    int state = 0;
    int machineCount = 0;
    char** machines = nullptr;  // names, in the step's order
    char* account = nullptr;
    char* className = nullptr;
    char* stepGroup = nullptr;
    long long imageSize = 0;  // kilobytes
    time_t holdUntil = 0;
    char* preemption = nullptr;
    char* schedulingKind = nullptr;
    BVQ_JOB* jobRec = nullptr;
    Step* step = nullptr;
};

// Flag bits of a step record.
enum {
    BVQ_USER_HOLD = 0x4,
    BVQ_SYSTEM_HOLD = 0x8,
    BVQ_CKPT_IN_PROGRESS = 0x800000,
    BVQ_MOVE_HOLD = 0x8000000,
};

BVQ_JOB* Create_BVQ_JOB(Job* job);
BVQ_STEP* Create_BVQ_STEP(Step* step, BVQ_JOB* job);
void Free_BVQ_JOB(BVQ_JOB* job);
void Free_BVQ_STEP(BVQ_STEP* step);

// Display modes and pass codes.
enum { BVQ_MODE_LONG = 1, BVQ_MODE_STANDARD = 2, BVQ_MODE_F = 4, BVQ_MODE_R = 8 };
enum { BVQ_TITLE = 1, BVQ_UNDERLINE = 2, BVQ_VALUE = 4, BVQ_MEASURE = 8 };

// The 18 names of bvrq's category table.
extern const CategoryName bvrqCategories[];
extern const int bvrqCategoryCount;
// Whether the query selected jobs (the summary then says "in query").
extern int query_all_jobs;

// Limits the listing to the named steps and the steps of the named jobs ("host.job.step",
// "host.job"; null lists: no limit). The answer of a query by identifiers may carry other
// steps of the same jobs.
void SelectSteps(char** steps, char** jobs);

void init_default_disp_recs();
const char* GetStepStatus(int state, int flags, int form, int* active, int* idle,
                          const char* preempt);
const char* CreateIdString(const BVQ_STEP* step, int width, int hostcut, int idcut);
void DisplayStepStandard(int pass, BVQ_STEP* step);
void Display_F_Format(int pass, BVQ_STEP* step, const int* categories, int ncategories);
void Display_R_Format(BVQ_STEP* step, const int* categories, int ncategories);
void DisplayQueryStatusLines();
void FreeQueryStatusLines();
// The whole display of a query's jobs (a null-terminated array of `count` jobs).
void DisplayJobInfo(Job** jobs, int count, const int* categories, int ncategories, int mode);
// The same over records already built (tests); takes the records over.
void DisplayJobRecords(BVQ_JOB** jobs, int count, const int* categories, int ncategories,
                       int mode);
