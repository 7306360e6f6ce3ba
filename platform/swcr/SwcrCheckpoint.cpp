// Stand-in of the product's checkpoint program: bv_swcr-checkpoint <job id> <checkpoint
// file> [-k]. It records the call, makes the checkpoint file (a directory holding "jobid"),
// and with -k halts the job's processes after the checkpoint. Exit 0 is a checkpoint taken; a
// checkpoint that cannot be made (no such directory, not the owner's to write) ends with 1
// and the reason on standard error.
//
// A file "swcr.ctl" in the directory of the checkpoint file changes what it does: "exit N
// TEXT..." writes TEXT on standard error and ends with exit code N; "hang" writes its process
// id into "swcr.pid" there and waits: an interrupt (the abort) ends it with exit code 1.
// With BV_SWCR_LOG set, a line naming the checkpoint is added to that trace file.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SwcrStandIn.h"
#include "core/Version.h"

namespace {
volatile sig_atomic_t interrupted = 0;
void onInterrupt(int) { interrupted = 1; }
std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strncmp(argv[1], "-v", 2) == 0) {
        brev::printVersion("bv_swcr-checkpoint");
        return 0;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    swcr::record("bv_swcr-checkpoint", args);
    if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "-k") != 0)) {
        std::fprintf(stderr, "usage: bv_swcr-checkpoint jobid checkpoint_file [-k]\n");
        return 2;
    }
    std::string jobId = argv[1], file = argv[2], dir = dirOf(file);
    if (const char* trace = std::getenv("BV_SWCR_LOG"))
        std::ofstream(trace, std::ios::app) << "checkpoint " << jobId << " " << file << "\n";
    std::string mode, line;
    {
        std::ifstream ctl(dir + "/swcr.ctl");
        std::getline(ctl, line);
        std::istringstream words(line);
        words >> mode;
        if (mode == "exit") {
            int code = 0;
            words >> code;
            std::string text;
            std::getline(words, text);
            if (!text.empty() && text[0] == ' ') text.erase(0, 1);
            std::fprintf(stderr, "%s\n", text.c_str());
            return code;
        }
    }
    if (mode == "hang") {
        struct sigaction sa{};
        sa.sa_handler = onInterrupt;
        ::sigaction(SIGINT, &sa, nullptr);
        std::ofstream(dir + "/swcr.pid") << ::getpid() << "\n";
        while (!interrupted) ::pause();
        std::fprintf(stderr, "bv_swcr-checkpoint: checkpoint of %s interrupted\n", jobId.c_str());
        return 1;
    }
    // A checkpoint that cannot be written is no checkpoint: say why and end with a failure.
    if (::mkdir(file.c_str(), 0700) != 0 && errno != EEXIST) {
        int e = errno;
        std::fprintf(stderr, "bv_swcr-checkpoint: cannot make the checkpoint %s: %s\n", file.c_str(), std::strerror(e));
        return 1;
    }
    {
        std::ofstream id(file + "/jobid");
        id << jobId << "\n";
        id.flush();
        if (!id) {
            std::fprintf(stderr, "bv_swcr-checkpoint: cannot write the checkpoint %s\n", file.c_str());
            return 1;
        }
    }
    if (argc == 4) swcr::haltJob(jobId);
    return 0;
}
