#pragma once
// bvrq -w: the workload statistics that the execution daemons keep for running steps.
#include <string>
#include <vector>

#include "wire/Context.h"

class Job;
struct BVR_HANDLE;

// The resource-manager interface handle the statistics requests go through (bvrq's).
extern BVR_HANDLE* rm_handle;

// One step's statistics on one machine.
class ZorgStat : public Context {
public:
    int cpuSnapshot = 0;
    long long cpuTotal = 0;
    int realSnapshot = 0;
    long long realHighWater = 0;
    long long virtualSnapshot = 0;
    long long virtualHighWater = 0;
    int largePageSnapshot = 0;
    int sub_type() const override { return 0; }
    const char* type_name() const override { return "ZorgStat"; }
};

// -1 for a null object, else 0 after printing the block.
int DisplayZorgStatInfo(const char* host, const ZorgStat* stat);
// One step on one host (the first entry of each list).
void ProcessZorgStat(const std::vector<std::string>& hosts, const std::vector<std::string>& steps);
// Every running step of a null-terminated job array, on each of its machines.
void ProcessJobsForZorgStat(Job** jobs);
