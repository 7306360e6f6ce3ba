// bvsubmit: submits a job command file to the scheduler daemon of this machine.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands/CmdUtil.h"
#include "commands/Submit.h"
#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Version.h"

namespace {

void usage() { std::fprintf(stderr, "Usage: bvsubmit [-v] [-q] job_command_file\n"); }

constexpr CmdOption kOptions[] = {
    {'v', kNoMode, OptionTakes::Nothing, ""},
    {'q', kNoMode, OptionTakes::Nothing, ""},
    {'@', kNoMode, OptionTakes::Words, ""},
};

}  // namespace

int main(int argc, char** argv) {
    // A job command file's name may hold any character: the arguments are not checked.
    int rc = commandPrologue({"bvsubmit", {}, nullptr, false}, argc, argv);
    if (rc >= 0) return rc;
    bool quiet = false;
    std::string file;
    bool named = false;
    CmdOptions opt(kOptions, argc, argv);
    while (opt.next()) {
        switch (opt.letter()) {
        case 'v': return printVersionLine();
        case 'q': quiet = true; break;
        case '@':
            // One file.
            if (opt.list().size() == 1 && !named) {
                file = opt.list()[0];
                named = true;
                break;
            }
            [[fallthrough]];
        default: usage(); return 1;
        }
    }
    if (!named) {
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
