#pragma once
// The starter's share of the checkpoint/restart product: the binding of the product's library
// (loaded for each halt, never linked), the product's checkpoint program of a parallel step
// (process kind 11) with its end report, the halt of a product step's master task through the
// library and of a serial step through the product's halt program (kind 8).
//
// A parallel job manager calls: JobMgr::runSwcrCkptProcess for an accepted checkpoint of a
// product step (JobMgr::runCkptProcess chooses it itself), JobMgr::abortSwcrCheckpoint for an
// abort order (type 6), and JobMgr::haltMasterTask from its terminateTasks for the master task
// of a product step (JobMgr::terminateTasks does so).
#include <string>

#include "core/String.h"
#include "starter/StarterProcess.h"

class BvError;

// The binding: the library's handle and its two entry points ([0] swcr_halt, [1]
// swcr_checkpoint), null while not loaded.
extern void* libswcr_handle;
extern void* swcr_func[2];

// The library's path: "/opt/swcr/lib32/libswcr.so" under the product root.
std::string swcrLibraryPath();
// Opens the library and looks up both entry points; throws a new BvError (2512-027 when the
// library cannot be opened, 2512-713 when an entry point is missing; the library then stays
// open until closeSwcrLibrary).
void loadSwcrLibrary();
void closeSwcrLibrary();

// What swcr_halt answers: a status and a detail text (or null).
struct SwcrHaltResult {
    const char* status;
    const char* detail;
};

// The product's halt program of serial steps: "/opt/keltbv/Brev/resmgr/full/bin/bv_swr-halt"
// under the product root.
std::string swrHaltProgramPath();

// The product's checkpoint program (kind 11): everything it writes on its standard output and
// error is its message. Its end is handled once both its exit and the end of the pipe are seen.
class SwcrCheckpointProcess : public StarterProcess {
public:
    explicit SwcrCheckpointProcess(JobMgrBase* mgr) : StarterProcess(mgr, SWCR_CHECKPOINT) {}
    void readPipe() override;
    void terminated() override;

    string output;
    bool pipeEnded = false;
    bool exited = false;
};

// The argument vector of the product's checkpoint program (without the path): the program's
// name, the product job id, the checkpoint file and "-k" for a terminating checkpoint.
std::vector<std::string> swcrCkptArguments(const std::string& jobId, const std::string& file, bool terminate);
