// bvrq: the job steps the resource manager knows, as a standard table, a table of chosen
// categories (-f) or a raw listing (-r).
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands/CmdUtil.h"
#include "commands/JobQuery.h"
#include "commands/ResMgrApi.h"
#include "commands/ZorgStat.h"
#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "core/Version.h"
#include "model/Job.h"

namespace {

int chosen[32];
int nchosen = 0;

void resmgrReceiveFailure(const string& configured);

// The job query with the filters: the jobs of the answer, null-terminated, in `list` (empty
// when there are none); false after a failure was reported (the query is then freed).
bool queryJobs(BVR_HANDLE* rm, std::vector<BVR_FILTER>& filters, const string& configured, BVR_QUERY** query,
               std::vector<Job*>& list) {
    BvError* err = nullptr;
    if (bvr_query_set(rm, query, BVR_QUERY_JOBS, (int)filters.size(), filters.data(), &err) != 0) {
        bvr_error(err, 1);
        return false;
    }
    Element** jobs = nullptr;
    int rc = bvr_query_get_data(rm, *query, 0, nullptr, &jobs, &err);
    if (rc != 0) {
        if (rc == 1) resmgrReceiveFailure(configured);
        else bvr_error(err, 1);
        bvr_query_free_data(rm, query, &err, *query);
        return false;
    }
    for (Element** e = jobs; e && *e; e++)
        if (Job* j = dynamic_cast<Job*>(*e)) list.push_back(j);
    if (!list.empty()) list.push_back(nullptr);
    return true;
}

// 2512-301 for the resource manager that answered last (else the configured one).
void resmgrReceiveFailure(const string& configured) {
    ResourceManagerApiProcess* p = ResourceManagerApiProcess::theResourceManagerApiProcess;
    string host = p && !p->resmgrHost.empty() ? p->resmgrHost : configured;
    catErr(15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
           MyName, "Brev_resource_mgr", host.c_str());
}

void usage(int exitAfter, bool toErr) {
    FILE* f = toErr ? brev::cmdErr() : brev::cmdOut();
    string line = catText(1, 41, "Usage: %1$s", MyName);
    struct {
        int n;
        const char* t;
    } opts[] = {{48, " -?"}, {46, " -H"}, {49, " -v"}, {67, " -W"}, {54, " -l"}, {53, " -w"},
                {55, " -j joblist | joblist"}, {56, " -u userlist"}, {57, " -h hostlist"},
                {59, " -f category_list"}, {60, " -r category_list"}};
    for (auto& o : opts) {
        line += catText(1, 42, " [");
        line += catText(1, o.n, "%s", o.t);
        line += catText(1, 43, " ]");
    }
    std::fprintf(f, "%s\n", line.c_str());
    std::fflush(f);
    if (exitAfter) std::exit(1);
}

void help() {
    usage(0, false);
    FILE* f = brev::cmdOut();
    auto para = [&](int set, int n, const char* t) {
        std::fprintf(f, "%s\n\n", catText(set, n, "%s", t).c_str());
    };
    std::fprintf(f, "\n%s\n", catText(1, 61, "Options:").c_str());
    para(1, 63, " -?  Provides a short usage message.");
    para(1, 62, " -H  Provides extended help information.");
    para(1, 119, " -v  Outputs the name of the command, release number, service level,\n     service level date, and operating system used to build the command.");
    para(1, 68, " -W  Specifies that the width of columns in tabular output will be\n     increased to fit widest entry.");
    para(14, 435, " -l  Specifies that a long listing be generated for each job for\n     which status is requested.");
    para(14, 809, " -w  Provides Orvix ZORG CPU and memory statistics (real, virtual and large page)\n     for running jobs only. This option only accepts a single hostname\n     and a single step id when used in conjunction with the -h flag.");
    std::fprintf(f, "%s\n", catText(1, 55, "%s", " -j joblist | joblist").c_str());
    para(14, 436, "     Is a blank-delimited list of jobs and job steps of the form\n     host.jobid.stepid, as assigned by the submission command \"bvsubmit\".\n     host defaults to the local machine; stepid defaults to all steps of the job.");
    std::fprintf(f, "%s\n", catText(1, 56, "%s", " -u userlist").c_str());
    para(14, 437, "     Is a blank-delimited list of users whose jobs are queried.");
    std::fprintf(f, "%s\n", catText(1, 57, "%s", " -h hostlist").c_str());
    para(14, 438, "     Is a blank-delimited list of machines whose jobs are queried.");
    std::fprintf(f, "%s\n", catText(1, 59, "%s", " -f category_list").c_str());
    std::fprintf(f, "%s\n\n",
                 "     Specifies the categories of the listing, each preceded by a percent sign:\n"
                 "     %jn    Job Name\n     %sn    Step Name\n     %id    Step ID\n"
                 "     %o     Owner\n     %st    Status\n     %dq    Queue Date\n"
                 "     %dd    Dispatch Date\n     %dc    Completion Date\n     %dh    Hold Date\n"
                 "     %cc    Completion Code\n     %is    Virtual Image Size\n"
                 "     %jt    Job Type (serial/parallel/pvm)\n"
                 "     %nh    Number of hosts allocated to job\n     %gl    Brevane Group\n"
                 "     %gu    Unix Group\n     %a     Account Number\n"
                 "     %h     Host (First hostname if more than one host allocated to job)");
    std::fprintf(f, "%s\n", catText(1, 60, "%s", " -r category_list").c_str());
    para(14, 441, "     Specifies a raw listing of the categories of -f, separated by \"!\".\n     NOTE: -f, -r, -l options are mutually exclusive.");
    std::exit(0);
}

void incompatible(const char* opt, const char* earlier) {
    catErr(1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", MyName,
           opt, earlier);
    usage(1, true);
}

void categories(char** list) {
    int rc = GetUserFormatList(list, bvrqCategories, bvrqCategoryCount, chosen, 32, &nchosen);
    if (rc != 0 || nchosen == 0) {
        catErr(14, 331,
               "%1$s: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n",
               MyName);
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    MyName = "bvrq";
    dprintf_init("bvrq");
    if (NLS_CommandLineCheck(argc, argv, MyName) != 0) {
        catErr(kNonAsciiArgumentsSet, kNonAsciiArgumentsNumber, kNonAsciiArgumentsText, MyName);
        return 1;
    }
    {
        for (int i = 1; i < argc; i++) {
            if (!std::strcmp(argv[i], "-?")) {
                usage(0, false);
                return 0;
            }
            if (!std::strcmp(argv[i], "-H")) help();
            if (!std::strcmp(argv[i], "-v")) {
                brev::printVersion(MyName, brev::cmdOut());
                return 0;
            }
        }
    }

    BVR_HANDLE* rm = nullptr;
    BvError* err = nullptr;
    if (bvr_init_resmgr(410, &rm, &err, 0) != 0) {
        bvr_error(err, 1);
        return 1;
    }
    ResMgrHandleGuard closeRm{rm};
    if (!BvConfig::this_cluster) {
        catErr(1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName);
        return 1;
    }
    std::vector<string> rms = BvConfig::this_cluster->resourceManagers();
    if (rms.empty() || rms[0].empty()) {
        std::fprintf(brev::cmdErr(), "%s: The resource manager is not defined in the Brevane configuration file.\n",
                     MyName);
        return 1;
    }

    int mode = BVQ_MODE_STANDARD, kind = 1;
    bool seenJ = false, seenU = false, seenH = false, seenL = false, seenF = false, seenR = false,
         seenW = false;
    char** users = nullptr;
    char** hosts = nullptr;
    int nusers = 0, nhosts = 0;
    char** stepList = nullptr;
    char** jobList = nullptr;
    int nsteps = 0, njobs = 0;

    BvGetOpt opt(argc, argv, "DX^j^h^u^c^xdsblr!%f!%wR^W");
    int c;
    while (opt.next(&c) != -1) {
        switch (c) {
        case '@':
        case 'j': {
            if (seenJ) {
                catErr(14, 333, "%1$s: 2512-273 A job list can be specified only once.\n", MyName);
                usage(1, true);
            }
            if (seenU) {
                catErr(14, 334,
                       "%1$s: 2512-274 A job list can not be specified when a user list has also been specified.\n",
                       MyName);
                std::exit(1);
            }
            seenJ = true;
            char** cur = opt.list();
            PROC_ID* procs = nullptr;
            int nprocs = 0;
            int ok = GetProcs2(&cur, &procs, &nprocs);
            if (!ok || nprocs == 0 ||
                !CreateSteplistJoblist2(&stepList, &jobList, procs, &nsteps, &njobs) ||
                (nsteps == 0 && njobs == 0)) {
                catErr(14, 335, "%1$s: 2512-275 An error was detected while processing the list of job names.\n",
                       MyName);
                std::exit(1);
            }
            FreeProcs(procs);
            break;
        }
        case 'f':
            if (seenL) incompatible("-f", "-l");
            if (seenR) incompatible("-f", "-r");
            if (seenW) incompatible("-f", "-w");
            seenF = true;
            mode = BVQ_MODE_F;
            categories(opt.list());
            break;
        case 'r':
            if (seenL) incompatible("-r", "-l");
            if (seenF) incompatible("-r", "-f");
            if (seenW) incompatible("-r", "-w");
            seenR = true;
            mode = BVQ_MODE_R;
            categories(opt.list());
            break;
        case 'l':
            if (seenR) incompatible("-l", "-r");
            if (seenF) incompatible("-l", "-f");
            if (seenW) incompatible("-l", "-w");
            seenL = true;
            mode = BVQ_MODE_LONG;
            break;
        case 'w':
            if (seenL) incompatible("-w", "-l");
            if (seenF) incompatible("-w", "-f");
            if (seenR) incompatible("-w", "-r");
            // Statistics are never limited to users: a user list before -w is refused as
            // one after it is, rather than ignored.
            if (seenU) incompatible("-w", "-u");
            seenW = true;
            kind = 2;
            break;
        case 'u': {
            if (seenW) incompatible("-u", "-w");
            if (seenJ) {
                catErr(14, 321, "%1$s: 2512-261 The -u option can not be used when a job list has already been specified.\n",
                       MyName);
                usage(1, true);
            }
            char** cur = opt.list();
            if (!cur) {
                catErr(14, 318, "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n",
                       MyName);
                usage(1, true);
            }
            FreeStrings(users);
            users = GetStrings2(&cur, &nusers);
            if (!users || nusers == 0) {
                catErr(14, 323, "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n",
                       MyName);
                std::exit(1);
            }
            seenU = true;
            break;
        }
        case 'h': {
            char** cur = opt.list();
            if (!cur) {
                catErr(14, 317, "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n",
                       MyName);
                usage(1, true);
            }
            FreeStrings(hosts);
            hosts = GetHosts2(&cur, &nhosts);
            if (!hosts || nhosts == 0) {
                catErr(14, 322, "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n",
                       MyName);
                std::exit(1);
            }
            seenH = true;
            break;
        }
        case 'D': Cmd_Debug = 1; break;
        case 'W': W_option = 1; break;
        default: usage(1, true);
        }
    }

    if (seenU || seenH || seenJ) query_all_jobs = 0;
    if ((mode != 1 && mode != 2 && mode != 4 && mode != 8) || (kind != 1 && kind != 2))
        InternalErrors();
    if (seenJ && seenH && !seenW) {
        std::fprintf(brev::cmdErr(),
                     "%s: The -h option is compatible with a job list only when the -w option is also specified.\n",
                     MyName);
        usage(1, true);
    }
    if (seenW) {
        if (seenH && !seenJ) {
            catErr(14, 451, "%1$s: 2512-278 A step id must be specified when the -w and -h options are specified.\n",
                   MyName);
            usage(1, true);
        }
        if (seenH && nhosts > 1) {
            catErr(14, 452, "%1$s: 2512-279 The -w option only supports a single hostname.\n", MyName);
            usage(1, true);
        }
        if (seenH && seenJ) {
            if (njobs > 0) {
                catErr(14, 451, "%1$s: 2512-278 A step id must be specified when the -w and -h options are specified.\n",
                       MyName);
                usage(1, true);
            }
            if (nsteps > 1) {
                catErr(14, 453, "%1$s: 2512-280 The combination of -w and -h only supports a single step id.\n",
                       MyName);
                usage(1, true);
            }
        }
        if (!BvConfig::this_cluster->enforcesResources()) {
            std::fprintf(brev::cmdOut(), "%s: Consumable resources are not being enforced for this cluster.\n",
                         MyName);
            return get_rc();
        }
        rm_handle = rm;
        if (seenH) {
            ProcessZorgStat(hosts, stepList);
        } else {
            std::vector<BVR_FILTER> wf;
            if (nsteps > 0) wf.push_back(BVR_FILTER{BVR_FILTER_STEPIDS, stepList});
            if (njobs > 0) wf.push_back(BVR_FILTER{BVR_FILTER_JOBIDS, jobList});
            BVR_QUERY* query = nullptr;
            std::vector<Job*> list;
            if (!queryJobs(rm, wf, rms[0], &query, list)) return 1;
            if (list.empty())
                catOut(14, 3, "%1$s: There is currently no job status to report.\n", MyName);
            else
                ProcessJobsForZorgStat(list.data());
            bvr_query_free_data(rm, &query, &err, query);
        }
        rm_handle = nullptr;
        FreeStrings(users);
        FreeStrings(hosts);
        FreeStrings(stepList);
        FreeStrings(jobList);
        return get_rc();
    }
    init_default_disp_recs();
    if (seenJ) SelectSteps(stepList, jobList);

    std::vector<BVR_FILTER> filters;
    if (seenJ) {
        if (njobs > 0) filters.push_back(BVR_FILTER{BVR_FILTER_JOBIDS, jobList});
        if (nsteps > 0) filters.push_back(BVR_FILTER{BVR_FILTER_STEPIDS, stepList});
    } else {
        if (seenH) filters.push_back(BVR_FILTER{BVR_FILTER_HOSTS, hosts});
        if (seenU) filters.push_back(BVR_FILTER{BVR_FILTER_USERS, users});
    }
    if (filters.size() > 2) InternalErrors();

    BVR_QUERY* query = nullptr;
    std::vector<Job*> list;
    if (!queryJobs(rm, filters, rms[0], &query, list)) return 1;
    if (list.empty())
        catOut(14, 3, "%1$s: There is currently no job status to report.\n", MyName);
    else
        DisplayJobInfo(list.data(), (int)list.size() - 1, chosen, nchosen, mode);
    bvr_query_free_data(rm, &query, &err, query);
    bvr_free_resmgr(&rm, &err);
    FreeStrings(users);
    FreeStrings(hosts);
    FreeStrings(stepList);
    FreeStrings(jobList);
    return get_rc();
}
