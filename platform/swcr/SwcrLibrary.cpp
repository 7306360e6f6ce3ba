// Stand-in of the product's library (libswcr.so): swcr_halt ends the processes of a product
// job and answers a status and a detail text; swcr_checkpoint is there for the loader only
// (left out of the build that stands for a broken installation).
#include <cstdio>
#include <string>

#include "SwcrStandIn.h"

namespace {
struct HaltResult {
    const char* status;
    const char* detail;
};
// No thread-local state: the starter loads and unloads the library for every halt.
char detail[64];
HaltResult result;
}  // namespace

extern "C" {

HaltResult* swcr_halt(const char* jobId) {
    std::string id = jobId ? jobId : "";
    swcr::record("swcr_halt", {id});
    int n = swcr::haltJob(id);
    // A job of no known process: nothing to say.
    if (n == 0) return nullptr;
    std::snprintf(detail, sizeof detail, "%d processes", n);
    result = {"halted", detail};
    return &result;
}

#ifndef SWCR_WITHOUT_CHECKPOINT
int swcr_checkpoint(const char* jobId, const char* file) {
    swcr::record("swcr_checkpoint", {jobId ? jobId : "", file ? file : ""});
    return 0;
}
#endif
}
