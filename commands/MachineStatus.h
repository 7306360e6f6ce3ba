#pragma once
// bvrstatus's records and listings: one MACH_STATUS_SHORT per machine of the reply, the
// standard table, the table of chosen columns (-f), the raw list (-r), the consumable
// resources (-R), the MCMs (-M), the regions (-d) and the cluster summary.
#include <vector>

#include "commands/CmdUtil.h"
#include "core/String.h"

class BvMachine;
class RegionRecord;
class BvAdapter;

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
// The machine's consumable resources as one text (entries joined by blanks, each shown once,
// at most `limit` characters when positive); null when it has none. Sets the footnote flags
// of the resources table.
char* MachineResourcesText(BvMachine* m, int limit);
// The machine's MCMs, one line each ("MCM0: Available Cpus <0-3>"); empty without any.
string MachineMcmText(BvMachine* m);
// The text of a processor set as the execution daemon reported it ("<0-3>"); empty when
// there is none.
string CpuSetText(const string& bytes);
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

// ---- the long listing (-l) and the adapter listing (-a) ----

// One network entry of the fabric connectivity text.
struct BVSTATUS_MACH_CONN {
    unsigned long long id = 0;
    int connected = 0;
};

// The flat record of one machine for the long listing; texts are owned copies.
struct MACH_STATUS_LONG {
    string name, scheddAvail, startdAvail, startdState, opsys, arch, machine;
    string start, suspend, cont, vacate, kill;
    string machineMode;
    long long virtualMemory = 0;
    time_t enteredState = 0;
    long long disk = 0;
    int keyboardIdle = 0;
    long long tmp = 0;
    double loadAvg = 0;
    long long freeRealMemory = 0;
    long long pagesFreed = 0, pagesScanned = 0, pagesIn = 0, pagesOut = 0;
    long long largePageSize = 0, largePageCount = 0, largePageFree = 0;
    long long totalMemory = 0;
    string configuredClasses, pool, fabricConnectivity, adapters, features, resources, mcms;
    string rsetSupport;
    long long memory = 0;
    int maxStarters = 0, maxDstgStarters = 0, prestartedStarters = 0;
    time_t configTime = 0;
    int cpus = 0;
    double speed = 0;
    string subnet;
    double masterPriority = 0;
    int customMetric = 0;
    int counts[10] = {};
    string scheddState;
    time_t timeStamp = 0;
    string runningSteps;
    int smt = 2;
    int hbInterval = 0, hbRetries = 0;
    string region;
};

struct ADAPTER_STATUS_LONG {
    string machine;
    string adapters;
};

// `region`: the region whose active region manager is this machine (its adapter heartbeat
// settings are listed), or null.
void CreateMachStatusLong(BvMachine* m, MACH_STATUS_LONG* r, const RegionRecord* region);
void DisplayLongFormat(const MACH_STATUS_LONG* r);
void CreateAdapterStatusLong(BvMachine* m, ADAPTER_STATUS_LONG* r);
void DisplayAdapterLongFormat(const ADAPTER_STATUS_LONG* r);
// An adapter's text in the listings: "name(interface,address,netmask,state)".
string FormatAdapter(const BvAdapter* a);
bool MachineHasAggregateAdapter(BvMachine* m);
// "<network>:<0|1>" entries, one per network, joined by ",".
string MachineConnectivityInfo(BvMachine* m);
