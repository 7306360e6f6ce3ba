// bvracctmrg: the scheduler daemons' history files merged into one global history file.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands/AcctMrgCommand.h"
#include "commands/CmdUtil.h"
#include "commands/CtlCommand.h"
#include "config/BvCluster.h"
#include "core/BvError.h"
#include "core/Log.h"
#include "core/Version.h"

namespace {

[[noreturn]] void usage(int code) {
    catOut(3, 1, "%1$s: Usage: bvracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n", MyName);
    std::fflush(brev::cmdOut());
    std::exit(code);
}

[[noreturn]] void help() {
    catOut(3, 8,
           "%1$s: Usage: bvracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]\n\nOptions:\n\n"
           " -?  Provides a short usage message.\n\n"
           " -H  Provides extended help information.\n\n"
           " -v  Outputs the name of the command, release number, service level,\n"
           "     service level date, and operating system used to build the command.\n\n"
           " -R  Collect reservation history rather than job history.\n\n"
           " -h  <hostlist>\n"
           "     Specifies a blank delimited list of machines from which to collect data.\n"
           "     The default is all machines in the Brevane cluster.\n\n"
           " -d  <directory>\n"
           "     Specifies the directory to hold the new global history file. If not\n"
           "     specified, the directory specified in the GLOBAL_HISTORY keyword in the\n"
           "     configuration file is used.\n\n"
           "bvracctmrg merges individual machine history files together into a single\n"
           "history file named globalhist.YYYYMMDDHHmm or, if -R is used,\n"
           "reservation_globalhist.YYYYMMDDHHmm. By default, it collects data from\n"
           "all the machines identified in the administration file. To override the\n"
           "default, specify a machine or a list of machines using the -h flag.\n",
           MyName);
    std::fflush(brev::cmdOut());
    std::exit(0);
}

// One machine's history into the global file, reported; false when it failed.
bool transfer(AcctMrgCommand& cmd, BvCluster* cfg, const string& h) {
    const char* host = h.c_str();
    switch (cmd.sendTransaction(1, h)) {
    case AcctMrgCommand::DONE:
        catOut(3, 9, "%1$s: History transferred successfully from %2$s (%3$ld bytes)\n", MyName, host,
               (long)cmd.bytes);
        return true;
    case AcctMrgCommand::SEND_FAILED:
        catOut(1, 12, "%1$s: 2512-017 Command transmission to Brev_schedd on host %2$s failed.\n", MyName, host);
        return false;
    case AcctMrgCommand::NO_SPACE:
        catOut(3, 5, "%1$s: 2512-150 Not enough available filesystem space for %2$s. Transfer from %3$s aborted.\n",
               MyName, cmd.outputFile.c_str(), host);
        return false;
    case AcctMrgCommand::EMPTY: catOut(3, 3, "%1$s: History file has a length of 0 on host %2$s.\n", MyName, host); return true;
    case AcctMrgCommand::NO_FILE: catOut(3, 2, "%1$s: No history file is available on host %2$s.\n", MyName, host); return true;
    case AcctMrgCommand::RECEIVE_FAILED:
        catOut(3, 6, "%1$s: Error receiving history file from %2$s.\n", MyName, host);
        return false;
    case AcctMrgCommand::REFUSED:
        catOut(3, 6, "%1$s: Error receiving history file from %2$s.\n", MyName, host);
        catOut(8, 35,
               "%1$s: 2512-193 %2$s is enabled for this Brevane cluster. Only members of the %3$s group %4$s are permitted to issue this command.\n",
               MyName, "WARDEX", "WARDEX", cfg->value("SEC_ADMIN_GROUP").c_str());
        return false;
    default:
        catOut(1, 15, "%1$s: 2512-021 Cannot connect to Brev_schedd on host %2$s.\n", MyName, host);
        return false;
    }
}

constexpr CmdOption kOptions[] = {
    {'H', kNoMode, OptionTakes::Nothing, ""},
    {'?', kNoMode, OptionTakes::Nothing, ""},
    {'v', kNoMode, OptionTakes::Nothing, ""},
    {'R', kNoMode, OptionTakes::Nothing, ""},
    {'h', kNoMode, OptionTakes::Words, ""},
    {'d', kNoMode, OptionTakes::Value, ""},
};

}  // namespace

int main(int argc, char** argv) {
    // Its messages go to standard output; any argument that begins with "-?" asks for the usage.
    int rc = commandPrologue({"bvracctmrg", {{"-?", []() -> int { usage(0); }, true}}, nullptr, true, 1, true},
                             argc, argv);
    if (rc >= 0) return rc;
    int reservation = 0;
    std::vector<string> hosts;
    const char* dir = nullptr;
    CmdOptions opt(kOptions, argc, argv, CmdOptions::Letters);
    while (opt.next()) {
        switch (opt.letter()) {
        case 'H': help();
        case 'v': return printVersionLine();
        case 'R': reservation = 1; break;
        case 'd': dir = opt.value(); break;
        case 'h':
            // The host after -h and the words that follow it up to an option word.
            hosts.assign(opt.list().begin(), opt.list().end());
            break;
        default: usage(1);
        }
    }
    if (opt.index() < argc) usage(1);

    try {
        AcctMrgCommand cmd(MyName, reservation);
        BvCluster* cfg = cmd.config();
        if (cfg && strcasecmp(cfg->value("SECURITY_MECHANISM").c_str(), "WARDEX") == 0 &&
            cfg->value("SEC_ADMIN_GROUP").empty()) {
            catOut(8, 34,
                   "%1$s: 2512-191 %2$s is enabled for this Brevane cluster. The %3$s keyword of the configuration file must be assigned a value.\n",
                   MyName, "WARDEX", "SEC_ADMIN_GROUP");
            return 1;
        }
        switch (cmd.verifyConfig()) {
        case -1: catOut(1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName); return 1;
        case -2:
            catOut(1, 8, "%1$s: 2512-007 BREV_ADMIN not specified in configuration file!\nNo administrator commands are permitted.\n",
                   MyName);
            return 1;
        case -3:
            catOut(1, 18, "%1$s: 2512-025 Only the Brevane administrator is permitted to issue this command.\n", MyName);
            return 1;
        default: break;
        }
        if (dir) cmd.outputDir = dir;
        if (cmd.outputDir.empty()) {
            catOut(3, 7,
                   "%1$s: 2512-152 GLOBAL_HISTORY is not specified in config file\nand user did not specify output directory.\n",
                   MyName);
            return 1;
        }
        if (hosts.empty()) {
            if (getClusterMachineNamesFromResd(hosts) < 0) {
                catOut(1, 17, "%1$s: 2512-024 Error occurred getting cluster hostnames.\n", MyName);
                return 1;
            }
        } else {
            for (string& h : hosts) adjustHostName(h);
        }
        cmd.buildFileName();
        int failures = 0;
        for (const string& h : hosts)
            if (!transfer(cmd, cfg, h)) ++failures;
        return failures ? 1 : 0;
    } catch (BvError* e) {
        std::fprintf(brev::cmdOut(), "%s\n", e->explain().c_str());
        delete e;
        return 1;
    }
}
