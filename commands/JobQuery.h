#pragma once
// bvrq's records and displays: each queried job becomes a BVQ_JOB with its BVQ_STEPs, which
// the standard table, the table of chosen categories (-f) and the raw listing (-r) print;
// GetStepStatus gives the long and short names of a step's state.
#include <ctime>
#include <vector>

#include "commands/CmdUtil.h"
#include "core/String.h"

class Job;
class Step;
class StepVars;
class Node;
class Task;
class TaskInstance;

struct BVQ_STEP;
struct BVQ_NODE;

// One machine of a step or a node: its name, the state the machine tree shows, and, for a
// node's machine, the processors the node uses there.
struct BVQ_MACH {
    char* name = nullptr;
    char* state = nullptr;
    int cpuCount = 0;
    char** cpus = nullptr;  // texts of CPU usages, null-terminated
};

struct BVQ_TASK_INST {
    int number = 0;
    BVQ_MACH* machine = nullptr;  // null without a machine
    int cpuCount = 0;
    char** cpus = nullptr;
};

struct BVQ_TASK {
    char* name = nullptr;
    int master = 0;
    char* executable = nullptr;
    char* execArgs = nullptr;
    int instanceCount = 0;
    BVQ_TASK_INST** instances = nullptr;
};

struct BVQ_NODE {
    char* name = nullptr;
    int minimum = 0, maximum = 0;
    char* requirements = nullptr;
    char* preferences = nullptr;
    int machineCount = 0;
    BVQ_MACH** machines = nullptr;
    int taskCount = 0;
    BVQ_TASK** tasks = nullptr;
};

// The hard and soft pairs of a step's limits (-1 unlimited).
struct BVQ_LIMITS {
    long long cpu[2] = {-1, -1}, data[2] = {-1, -1}, core[2] = {-1, -1}, file[2] = {-1, -1};
    long long rss[2] = {-1, -1}, stack[2] = {-1, -1}, stepCpu[2] = {-1, -1}, wallClock[2] = {-1, -1};
    int ckpt[2] = {-1, -1};
    long long as[2] = {-1, -1}, nproc[2] = {-1, -1}, memlock[2] = {-1, -1}, locks[2] = {-1, -1};
    long long nofile[2] = {-1, -1};
};

// A resource requirement as the listing shows it: name and amount (bytes for the memory
// resources).
struct BVQ_RESOURCE_REQ {
    string name;
    long long amount = 0;
    // Appends " name(amount)".
    void format(string& out) const;
};

// A network usage of a step as the listing shows it: its amount, its two numbers, its network,
// the IP mode, its count.
struct BVQ_NETWORK_USAGE {
    long long amount = 0;
    int first = 0, second = 0;
    string network;
    int ipMode = 0;
    int count = 0;
};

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

    // What the long listing adds.
    char* dependency = nullptr;
    char* dstgDependency = nullptr;
    char* taskGeometry = nullptr;
    char* rejectReason = nullptr;     // why the scheduler daemon's last start of the step failed
    int bulkTransfer = 0;
    std::vector<string> adapterReqs;  // each requirement's own text
    char* blocking = nullptr;         // "UNSPECIFIED", "UNLIMITED" or the number
    BVQ_LIMITS* limits = nullptr;
    int checkpoint = 0;               // 2 no, 3 yes, 5 by interval
    char* comment = nullptr;
    char* input = nullptr;
    char* output = nullptr;
    char* error = nullptr;
    char* iwd = nullptr;
    char* shell = nullptr;
    int notification = 0;
    char* notifyUser = nullptr;
    int restart = 0;
    int nodeCount = 0;
    BVQ_NODE** nodes = nullptr;
    int restartSameNodes = 0, restartFromCkpt = 0;
    char* ckptDir = nullptr;
    char* ckptFile = nullptr;
    char* ckptExecDir = nullptr;
    int largePage = 0;
    int preemptable = 0;
    int preemptWaitCount = 0;
    char* rset = nullptr;
    char* mcmAffinity = nullptr;
    char* taskAffinity = nullptr;
    int cpusPerCore = 0;
    int parallelThreads = 0;
    int coschedule = 0;
    int smt = 2;
    int snapwell = 0;
    int snapwellJobId = -1;
    char* virtualAddress = nullptr;
    int fanout = 0;
    int multicluster = 0;
    std::vector<BVQ_RESOURCE_REQ> resources;      // of the first node
    std::vector<BVQ_RESOURCE_REQ> nodeResources;  // of the master (or another) task
    std::vector<BVQ_NETWORK_USAGE> networkUsages;
    long long consumedCpus = 0;                // accounting totals of the consumables
    long long consumedVMem = 0, consumedMem = 0, consumedLargePage = 0;
};

// Flag bits of a step record.
enum {
    BVQ_USER_HOLD = 0x4,
    BVQ_SYSTEM_HOLD = 0x8,
    BVQ_CKPT_IN_PROGRESS = 0x800000,
    BVQ_MOVE_HOLD = 0x8000000,
};

// A job's record; `listingOnly`: just what the standard, -f and -r listings show, holding no
// reference to the job or its steps (the job may go at once).
BVQ_JOB* Create_BVQ_JOB(Job* job, bool listingOnly = false);
BVQ_STEP* Create_BVQ_STEP(Step* step, BVQ_JOB* job, bool listingOnly = false);
void Free_BVQ_JOB(BVQ_JOB* job);
void Free_BVQ_STEP(BVQ_STEP* step);
BVQ_NODE* Create_BVQ_NODE(Node* node);
BVQ_TASK* Create_BVQ_TASK(Task* task);
BVQ_TASK_INST* Create_BVQ_TASK_INST(TaskInstance* inst);
struct BVQ_LIMITS* Create_BVQ_LIMITS(StepVars* vars);
void Free_BVQ_NODE(BVQ_NODE* node);
void Free_BVQ_TASK(BVQ_TASK* task);
void Free_BVQ_TASK_INST(BVQ_TASK_INST* inst);
void Free_BVQ_MACH(BVQ_MACH* mach);
// A machine record with a name (and a state text, may be null).
BVQ_MACH* New_BVQ_MACH(const char* name, const char* state);

// ---- the long listing ----
// Global of the multicluster case; nothing in bvrq sets it.
extern int query_main;
// The machine tree of the multicluster case and its fan-out.
extern std::vector<BVQ_MACH*> step_all_machines;
extern int hic_fan_out;
void DisplayStepLong(BVQ_STEP* step);
void DisplayStepHTreePreorder(int index, int depth, int stride, const char* cluster);
const char* FormatAdapterReqList(const std::vector<string>& list, int count);
void FormatNetworkUsage(const BVQ_STEP* step, string& out);
void FormatCpuList(char** list, int count, string& out);
const char* FormatTaskInstance(const BVQ_TASK_INST* inst);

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
void SelectSteps(const std::vector<std::string>& steps, const std::vector<std::string>& jobs);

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
