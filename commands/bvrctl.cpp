// bvrctl: an administrator's control of the daemons of this machine, of a named machine or of
// every machine of the cluster.
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "commands/CmdUtil.h"
#include "commands/CtlCommand.h"
#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvMasterConfig.h"
#include "config/BvStanza.h"
#include "config/CmdParms.h"
#include "core/Log.h"
#include "core/Version.h"

namespace {

int silent = 0;
const char* keyword = "";

const char* kShortUsage = "%1$s: Usage: bvrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n";

[[noreturn]] void shortUsage(int code) {
    std::fprintf(brev::cmdOut(), kShortUsage, MyName);
    std::fflush(brev::cmdOut());
    std::exit(code);
}

[[noreturn]] void longUsage(int code) {
    if (!silent) {
        FILE* f = brev::cmdOut();
        std::fprintf(f, kShortUsage, MyName);
        static const char* lines[] = {
            "\t-H means \"display usage\"",
            "\t-v means \"display command version\"",
            "\t-q means \"display error messages only\"",
            "\t-g means \"send command to all machines in the cluster\"",
            "\t-h means \"send command to <hostname>\"",
            "Where <keyword> is one of",
            "\t\"version\"", "\t\"start\"", "\t\"stop\"", "\t\"recycle\"", "\t\"reconfig\"", "\t\"dumplogs\"",
            "\t\"drain [jobmgr]\"", "\t\"resume [jobmgr]\"", "\t\"capture <eventname>\"", "\t\"ckconfig\"",
            "\t\"rmshm\""};
        for (const char* l : lines) std::fprintf(f, "%s\n", l);
        std::fflush(f);
    }
    std::exit(code);
}

void sent(const string& host) {
    if (!silent) catOut(8, 3, "%1$s: Sent %2$s command to host %3$s\n", MyName, keyword, host.c_str());
}

void pause100ms() {
    struct timespec t = {0, 100 * 1000 * 1000};
    nanosleep(&t, nullptr);
}

// Runs the configurator's command line (words after the program) on a host: locally from its
// argument vector, elsewhere through the remote shell. 0 when it ran and succeeded.
int execCommand(const string& shell, const string& host, const std::vector<string>& words, const string& local) {
    if (host == local) {
        int st = brev::runAndWait(words);
        if (st == 0) {
            sent(host);
            return 0;
        }
        catErr(8, 10, "%1$s: 2512-183 Error occurred sending %2$s command to %3$s\n", MyName, keyword, host.c_str());
        return -1;
    }
    if (!brev::plainHostName(host)) {
        catErr(8, 6, "%s: Unable to reach host %s.\n", MyName, host.c_str());
        return -1;
    }
    std::vector<string> argv = {shell, host, string("-n")};
    argv.insert(argv.end(), words.begin(), words.end());
    string line;
    for (const string& w : words) line += (line.empty() ? "" : " ") + w;
    dprintfx(D_ALWAYS, "Sending %s(%s) command to node %s\n", keyword, line.c_str(), host.c_str());
    int st = brev::runAndWait(argv, 3);
    if (st != 0) {
        catErr(8, 6, "%s: Unable to reach host %s.\n", MyName, host.c_str());
        return -1;
    }
    sent(host);
    return 0;
}

int reconfigureRegisteredHosts(int code, bool all, const string& target, const string& shell, const string& local) {
    std::vector<string> words = {brev::configuratorPath()};
    if (code == CtlParms::CTL_RMSHM) {
        words.push_back(string("-d"));
    } else {
        words.push_back(string("-u"));
        words.push_back(string(code == CtlParms::CTL_RECONFIG ? "reconfig"
                               : code == CtlParms::CTL_RECYCLE ? "recycle"
                                                               : "stop"));
    }
    if (!all) return execCommand(shell, target, words, local);
    std::vector<string> hosts;
    int n = getRegisteredHostNames(hosts);
    if (n < 0) catErr(1, 17, "%1$s: 2512-024 Error occurred getting cluster hostnames.\n", MyName);
    if (n <= 0) {
        dprintfx(D_ALWAYS, "%s No registered hosts were found in the database\n", MyName);
        return n < 0 ? -1 : 0;
    }
    dprintfx(D_ALWAYS, "%s Received %d registered hosts from the database\n", MyName, n);
    int result = 0;
    for (const string& h : hosts) {
        int rc = execCommand(shell, h, words, local);
        if (rc != 0) result = rc;
        if (code == CtlParms::CTL_RECYCLE || code == CtlParms::CTL_RECONFIG) pause100ms();
    }
    return result;
}

void absorb(int) {}

// Runs a program and waits for it: its wait status, or -1 when it could not be run; a
// program that is not there is named.
int runProgram(const std::vector<string>& av, int closeFrom) {
    int st = brev::runAndWait(av, closeFrom);
    if (st == -1 && access(av[0].c_str(), X_OK) != 0)
        catErr(1, 26, "%1$s: 2512-034 File %2$s not found.\n", MyName, av[0].c_str());
    return st;
}

// The options; -g and -h name the machines and exclude each other.
constexpr CmdOption kOptions[] = {
    {'h', kNoMode, OptionTakes::Value, "g"},
    {'a', kNoMode, OptionTakes::Nothing, ""},
    {'v', kNoMode, OptionTakes::Nothing, ""},
    {'g', kNoMode, OptionTakes::Nothing, "h"},
    {'q', kNoMode, OptionTakes::Nothing, ""},
    {'s', kNoMode, OptionTakes::Nothing, ""},
    {'?', kNoMode, OptionTakes::Nothing, ""},
    {'H', kNoMode, OptionTakes::Nothing, ""},
};

// The options up to the keyword: -g (all), the host of -h (empty without); returns the index
// of the keyword. -H, -v and the mistakes end the command here.
int parseOptions(int argc, char** argv, bool& all, string& host) {
    CmdOptions opt(kOptions, argc, argv, CmdOptions::Letters);
    while (opt.next()) {
        if (opt.conflict()) {
            const char a[] = {'-', (char)opt.letter(), '\0'};
            catErr(1, 31, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
                   MyName, a, CmdOptions::excludedList(*opt.option()).c_str());
            shortUsage(1);
        }
        switch (opt.letter()) {
        case 'H': longUsage(0);
        case 'a':
        case 's': longUsage(1);
        case 'v':
            brev::printVersion(MyName, brev::cmdOut(), "4.1.0.6", "2010/06/04");
            std::exit(0);
        case 'q': silent = 1; break;
        case 'g': all = true; break;
        case 'h': host = opt.value(); break;
        default:
            // -? asks for the usage; an unknown letter, or -h without a host, is a mistake.
            shortUsage(opt.index() > 1 && std::strcmp(argv[opt.index() - 1], "-?") == 0 ? 0 : 1);
        }
    }
    int first = opt.index();
    if (first >= argc || std::strcmp(argv[first], "-") == 0) longUsage(1);
    for (int i = first + 1; i < argc; ++i)
        if (argv[i][0] == '-') longUsage(1);
    return first;
}

// The keyword and its words after the options: the control code. A keyword that is not
// valid ends the command with the usage.
int parseKeyword(int argc, char** argv, int first, CtlParms& parms) {
    keyword = argv[first];
    int rc = parms.setResmgrCtlParms(argc, argv, first);
    if (rc == -1) {
        catErr(8, 9, "%1$s: 2512-182 The keyword %2$s is not valid.\n", MyName, keyword);
        longUsage(1);
    }
    if (rc == -2) {
        catErr(8, 12, "%1$s: 2512-185 No event name specified for capture. Command was not sent.\n", MyName);
        longUsage(1);
    }
    return parms.controlCode();
}

// What the configuration must hold before anything is sent: -1 to go on, otherwise the
// command ends with the result (reported).
int checkConfiguration(ControlCommand& ctl, BvCluster* cfg, int code) {
    if (cfg && strcasecmp(cfg->value("SECURITY_MECHANISM").c_str(), "WARDEX") == 0) {
        for (const char* kw : {"SEC_ADMIN_GROUP", "SEC_SERVICES_GROUP"})
            if (cfg->value(kw).empty()) {
                catErr(8, 34,
                       "%1$s: 2512-191 %2$s is enabled for this Brevane cluster. The %3$s keyword of the configuration file must be assigned a value.\n",
                       MyName, "WARDEX", kw);
                return 1;
            }
    }
    switch (ctl.verifyConfig()) {
    case 0: return -1;
    case -1: catErr(1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName); return 1;
    case -2:
        catErr(1, 8, "%1$s: 2512-007 BREV_ADMIN not specified in configuration file!\nNo administrator commands are permitted.\n",
               MyName);
        return 1;
    case -8: catErr(1, 26, "%1$s: 2512-034 File %2$s not found.\n", MyName, ctl.missingFile().c_str()); return 1;
    case -3:
        // Anyone may start the system: the master refuses to run without root.
        if (code == CtlParms::CTL_START) return -1;
        catErr(1, 18, "%1$s: 2512-025 Only the Brevane administrator is permitted to issue this command.\n", MyName);
        return 1;
    default: return 1;
    }
}

// The remote shell of the configuration; empty after a refusal (reported).
string remoteShell(BvCluster* cfg) {
    string shell = cfg->value("BV_RSH_COMMAND");
    if (shell.empty() || strcasecmp(shell.c_str(), "default") == 0) return string("/usr/bin/rsh");
    if (access(shell.c_str(), F_OK) == 0) return shell;
    catErr(26, 181,
           "%1$s: 2512-629 The configuration keyword %2$s is set to \"%3$s\".  However, \"%4$s\" is not found on the system.  Please verify that the full path name of the executable is specified.\n",
           MyName, "BV_RSH_COMMAND", shell.c_str(), shell.c_str());
    return string();
}

// The control of one machine after another.
struct HostControl {
    ControlCommand& ctl;
    BvCluster* cfg;
    CtlParms& parms;
    int code;
    string shell, local, lang, configurator;

    // False when the machine's control failed (reported).
    bool run(const string& h) {
        bool remote = h != local;
        if (remote && !brev::plainHostName(h)) {
            catErr(8, 6, "%s: Unable to reach host %s.\n", MyName, h.c_str());
            return false;
        }
        switch (code) {
        case CtlParms::CTL_VERSION:
        case CtlParms::CTL_CKCONFIG: return master(h, remote, code == CtlParms::CTL_VERSION ? "-E" : "-c");
        case CtlParms::CTL_RMSHM: {
            std::vector<string> av = remote ? std::vector<string>{shell, h, configurator, string("-d")}
                                            : std::vector<string>{configurator, string("-d")};
            return runProgram(av, remote ? 3 : 0) == 0;
        }
        case CtlParms::CTL_START: return start(h, remote);
        default: return send(h);
        }
    }

    // The master program of the machine with the flag.
    bool master(const string& h, bool remote, const char* flag) {
        std::vector<string> av;
        if (remote) {
            // The remote shell parses its words again: only a plain locale name goes.
            if (!brev::plainLocale(lang)) {
                catErr(1, 32, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n", MyName,
                       lang.c_str(), "LANG");
                return false;
            }
            av = {shell, h, string("-n"), "LANG=" + lang, ctl.masterPath(), string(flag)};
        } else {
            av = {ctl.masterPath(), string(flag)};
        }
        return runProgram(av, remote ? 3 : 0) != -1;
    }

    bool start(const string& h, bool remote) {
        if (cfg->machineAuthenticate() && !cfg->machine(h)) {
            catOut(8, 5, "%s: Host name %s not in machine list.\n", MyName, h.c_str());
            catOut(8, 6, "%s: Not starting Brevane on %s.\n", MyName, h.c_str());
            return true;
        }
        std::vector<string> av;
        if (remote) {
            // This command where the programs are installed (the same path on every machine).
            string self = cfg->binDir() + "/bvrctl";
            if (access(self.c_str(), X_OK) != 0) self = cfg->releaseDir() + "/resmgr/full/bin/bvrctl";
            av = {shell, h, string("-n"), self};
            if (silent) av.push_back(string("-q"));
            av.push_back(string("start"));
        } else {
            if (!silent) catOut(8, 2, "%1$s: Attempting to start Brevane on host %2$s\n", MyName, h.c_str());
            av = {ctl.masterPath()};
            if (silent) av.push_back(string("-q"));
            // The master's core-dump directory, when the configuration names one.
            string dir = cfg->isSet("MASTER_ARGS") ? cfg->args(brev::DaemonKind::Master) : string();
            if (!dir.empty() && dir != "/tmp") {
                av.push_back(string("-C"));
                av.push_back(dir);
            }
        }
        bool ok = runProgram(av, remote ? 3 : 0) == 0;
        if (!ok) catOut(8, 6, "%s: Not starting Brevane on %s.\n", MyName, h.c_str());
        if (remote) pause100ms();
        return ok;
    }

    // The control transaction to the machine's master.
    bool send(const string& h) {
        bool ok = ctl.sendTransaction(parms, 3, h);
        if (ok) {
            sent(h);
        } else if (ctl.status() != -3) {
            catErr(8, 10, "%1$s: 2512-183 Error occurred sending %2$s command to %3$s\n", MyName, keyword, h.c_str());
        } else if (strcasecmp(cfg->value("SECURITY_MECHANISM").c_str(), "WARDEX") == 0) {
            catErr(8, 35,
                   "%1$s: 2512-193 %2$s is enabled for this Brevane cluster. Only members of the %3$s group %4$s are permitted to issue this command.\n",
                   MyName, "WARDEX", "UNIX", cfg->value("SEC_ADMIN_GROUP").c_str());
        } else {
            catErr(1, 18, "%1$s: 2512-025 Only the Brevane administrator is permitted to issue this command.\n", MyName);
        }
        if (code == CtlParms::CTL_RECYCLE || code == CtlParms::CTL_RECONFIG) pause100ms();
        return ok;
    }
};

}  // namespace

int main(int argc, char** argv) {
    int rc = commandPrologue({"bvrctl", {}}, argc, argv);
    if (rc >= 0) return rc;
    bool all = false;
    string host;
    int first = parseOptions(argc, argv, all, host);
    CtlParms parms;
    int code = parseKeyword(argc, argv, first, parms);
    if (code == CtlParms::CTL_RMSHM && !all && host.empty())
        return runProgram({brev::configuratorPath(), string("-d")}, 0) == 0 ? 0 : 1;

    ControlCommand ctl(MyName);
    BvCluster* cfg = ctl.config();
    if ((rc = checkConfiguration(ctl, cfg, code)) >= 0) return rc;
    const string local = ctl.localHost();
    string target = host.empty() ? local : string(host);
    adjustHostName(target);
    if (code == CtlParms::CTL_CKCONFIG && all) {
        catErr(1, 32, "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n", MyName, "-g",
               "ckconfig");
        all = false;
    }
    string shell = remoteShell(cfg);
    if (shell.empty()) return 1;
    BvMasterConfig* master = cfg->masterConfig();
    if ((code == CtlParms::CTL_STOP || code == CtlParms::CTL_RECYCLE || code == CtlParms::CTL_RECONFIG ||
         code == CtlParms::CTL_RMSHM) &&
        master && (master->flags() & (BvMasterConfig::CONFIG_IN_DATABASE | 0x4)))
        return reconfigureRegisteredHosts(code, all, target, shell, local) == 0 ? 0 : 1;

    // A reconfiguration asked from a machine outside the cluster's list leaves this machine's
    // own configuration out of date.
    if (code == CtlParms::CTL_RECONFIG && cfg->machineAuthenticate() && !cfg->machine(local)) cfg->set_config_count(0);

    std::vector<string> hosts;
    if (all) {
        // The machines the resource manager knows, then the configured ones it has not heard
        // from (yet, or since it stopped with the cluster: a start of every machine finds no
        // resource manager to ask).
        bool asked = getClusterMachineNamesFromResd(hosts) >= 0;
        std::vector<BvMachineStanza*> listed;
        for (const string& h : hosts) listed.push_back(cfg->machine(h));
        for (BvMachineStanza* m : cfg->machines())
            if (std::find(listed.begin(), listed.end(), m) == listed.end()) hosts.push_back(m->name());
        if (!asked && hosts.empty()) {
            catErr(1, 17, "%1$s: 2512-024 Error occurred getting cluster hostnames.\n", MyName);
            return 1;
        }
    } else {
        hosts.push_back(target);
    }
    if (code != CtlParms::CTL_VERSION) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = absorb;
        sigfillset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
    }
    const char* langEnv = getenv("LANG");
    HostControl control{ctl, cfg, parms, code, shell, local, string(langEnv ? langEnv : ""), brev::configuratorPath()};
    int errors = 0;
    for (const string& h : hosts)
        if (!control.run(h)) ++errors;
    return errors ? 1 : 0;
}
