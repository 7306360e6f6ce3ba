// bvrstatus: the cluster's machines as the resource manager knows them.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands/CmdUtil.h"
#include "commands/MachineStatus.h"
#include "commands/ResMgrApi.h"
#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "core/Version.h"
#include "model/Machine.h"
#include "model/QueryMachine.h"
#include "wire/QueryRecords.h"

namespace {

const char* kUsage =
    "%s: Usage: bvrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-f category_list] [-r category_list] [-h hostlist | hostlist]\n";

void usage(int exitCode, bool toErr) {
    FILE* f = toErr ? brev::cmdErr() : brev::cmdOut();
    std::fprintf(f, kUsage, MyName);
    std::fflush(f);
    std::exit(exitCode);
}

void help() {
    FILE* f = brev::cmdOut();
    std::fprintf(f, kUsage, MyName);
    static const char* lines[] = {
        "", "Options:", "", "-?  Provides a short usage message.", "", "-H  Provides extended help information.", "",
        "-v  Outputs the name of the command, release number, service level,",
        "service level date, and operating system used to build the command.", "",
        "-W  Specifies that the width of columns in tabular output will be", "increased to fit widest entry.", "",
        "-d  Displays the current list of regions and its region managers for", "the cluster.", "",
        "-R  Displays status of consumable resources associated with", "selected machines.", "",
        "-M  Displays status of MCMs associated with the selected machines.",
        "-l  Specifies that a long listing be generated for each machine for", "which status is requested.", "",
        "-a  Displays status of the the actual physical adapters on each machine.", "",
        "-f category_list",
        "Specifies that a short listing consisting of fields specified in",
        "category list be generated for each machine for which status is",
        "requested. Each category that you specify must be preceded by",
        "a percent sign. This flag allows you to create a customized",
        "version of the standard bvrstatus listing. The category list is a",
        "blank delimited list and can be any combinations and permutations",
        "of the following categories:", "",
        "%n     Machine Name", "%sca   Schedd Availability", "%sta   Startd Availability",
        "%scs   State of the schedd daemon", "%sts   State of the startd daemon",
        "%inq   Number of jobs in the queue that are", "       scheduled from this machine",
        "%act   Number of jobs that the schedd has dispatched", "%l     Berkeley one-minute load average",
        "%i     Number of seconds since keyboard or mouse", "       activity was detected",
        "%o     OpSys. Operating System", "%a     Arch. Hardware Architecture",
        "%v     Free virtual memory. Available swap space",
        "%d     Available disk space in Brevane execute directory", "%m     Physical memory",
        "%cpu   Number of CPUs on this machine", "%cm    CustomMetric", "",
        "-r category_list", "Specifies that a short raw listing consisting of fields",
        "specified in category list be generated for each machine for which",
        "status is requested. The supported categories of -r option are the",
        "same as those associated with the -f option.", "",
        "hostlist", "Is a blank-delimited list of machine names.", "",
        "NOTE: -l, -f, -r, -R, -M options are mutually exclusive."};
    for (const char* l : lines) {
        if (*l)
            std::fprintf(f, "                %s\n", l);
        else
            std::fprintf(f, "\n");
    }
    std::exit(0);
}

// The listings.
enum Mode { STANDARD = 0, LONG = 1, CHOSEN = 2, RAW = 3, ADAPTERS = 4, RESOURCES = 5, MCMS = 6, REGIONS = 7 };

// The options; the listing modes exclude each other.
constexpr CmdOption kOptions[] = {
    {'D', kNoMode, OptionTakes::Nothing, ""},
    {'W', kNoMode, OptionTakes::Nothing, ""},
    {'l', LONG, OptionTakes::Nothing, "frRMda"},
    {'a', ADAPTERS, OptionTakes::Nothing, "lfrRMd"},
    {'f', CHOSEN, OptionTakes::PercentWords, "rlaRMd"},
    {'r', RAW, OptionTakes::PercentWords, "flRMda"},
    {'R', RESOURCES, OptionTakes::Nothing, "frlaMd"},
    {'M', MCMS, OptionTakes::Nothing, "frlaRd"},
    {'d', REGIONS, OptionTakes::Nothing, "lafrMRh"},
    {'h', kNoMode, OptionTakes::Words, "d"},
    {'@', kNoMode, OptionTakes::Words, ""},
};

int chosen[32];
int nchosen = 0;

void categories(const std::vector<std::string>& list) {
    int rc = GetUserFormatList(list, bvrstatusCategories, bvrstatusCategoryCount, chosen, 32, &nchosen);
    if (rc == -1) usage(1, true);
    if (nchosen == 0) {
        catErr(15, 88, "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
               MyName);
        usage(1, true);
    }
}

void receiveFailure() {
    ResourceManagerApiProcess* p = ResourceManagerApiProcess::theResourceManagerApiProcess;
    catErr(15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
           MyName, "Brev_resource_mgr", p ? p->resmgrHost.c_str() : "");
    std::exit(1);
}

// What the options chose: the mode and the host list.
int parseOptions(int argc, char** argv, std::vector<std::string>& hosts) {
    CmdOptions opt(kOptions, argc, argv, CmdOptions::Words, STANDARD);
    bool bare = false;
    while (opt.next()) {
        if (opt.conflict()) {
            catErr(1, 31, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n",
                   MyName, ("-" + std::string(1, (char)opt.letter())).c_str(),
                   CmdOptions::excludedList(*opt.option()).c_str());
            usage(1, true);
        }
        switch (opt.letter()) {
        case 'D': Cmd_Debug = 1; break;
        case 'W': W_option = 1; break;
        case 'f':
        case 'r': categories(opt.list()); break;
        case 'h': hosts = GetHosts(opt.list(), 1); break;
        case '@':
            // Bare words after -h are passed over; a second bare host list is refused.
            if (opt.seen('h')) break;
            if (bare) usage(1, true);
            hosts = GetHosts(opt.list(), 1);
            bare = true;
            break;
        default:
            if (!opt.option()) usage(1, true);
        }
    }
    return opt.mode();
}

// The regions of the cluster, in `regions`; false after a failure was reported.
bool queryRegions(BVR_HANDLE* rm, BVR_QUERY** query, std::vector<RegionRecord*>& regions) {
    BvError* err = nullptr;
    if (bvr_query_set(rm, query, BVR_QUERY_REGIONS, 0, nullptr, &err) != 0) {
        bvr_error(err, 1);
        return false;
    }
    Element** objects = nullptr;
    int rc = bvr_query_get_data(rm, *query, 0, nullptr, &objects, &err);
    if (rc == 1) receiveFailure();
    if (rc != 0) {
        bvr_error(err, 1);
        bvr_query_free_data(rm, query, &err, *query);
        return false;
    }
    for (Element** e = objects; e && *e; e++)
        if (RegionRecord* g = dynamic_cast<RegionRecord*>(*e)) regions.push_back(g);
    return true;
}

// One machine's long or adapter listing.
void displayLong(BvMachine* m, int mode, const std::vector<RegionRecord*>& regions) {
    catOut(15, 74, "===============================================================================\n");
    if (mode == LONG) {
        const RegionRecord* mine = nullptr;
        for (RegionRecord* g : regions)
            if (!mine && m->nameCompare(g->activeRegMgr) == 0) mine = g;
        MACH_STATUS_LONG rec;
        CreateMachStatusLong(m, &rec, mine);
        DisplayLongFormat(&rec);
    } else {
        ADAPTER_STATUS_LONG rec;
        CreateAdapterStatusLong(m, &rec);
        DisplayAdapterLongFormat(&rec);
    }
}

// The machines as the table of the mode.
void displayTable(std::vector<MACH_STATUS_SHORT*>& recs, int mode) {
    SortMachStatus(recs);
    switch (mode) {
    case STANDARD: DisplayShortFormat(recs); break;
    case CHOSEN: DisplayUser_F_Format(recs, chosen, nchosen); break;
    case RAW: DisplayUser_R_Format(recs, chosen, nchosen); break;
    case RESOURCES: DisplayMachineResourceFormat(recs); break;
    case MCMS: DisplayMCMFormat(recs); break;
    default: break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    watchStandardOutput();
    int rc = commandPrologue({"bvrstatus",
                              {{"-?", [] { usage(0, false); return 0; }},
                               {"-H", [] { help(); return 0; }},
                               {"-v", printVersionLine}}},
                             argc, argv);
    if (rc >= 0) return rc;
    BVR_HANDLE* rm = nullptr;
    ResMgrHandleGuard closeRm{rm};
    std::vector<string> rms;
    if ((rc = bvr_open_for_query(&rm, rms)) >= 0) return rc;
    BvCluster* cluster = BvConfig::this_cluster;
    string ResourceManager = rms[0];
    ContextFactory::add_context_allocator(BV_TYPE_MACHINE, &QueryMachine::allocate);
    ContextFactory::add_context_allocator(BV_TYPE_REGION_RECORD, &RegionRecord::allocate);

    std::vector<std::string> hosts;
    int mode = parseOptions(argc, argv, hosts);
    bool hostList = !hosts.empty();
    bool summary = (mode == STANDARD || mode == CHOSEN) && !hostList;
    MachineSummary sum;
    if (summary) {
        std::vector<std::pair<string, int>> configured;
        for (BvMachineStanza* m : cluster->machines())
            configured.emplace_back(m->name(), m->boolValue("SUBMIT_ONLY", false) ? 1 : 0);
        sum.create(configured);
    }

    BVR_QUERY* query = nullptr;
    BvError* err = nullptr;
    if (mode == REGIONS) {
        std::vector<RegionRecord*> regions;
        if (!queryRegions(rm, &query, regions)) return 1;
        if (regions.empty())
            catOut(15, 252, "%1$s: There is currently no region status to report.\n", MyName);
        else
            DisplayRegionFormat(regions);
        bvr_query_free_data(rm, &query, &err, query);
        return get_rc();
    }

    // The long listing first asks for the regions: a machine that is its region's active
    // region manager shows the region's adapter heartbeat settings.
    BVR_QUERY* regionQuery = nullptr;
    std::vector<RegionRecord*> regions;
    if (mode == LONG && !queryRegions(rm, &regionQuery, regions)) return 1;

    CStrings hostNames(hosts);
    BVR_FILTER filter{BVR_FILTER_HOSTS, hostNames.get()};
    if (bvr_query_set(rm, &query, BVR_QUERY_MACHINES, hostList ? 1 : 0, hostList ? &filter : nullptr, &err) != 0) {
        bvr_error(err, 1);
        return 1;
    }
    Element** objects = nullptr;
    rc = bvr_query_get_data(rm, query, 0, nullptr, &objects, &err);
    if (rc == 1) receiveFailure();
    if (rc != 0) {
        bvr_error(err, 1);
        bvr_query_free_data(rm, &query, &err, query);
        return 1;
    }
    std::vector<MACH_STATUS_SHORT*> recs;
    bool anyMachine = false;
    for (Element** e = objects; e && *e; e++) {
        BvMachine* m = dynamic_cast<BvMachine*>(*e);
        if (!m) continue;
        anyMachine = true;
        if (mode == LONG || mode == ADAPTERS) {
            displayLong(m, mode, regions);
            continue;
        }
        MACH_STATUS_SHORT* s = CreateMachStatusShort(m);
        if (summary) {
            sum.update(s);
            sum.append(s);
        }
        recs.push_back(s);
    }
    if (!anyMachine) {
        catOut(15, 5, "%1$s: There is currently no machine status to report.\n", MyName);
    } else if (!recs.empty()) {
        displayTable(recs, mode);
        if (summary) {
            NewLine();
            ResourceManagerApiProcess* p = ResourceManagerApiProcess::theResourceManagerApiProcess;
            sum.display(ResourceManager, p ? p->resmgrHost : string());
        }
    }
    for (auto* s : recs) FreeMachStatusShort(s);
    bvr_query_free_data(rm, &query, &err, query);
    if (regionQuery) bvr_query_free_data(rm, &regionQuery, &err, regionQuery);
    return get_rc();
}
