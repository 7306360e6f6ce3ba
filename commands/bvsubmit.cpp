// bvsubmit: submits a job command file to the scheduler daemon of this machine.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands/Submit.h"
#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Version.h"

static void usage() {
    std::fprintf(stderr, "Usage: bvsubmit [-v] [-q] job_command_file\n");
}

int main(int argc, char** argv) {
    bool quiet = false;
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-v")) {
            brev::printVersion("bvsubmit");
            return 0;
        } else if (!std::strcmp(argv[i], "-q")) {
            quiet = true;
        } else if (argv[i][0] == '-' || file) {
            usage();
            return 1;
        } else {
            file = argv[i];
        }
    }
    if (!file) {
        usage();
        return 1;
    }
    string error;
    if (BvConfig::readConfiguration(error) != 0 || !BvConfig::this_cluster) {
        std::fprintf(stderr, "bvsubmit: %s\n", error.c_str());
        return 1;
    }
    BvCluster* c = BvConfig::this_cluster;
    string me = BvConfig::localHostName();
    BvMachineStanza* m = c->localMachine();
    int port = c->streamPort(brev::DaemonKind::Schedd, m);
    // The scheduler daemon of this machine, reached at its configured address.
    std::string host = m && !m->address().empty() ? m->address().str() : me.str();
    SubmitResult r = submitJob(file, host, port, me.str());
    if (!quiet || r.exitCode != 0)
        std::fprintf(r.exitCode ? stderr : stdout, "%s\n", r.message.c_str());
    return r.exitCode;
}
