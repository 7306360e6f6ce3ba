// bvrconfig: fills the configuration database from configuration files (-i), shows (-d) and
// changes (-c) keyword values per machine.
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/CmdUtil.h"
#include "commands/ConfigCommand.h"
#include "commands/ResMgrApi.h"
#include "config/BvMasterConfig.h"
#include "config/BvrConfig.h"
#include "core/Log.h"
#include "core/Version.h"
#include "dbapi/DBConnection.h"
#include "dbapi/DBLibrary.h"
#include "dbapi/TxObject.h"

namespace {

const char* kUsage =
    "%1$s: Usage: bvrconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t topology_file] | [-h hostlist] "
    "{-d keywords ... | -c keyword=value ...}\n";

// The options: -i initialises (mode 0), -c changes (1), -d displays (2).
constexpr CmdOption kOptions[] = {
    {'q', kNoMode, OptionTakes::Nothing, ""},
    {'i', 0, OptionTakes::Nothing, "cd"},
    {'t', kNoMode, OptionTakes::Value, ""},
    {'f', kNoMode, OptionTakes::Words, ""},
    {'h', kNoMode, OptionTakes::Words, ""},
    {'d', 2, OptionTakes::Words, "ci"},
    {'c', 1, OptionTakes::Words, "di"},
};

// The temporary files of -t; empty while there is none.
char topology_config[4096];
char topology_admin[4096];
mode_t g_master_mode = 0644;
// The master configuration file made by this run (removed again by a roll-back).
std::string g_created;
// A change of the master configuration file that a caught signal rolls back.
bool g_pending = false;
std::string g_pendingPath, g_pendingSaved;

void usage(int exitCode) {
    catErr(61, 21, kUsage, "bvrconfig");
    std::exit(exitCode);
}

void help() {
    catOut(61, 22,
           "%1$s: Usage: bvrconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t topology_file] | [-h hostlist] "
           "{-d keywords ... | -c keyword=value ...}\n\n"
           "    -?  Provides a short usage message.\n"
           "    -H  Provides extended help information.\n"
           "    -v  Outputs the name of the command, release number, service level,\n"
           "        service level date, and operating system used to build the command.\n"
           "    -q  Quiet mode for initialization database procedure.\n"
           "    -i  Initializes the configuration database.\n"
           "    -f config_file_list\n"
           "        Is a blank-delimited list of configuration files which are used\n"
           "        to initialize the database\n"
           "    -t topology_file\n"
           "        Specifies an Vantrel Cluster Configuration file.\n"
           "    -h hostlist\n"
           "        Is a blank-delimited list of machines.\n"
           "    -d keywords\n"
           "        Displays the values of the keywords for the machines of -h,\n"
           "        else of the default machine.\n"
           "    -c keyword=value\n"
           "        Changes the keywords for the machines of -h, else for the\n"
           "        default machine.\n",
           "bvrconfig");
    std::exit(0);
}

// Two modes given: the message names them in the order -i, -d, -c.
void incompatible(int opt, int earlier) {
    const char* order = "idc";
    if (std::strchr(order, opt) > std::strchr(order, earlier)) std::swap(opt, earlier);
    const char a[] = {'-', (char)opt, '\0'}, b[] = {'-', (char)earlier, '\0'};
    catErr(1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", MyName, a, b);
    usage(1);
}

void file_rollback(const char* path, const std::string& saved);

void sigHandler(int) {
    if (g_pending) file_rollback(g_pendingPath.c_str(), g_pendingSaved);
    std::exit(1);
}

void atexit_cleanup_tmp_config() {
    for (char* name : {topology_config, topology_admin}) {
        if (!*name) continue;
        unlink(name);
        *name = '\0';
    }
}

// Traces of the database library go to the command's debug output.
void traceToLog(const char* format, va_list ap) { vdprintfx(D_DATABASE, format, ap); }

// y or n from standard input; the end of input answers n.
bool answerYes() {
    for (;;) {
        std::fflush(brev::cmdOut());
        int c = std::getchar();
        if (c == EOF) {
            std::fputc('\n', brev::cmdOut());
            return false;
        }
        int rest = c;
        while (rest != '\n' && rest != EOF) rest = std::getchar();
        if (c == 'y' || c == 'Y') return true;
        if (c == 'n' || c == 'N') return false;
        if (rest == EOF) return false;
        catOut(61, 9, "Enter y or n: ");
    }
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void file_rollback(const char* path, const std::string& saved) {
    g_pending = false;
    if (path && !saved.empty()) {
        if (brev::replaceFile(path, saved, g_master_mode))
            dprintfx(D_FULLDEBUG, "DEBUG - %s is roll-back.\n", path);
    } else if (path && g_created == path) {
        unlink(path);
    }
    catOut(61, 2, "%1$s: The database was not initialized.\n", MyName);
}

// The messages of a failed bvr_config.
void explainFailure(int rc, BvError* error) {
    if (error) {
        char* t = bvr_error(error, 1);
        std::free(t);
    }
    switch (rc) {
        case -2:
        case -4: catErr(61, 3, "%1$s: A database operation was not successful.\n", dprintf_command()); break;
        case -3:
            catErr(59, 13, "%1$s: 2544-013 Configuration errors were found when checking the configuration data.\n",
                   dprintf_command());
            break;
        case -10:
            std::fprintf(brev::cmdErr(),
                         "%s: 2599-999 Failed to open %s. Check that the ODBC library package is installed and retry.\n",
                         dprintf_command(), "libodbc.so");
            break;
        case -11:
            catErr(59, 17, "%1$s: 2544-017 A value for the keyword BrevDB is not specified in the master configuration file.\n",
                   dprintf_command());
            break;
        case -1: case -5: case -6: case -7: case -8: case -9: case -12: case -13: case -14:
            dprintfx(D_FULLDEBUG, "Ret %d from bvr_config.\n", rc);
            break;
        default: dprintfx(D_FULLDEBUG, "Unknown return code %d from bvr_config.\n", rc); break;
    }
}

char* valueOf(const char* path, const char* key) { return path ? get_config_value(path, key, 0) : nullptr; }

// -i: the master configuration file names the database, the database is checked, and the
// files are loaded.
int initialise(bool quiet, const std::vector<std::string>& fileList, const char* topology) {
    if (geteuid() != 0 || getegid() != 0) {
        catErr(32, 30, "%1$s: 2539-615 The %2$s command must be run as root.\n", MyName, "-i");
        std::exit(255);
    }
    const char* loc = dsn_location_file();
    dprintfx(D_FULLDEBUG, "DEBUG - Extract DSN from file %s ...\n", loc);
    char* dsnFromFile = get_dsn(loc);
    dprintfx(D_FULLDEBUG, "DEBUG - %s\n", dsnFromFile ? "DSN found." : "No DSN found.");
    char* cfg = get_brev_cfg();
    std::string path = cfg ? cfg : BvMasterConfig::path().str();
    if (cfg) {
        struct stat st {};
        if (stat(cfg, &st) != 0) {
            catErr(1, 22, "%1$s: 2512-030 Cannot stat file %2$s.\n", MyName, cfg);
            std::exit(1);
        }
        g_master_mode = st.st_mode & 07777;
    }
    std::string saved, dsn;
    char* brevConfig = valueOf(cfg, "BrevConfig");
    if (dsnFromFile) {
        dsn = dsnFromFile;
        if (!cfg) {
            std::string text = "BrevUserid = brev\nBrevGroupid = brev\nBrevDB = " + dsn + "\n";
            if (!brev::replaceFile(path, text, g_master_mode)) {
                catErr(1, 55, "%1$s: 2512-409 unable to create file %2$s.\n", MyName, path.c_str());
                std::exit(1);
            }
            g_created = path;
            cfg = strdup(path.c_str());
        } else {
            char* db = valueOf(cfg, "BrevDB");
            if (!db || strcasecmp(db, dsn.c_str()) != 0) {
                std::string changed;
                brev::commentOut(readFile(cfg), "brevdb", nullptr, "BrevDB = " + dsn + "\n", saved, changed);
                brev::replaceFile(cfg, changed, g_master_mode);  // left as it was when it cannot be written
            }
            std::free(db);
        }
    } else {
        char* db = valueOf(cfg, "BrevDB");
        if (!db || !*db || strcasecmp(db, "none") == 0) {
            catErr(59, 11,
                   "%1$s: 2544-011 No Data Source Name (DSN) was provided to identify the database which will "
                   "contain Brevane database tables.\n",
                   MyName);
            std::exit(1);
        }
        dsn = db;
        std::free(db);
    }
    if (brevConfig) {
        std::string before, changed;
        brev::commentOut(readFile(cfg), "brevconfig", "brevconfigshmkey", "", before, changed);
        if (brev::replaceFile(cfg, changed, g_master_mode)) {
            dprintfx(D_FULLDEBUG, "DEBUG - configure BrevConfig = %s is commented in %s.\n", brevConfig, cfg);
            if (saved.empty()) saved = before;
        }
    }

    g_pendingPath = cfg;
    g_pendingSaved = saved;
    g_pending = true;
    // A connection string's password never reaches the terminal.
    const std::string shownDsn = dbMaskSecrets(dsn);

    // The database: reachable, and holding a configuration already or not.
    if (DBConnectionPool::init(dsn, nullptr, nullptr, nullptr, 1, 1) != 0 || !DBConnectionPool::Instance() ||
        DBConnectionPool::Instance()->availableCount() < 1) {
        catErr(59, 1, "%1$s: 2544-001 Cannot connect to the database defined by the DSN stanza %2$s.\n", MyName,
               shownDsn.c_str());
        file_rollback(cfg, saved);
        std::exit(255);
    }
    {
        TxObject tx(DBConnectionPool::Instance());
        if (!tx.connected()) {
            catErr(59, 2, "%1$s: 2544-002 Cannot get a connection from the database connection pool.\n", MyName);
            file_rollback(cfg, saved);
            std::exit(255);
        }
        tx.setAutoCommit(false);
        RBV_Cluster rec;
        if (tx.query(rec, 1u) != 0) {
            catOut(61, 4, "Brevane tables are being created in the %1$s database.\n", shownDsn.c_str());
        } else if (quiet) {
            catOut(61, 6,
                   "The database specified, %1$s, already contains Brevane configuration data.\nAll configuration "
                   "data in the Brevane tables is replaced.\n",
                   shownDsn.c_str());
        } else {
            catOut(61, 5,
                   "The database specified, %1$s, already contains Brevane configuration data.\nDo you want to "
                   "replace the Brevane configuration data? (y/n): ",
                   shownDsn.c_str());
            if (!answerYes()) {
                file_rollback(cfg, saved);
                std::exit(0);
            }
        }
    }
    DBConnectionPool::terminate();

    // The files to load.
    std::vector<std::string> list;
    if (!fileList.empty())
        list = fileList;
    else if (brevConfig)
        for (const string& f : BvMasterConfig::splitList(brevConfig)) list.push_back(f.str());
    else if (struct passwd* pw = getpwnam("brev")) {
        std::string home = std::string(pw->pw_dir) + "/Brev_config";
        if (access(home.c_str(), F_OK) == 0) list.push_back(home);
    }
    if (list.empty())
        if (const char* sample = sample_config_file()) list.push_back(sample);
    std::string listText;
    for (auto& f : list) listText += f + "\n";
    if (topology) {
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = tmp && *tmp ? tmp : "/tmp";
        std::snprintf(topology_config, sizeof topology_config, "%s/Brev_config.XXXXXX", dir.c_str());
        std::snprintf(topology_admin, sizeof topology_admin, "%s/Brev_admin.XXXXXX", dir.c_str());
        std::atexit(atexit_cleanup_tmp_config);
        int a = mkstemp(topology_config);
        if (a < 0) *topology_config = '\0';
        else close(a);
        int b = mkstemp(topology_admin);
        if (b < 0) *topology_admin = '\0';
        else close(b);
        if (*topology_config && *topology_admin && gen_tmp_configs(topology, topology_config, topology_admin) > 0) {
            list.push_back(topology_config);
            listText += std::string(topology) + "\n";
        }
    }
    if (list.empty()) {
        catErr(59, 12, "%1$s: 2544-012 No configuration files are found for initializing the database.\n", MyName);
        file_rollback(cfg, saved);
        std::exit(1);
    }
    if (!quiet) {
        catOut(61, 7,
               "Initializing configuration data in the Brevane tables from the following file or files:\n%1$s\n"
               "Continue? (y/n): ",
               listText.c_str());
        if (!answerYes()) {
            file_rollback(cfg, saved);
            std::exit(0);
        }
    } else {
        catOut(61, 8, "Initializing configuration data in the Brevane tables from the following file or files:\n%1$s\n",
               listText.c_str());
    }
    std::vector<char*> argv;
    for (auto& f : list) argv.push_back(const_cast<char*>(f.c_str()));
    argv.push_back(nullptr);
    BvError* error = nullptr;
    char** results = nullptr;
    int rc = bvr_config(410, 0, argv.data(), &results, nullptr, &error);
    if (rc == 0) {
        g_pending = false;
        catOut(61, 1, "%1$s: The database initialization has completed.\n", dprintf_command());
        chmod(cfg, g_master_mode);
    } else {
        explainFailure(rc, error);
        file_rollback(cfg, saved);
    }
    delete error;
    bvr_config_free(results);
    std::free(cfg);
    std::free(dsnFromFile);
    std::free(brevConfig);
    return rc;
}

// What the options chose.
struct Request {
    int mode = kNoMode;
    bool quiet = false;
    const char* topology = nullptr;
    std::vector<std::string> files, hosts, keywords, items;
};

Request parseOptions(int argc, char** argv) {
    Request req;
    CmdOptions opt(kOptions, argc, argv);
    std::vector<std::string> words;
    auto take = [](const std::vector<std::string>& list) {
        std::vector<std::string> out = GetStrings(list);
        if (out.empty()) usage(255);
        return out;
    };
    while (opt.next()) {
        if (opt.conflict()) incompatible(opt.letter(), opt.conflict());
        switch (opt.letter()) {
            case 'q': req.quiet = true; break;
            case 'i': break;
            case 't':
                if (!opt.value()) usage(255);
                req.topology = opt.value();
                break;
            case 'f': req.files = take(opt.list()); break;
            case 'h': req.hosts = take(opt.list()); break;
            case 'd': req.keywords = take(opt.list()); break;
            case 'c': words = take(opt.list()); break;
            default: usage(255);
        }
    }
    req.mode = opt.mode();
    // -f and -t belong to -i, -h to -d and -c.
    if (req.mode == kNoMode || ((opt.seen('f') || opt.seen('t')) && req.mode != 0) ||
        (opt.seen('h') && req.mode != 1 && req.mode != 2))
        usage(255);
    if (req.mode == 1 && (req.items = strings_convert(words, '=')).empty()) usage(255);
    return req;
}

}  // namespace

int main(int argc, char** argv) {
    int rc = commandPrologue({"bvrconfig",
                              {{"-?", [] { usage(1); return 1; }},
                               {"-H", [] { help(); return 0; }},
                               {"-v", printVersionLine}},
                              "brev_resmgr.cat",
                              true,
                              255},
                             argc, argv);
    if (rc >= 0) return rc;
    Request req = parseOptions(argc, argv);

    dbtrace_config(1);
    dbtrace_register(traceToLog);
    if (DBLibrary::init("libodbc.so") != 0) {
        std::fprintf(brev::cmdErr(),
                     "%s: 2599-999 Failed to open %s. Check that the ODBC library package is installed and retry.\n",
                     MyName, "libodbc.so");
        return 255;
    }
    signal(SIGTERM, sigHandler);
    signal(SIGINT, sigHandler);
    signal(SIGQUIT, sigHandler);

    if (req.mode == 0) {
        rc = initialise(req.quiet, req.files, req.topology);
    } else {
        char* cfg = get_brev_cfg();
        if (!cfg) {
            catErr(26, 115, "%1$s: 2539-355 Error processing configuration file. %2$s\n", MyName, "Brev.cfg");
            return 255;
        }
        char* db = get_config_value(cfg, "BrevDB", 0);
        std::free(cfg);
        if (!db || !*db) {
            std::free(db);
            catErr(59, 17, "%1$s: 2544-017 A value for the keyword BrevDB is not specified in the master configuration file.\n",
                   MyName);
            return 255;
        }
        std::free(db);
        if (req.hosts.empty()) req.hosts = {"default"};
        CStrings forHosts(req.hosts);
        CStrings list(req.mode == 1 ? req.items : req.keywords);
        BvError* error = nullptr;
        char** results = nullptr;
        rc = bvr_config(410, req.mode, list.get(), &results, forHosts.get(), &error);
        if (rc == 0 && req.mode == 2) {
            for (int i = 0; results && results[i]; ++i) {
                dprintfx(D_FULLDEBUG, "DEBUG - result[%d]: %s.\n", i, results[i]);
                show_config_result(results[i]);
            }
        } else if (rc != 0) {
            explainFailure(rc, error);
            if (rc == BVR_CONFIG_NOT_ADMIN) rc = 1;  // a refusal
        }
        delete error;
        bvr_config_free(results);
    }
    return rc;
}
