#pragma once
// bvrstatus's records and listings: one MACH_STATUS_SHORT per machine of the reply, the
// standard table, the table of chosen columns (-f), the raw list (-r), the consumable
// resources (-R), the MCMs (-M), the regions (-d) and the cluster summary.
#include <vector>

#include "commands/CmdUtil.h"
#include "core/String.h"

class BvMachine;
class RegionRecord;

struct MACH_STATUS_SHORT {
    char* name = nullptr;
    int scheddAvail = 0;
    int startdAvail = 0;
    char* scheddState = nullptr;
    int jobsInQueue = 0;
    int activeJobs = 0;
    char* startdState = nullptr;
    double loadAvg = 0;
    int idle = 0;
    char* arch = nullptr;
    char* opsys = nullptr;
    long long freeVMem = 0;   // kilobytes
    long long memory = 0;     // megabytes
    long long freeDisk = 0;   // kilobytes
    int cpus = 0;
    int customMetric = 0;
    char* resources = nullptr;
    char* mcm = nullptr;
    int runningTasks = 0;     // for the architecture summary
};

extern const CategoryName bvrstatusCategories[];
extern const int bvrstatusCategoryCount;

// Kinds of the table functions.
enum { MS_TITLE = 1, MS_SEPARATOR = 2, MS_LINE = 4, MS_SIZE = 8 };

MACH_STATUS_SHORT* CreateMachStatusShort(BvMachine* m);
void FreeMachStatusShort(MACH_STATUS_SHORT* r);
// Architecture, then operating system, then name (a missing text compares equal).
int Name_Comp(const MACH_STATUS_SHORT* a, const MACH_STATUS_SHORT* b);
void SortMachStatus(std::vector<MACH_STATUS_SHORT*>& recs);
const char* ShortenState(const char* state);
const char* ScheddStateName(int code);

void DisplayShortFormat(const std::vector<MACH_STATUS_SHORT*>& recs);
void DisplayUser_F_Format(const std::vector<MACH_STATUS_SHORT*>& recs, const int* cats, int n);
void DisplayUser_R_Format(const std::vector<MACH_STATUS_SHORT*>& recs, const int* cats, int n);
void DisplayMachineResourceFormat(const std::vector<MACH_STATUS_SHORT*>& recs);
void DisplayMCMFormat(const std::vector<MACH_STATUS_SHORT*>& recs);
void DisplayRegionFormat(const std::vector<RegionRecord*>& regions);

// The summary: seeded from the configured machine list, then fed each record and machine.
class MachineSummary {
public:
    struct Entry {
        string name;
        int scheddAvail = 0, startdAvail = 0, submitOnly = 0, jobs = 0, present = 0;
    };
    struct Arch {
        string name;
        int machines = 0, jobs = 0, tasks = 0;
    };
    // The configured machines (name, submit only).
    void create(const std::vector<std::pair<string, int>>& configured);
    void update(const MACH_STATUS_SHORT* r);
    void append(const MACH_STATUS_SHORT* r);
    // `resourceManager` is the configured one, `answered` the host that answered.
    void display(const string& resourceManager, const string& answered);

    std::vector<Entry> entries;
    std::vector<Arch> archs;
    std::vector<string> notListed;
};
