// bvsubmit: submits a job command file to the scheduler daemon of this machine; a job for
// another cluster (cluster_list) is followed until the other cluster has it.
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
    // A job for another cluster reports its way here as it goes.
    RemoteReports remote;
    if (c->multiclusterOn()) remote.thisCluster = c->clusterName().str();
    long long wait = c->intValue("REMOTE_SUBMIT_WAIT", 300);
    remote.waitSeconds = wait > 0 && wait < 86400 ? (int)wait : 300;
    remote.print = [quiet](bool error, const std::string& line) {
        if (error || !quiet) std::fprintf(error ? stderr : stdout, "%s\n", line.c_str());
        std::fflush(error ? stderr : stdout);
    };
    SubmitResult r = submitJob(file, host, port, me.str(), &remote);
    if (!r.message.empty() && (!quiet || r.exitCode != 0))
        std::fprintf(r.exitCode ? stderr : stdout, "%s\n", r.message.c_str());
    return r.exitCode;
}
