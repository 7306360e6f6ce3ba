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
#include "config/QueryIds.h"
#include "core/Log.h"
#include "core/Version.h"
#include "model/Job.h"

namespace {

// The category choice of -f or -r: categories() fills it while the options are read, and main
// hands it to the display functions. Without either option nchosen stays 0. The bound 32 is
// repeated in the GetUserFormatList call and must change together with this size.
int chosen[32];
int nchosen = 0;

void resmgrReceiveFailure(const string& configured);

// The job query with the filters: the jobs of the answer, null-terminated, in `list` (empty
// when there are none), or, with `records`, each job's listing record made as it is read;
// false after a failure was reported (the query is then freed).
bool queryJobs(BVR_HANDLE* rm, std::vector<BVR_FILTER>& filters, const string& configured, BVR_QUERY** query,
               std::vector<Job*>* list, std::vector<BVQ_JOB*>* records = nullptr) {
    BvError* err = nullptr;
    // The filters hold plain pointers into the caller's string arrays, so those arrays have to
    // outlive this function's calls.
    if (bvr_query_set(rm, query, BVR_QUERY_JOBS, (int)filters.size(), filters.data(), &err) != 0) {
        bvr_error(err, 1);
        return false;
    }
    Element** jobs = nullptr;
    int rc;
    // Two ways to read the answer: with records each job is turned into a record inside the
    // callback and jobs stays null; without them the whole answer is fetched into the jobs array.
    if (records) {
        rc = bvr_query_each(
            rm, *query,
            [records](Element* e) {
                // An element that is not a Job is passed over without a record, and the callback
                // still returns 1 for it.
                if (Job* j = dynamic_cast<Job*>(e)) records->push_back(Create_BVQ_JOB(j, true));
                return 1;
            },
            &err);
    } else {
        rc = bvr_query_get_data(rm, *query, 0, nullptr, &jobs, &err);
    }
    // A result of 1 is reported as a receive failure that names the host; other failures are
    // described by the error object.
    if (rc != 0) {
        if (rc == 1) resmgrReceiveFailure(configured);
        else bvr_error(err, 1);
        bvr_query_free_data(rm, query, &err, *query);
        if (records) {
            // Records made before the failure are dropped, so the caller never shows part of an
            // answer. Each one needs both steps: Free_BVQ_JOB for what it holds, then delete for
            // the record itself.
            for (BVQ_JOB* r : *records) {
                Free_BVQ_JOB(r);
                delete r;
            }
            records->clear();
        }
        return false;
    }
    // The pointers in list are the query's own jobs, not copies, so the caller must finish with
    // them before it frees the query data. The loop accepts a null array as well as one ended by a
    // null pointer.
    if (list) {
        for (Element** e = jobs; e && *e; e++)
            if (Job* j = dynamic_cast<Job*>(*e)) list->push_back(j);
        // The closing null counts in size(): three jobs give a size of 4, while no jobs leave the
        // list at 0, so empty() still means that nothing was found.
        if (!list->empty()) list->push_back(nullptr);
    }
    return true;
}

// 2512-301 for the resource manager that answered last (else the configured one).
void resmgrReceiveFailure(const string& configured) {
    ResourceManagerApiProcess* p = ResourceManagerApiProcess::theResourceManagerApiProcess;
    // With n1 configured and n2 recorded in resmgrHost, the message names n2; n1 is used when
    // there is no process object or its host is empty.
    string host = p && !p->resmgrHost.empty() ? p->resmgrHost : configured;
    catErr(15, 112, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
           MyName, "Brev_resource_mgr", host.c_str());
}

// Writes the synopsis to standard error or standard output. Any non-zero exitAfter ends the
// process with status 1, whatever its value; with 0 the function returns, which help() relies on.
void usage(int exitAfter, bool toErr) {
    FILE* f = toErr ? brev::cmdErr() : brev::cmdOut();
    string line = catText(1, 41, "Usage: %1$s", MyName);
    struct {
        int n;
        const char* t;
    } opts[] = {{48, " -?"}, {46, " -H"}, {49, " -v"}, {67, " -W"}, {54, " -l"}, {53, " -w"},
                {55, " -j joblist | joblist"}, {56, " -u userlist"}, {57, " -h hostlist"},
                {59, " -f category_list"}, {60, " -r category_list"}};
    // Each option is built from three catalog texts, so that with the default texts \" -?\"
    // becomes \" [ -? ]\".
    for (auto& o : opts) {
        line += catText(1, 42, " [");
        line += catText(1, o.n, "%s", o.t);
        line += catText(1, 43, " ]");
    }
    // The listing of named steps and jobs that another cluster asks for.
    line += catText(1, 42, " [");
    line += " -s joblist";
    line += catText(1, 43, " ]");
    std::fprintf(f, "%s\n", line.c_str());
    std::fflush(f);
    if (exitAfter) std::exit(1);
}

void help() {
    usage(0, false);
    FILE* f = brev::cmdOut();
    // Prints one catalog text followed by a blank line. The default text goes in as an argument of
    // \"%s\", so a percent sign in it would not be read as a conversion.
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
    // This text has to stay an argument and never become the format: names such as %id and %o
    // would otherwise be taken as conversions.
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
    std::fprintf(f, "%s\n\n", " -s joblist\n     Is a blank-delimited list of job steps and jobs of the form host.jobid.stepid\n"
                              "     or host.jobid, listed in the standard form; every identifier names its host.");
    std::exit(0);
}

// The options. Identifiers come with -j or as bare words, or with -s (each a full step or job
// id: the text job query of another cluster); X, c, x, d, b and R are accepted by the scan
// only to be refused as any other letter is.
constexpr CmdOption kOptions[] = {
    {'D', kNoMode, OptionTakes::Nothing, ""},
    {'W', kNoMode, OptionTakes::Nothing, ""},
    {'j', kNoMode, OptionTakes::Words, "j@us"},
    {'@', kNoMode, OptionTakes::Words, "j@us"},
    {'s', kNoMode, OptionTakes::Words, "j@uslfrw"},
    {'u', kNoMode, OptionTakes::Words, "wj@s"},
    {'h', kNoMode, OptionTakes::Words, ""},
    {'f', BVQ_MODE_F, OptionTakes::PercentWords, "lrws"},
    {'r', BVQ_MODE_R, OptionTakes::PercentWords, "lfws"},
    {'l', BVQ_MODE_LONG, OptionTakes::Nothing, "rfws"},
    {'w', kNoMode, OptionTakes::Nothing, "lfrus"},
    {'X', kNoMode, OptionTakes::Words, ""},
    {'c', kNoMode, OptionTakes::Words, ""},
    {'R', kNoMode, OptionTakes::Words, ""},
    {'x', kNoMode, OptionTakes::Nothing, ""},
    {'d', kNoMode, OptionTakes::Nothing, ""},
    {'b', kNoMode, OptionTakes::Nothing, ""},
};

// The three letters that bring in job identifiers: -j, bare words (scanned as '@') and -s.
bool jobList(int letter) { return letter == 'j' || letter == '@' || letter == 's'; }

// An option after one it excludes.
[[noreturn]] void refuse(int opt, int earlier) {
    // Covers a repeated option as well as a mixture, for example -j followed by -s.
    if (jobList(opt) && jobList(earlier)) {
        catErr(14, 333, "%1$s: 2512-273 A job list can be specified only once.\n", MyName);
        usage(1, true);
    }
    if (jobList(opt)) {
        catErr(14, 334, "%1$s: 2512-274 A job list can not be specified when a user list has also been specified.\n",
               MyName);
        std::exit(1);
    }
    if (opt == 'u' && jobList(earlier)) {
        catErr(14, 321, "%1$s: 2512-261 The -u option can not be used when a job list has already been specified.\n",
               MyName);
        usage(1, true);
    }
    // The remaining pairs share one message, with the later option first: -l followed by -f gives
    // \"The -f option and the -l option\". The letters become small strings because the message
    // takes %s arguments.
    const char a[] = {'-', (char)opt, '\0'}, b[] = {'-', (char)earlier, '\0'};
    catErr(1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n", MyName, a, b);
    usage(1, true);
    // usage() is not declared as never returning, so this exit keeps the [[noreturn]] promise of
    // refuse() by itself.
    std::exit(1);
}

void categories(const std::vector<std::string>& list) {
    // The list is checked against the known categories. A list that parses but selects nothing is
    // refused like a faulty one, so after -f or -r nchosen is not 0.
    int rc = GetUserFormatList(list, bvrqCategories, bvrqCategoryCount, chosen, 32, &nchosen);
    if (rc != 0 || nchosen == 0) {
        catErr(14, 331,
               "%1$s: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n",
               MyName);
        std::exit(1);
    }
}

// What the options chose.
struct Selection {
    // Filled by parseOptions. The flags record which options were seen, while the lists hold the
    // parsed words; -j, bare words and -s share the jobs flag and end up in stepList, jobList or
    // both.
    int mode = BVQ_MODE_STANDARD;
    bool jobs = false, users = false, hosts = false, workload = false;
    std::vector<std::string> userList, hostList, stepList, jobList;
};

Selection parseOptions(int argc, char** argv) {
    Selection sel;
    // The scan starts in the standard mode, and the table rows of -f, -r and -l carry the modes
    // that replace it. Bare words are accepted and arrive as '@'.
    CmdOptions opt(kOptions, argc, argv, CmdOptions::Words, BVQ_MODE_STANDARD);
    while (opt.next()) {
        // Conflicts are settled before the option's own words are looked at, so an excluded option
        // is refused even when its list is faulty.
        if (opt.conflict()) refuse(opt.letter(), opt.conflict());
        switch (opt.letter()) {
        case 's': {
            // Every word one full step or job id, or nothing is listed.
            bool ok = !opt.list().empty();
            // Once ok is false the && skips the remaining checks, so a single malformed word among
            // many ends the command. A word that passes goes on to the same parsing as -j.
            for (const std::string& w : opt.list()) ok = ok && brev::wellFormedJobOrStepId(w);
            if (!ok) {
                catErr(14, 335, "%1$s: 2512-275 An error was detected while processing the list of job names.\n",
                       MyName);
                std::exit(1);
            }
        }
            [[fallthrough]];
        case '@':
        case 'j': {
            std::vector<PROC_ID> procs;
            int nprocs = 0, nsteps = 0, njobs = 0;
            // The words are first parsed into procs and then divided between stepList and jobList.
            // The order of the tests matters: the division runs only on a successful, non-empty
            // parse. One filled list is enough, so two steps and no jobs pass, but zero of both is
            // an error.
            if (!GetProcs2(opt.list(), procs, &nprocs) || nprocs == 0 ||
                !CreateSteplistJoblist2(sel.stepList, sel.jobList, procs, &nsteps, &njobs) ||
                (nsteps == 0 && njobs == 0)) {
                catErr(14, 335, "%1$s: 2512-275 An error was detected while processing the list of job names.\n",
                       MyName);
                std::exit(1);
            }
            break;
        }
        case 'f':
        case 'r': categories(opt.list()); break;
        // Nothing to store here: -l is picked up through opt.mode() and -w through opt.seen('w')
        // after the loop.
        case 'l':
        case 'w': break;
        case 'u': {
            // A missing list and an unusable one are told apart: with no words the usage line
            // follows the message, while words that yield no names end the command with the
            // message alone. The -h case works the same way.
            if (opt.list().empty()) {
                catErr(14, 318, "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n",
                       MyName);
                usage(1, true);
            }
            int n = 0;
            sel.userList = GetStrings2(opt.list(), &n);
            if (n == 0) {
                catErr(14, 323, "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n",
                       MyName);
                std::exit(1);
            }
            break;
        }
        case 'h': {
            if (opt.list().empty()) {
                catErr(14, 317, "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n",
                       MyName);
                usage(1, true);
            }
            int n = 0;
            sel.hostList = GetHosts2(opt.list(), &n);
            if (n == 0) {
                catErr(14, 322, "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n",
                       MyName);
                std::exit(1);
            }
            break;
        }
        case 'D': Cmd_Debug = 1; break;
        case 'W': W_option = 1; break;
        default: usage(1, true);
        }
    }
    // Read after the loop, because a later option can still set the mode.
    sel.mode = opt.mode();
    sel.jobs = opt.seen('j') || opt.seen('@') || opt.seen('s');
    sel.users = opt.seen('u');
    sel.hosts = opt.seen('h');
    sel.workload = opt.seen('w');
    return sel;
}

// The rules between the lists that hold once every option is read.
void checkSelection(const Selection& sel) {
    // Here -j with -h is refused, while -w -j with -h goes on to the stricter checks below.
    if (sel.jobs && sel.hosts && !sel.workload) {
        std::fprintf(brev::cmdErr(),
                     "%s: The -h option is compatible with a job list only when the -w option is also specified.\n",
                     MyName);
        usage(1, true);
    }
    // Without -h, the -w option takes any number of steps and jobs, so the single-host and
    // single-step rules do not apply.
    if (!sel.workload || !sel.hosts) return;
    // Does not return, since usage(1, true) exits; the checks after each call can rely on that.
    auto noStep = [] {
        catErr(14, 451, "%1$s: 2512-278 A step id must be specified when the -w and -h options are specified.\n",
               MyName);
        usage(1, true);
    };
    if (!sel.jobs) noStep();
    if (sel.hostList.size() > 1) {
        catErr(14, 452, "%1$s: 2512-279 The -w option only supports a single hostname.\n", MyName);
        usage(1, true);
    }
    // A job list that was given has filled at least one of the two lists. With jobList empty here
    // and more than one step refused next, exactly one step is left for ProcessZorgStat.
    if (!sel.jobList.empty()) noStep();
    if (sel.stepList.size() > 1) {
        catErr(14, 453, "%1$s: 2512-280 The combination of -w and -h only supports a single step id.\n", MyName);
        usage(1, true);
    }
}

// -w: the workload statistics of running steps.
int workload(BVR_HANDLE* rm, const Selection& sel, const string& configured) {
    // this_cluster is used without a null test, so the cluster configuration has to be in place
    // before this function is called.
    if (!BvConfig::this_cluster->enforcesResources()) {
        std::fprintf(brev::cmdOut(), "%s: Consumable resources are not being enforced for this cluster.\n", MyName);
        return get_rc();
    }
    // The statistics functions are not passed the handle as an argument; the global holds it while
    // they run and is cleared again before the normal return.
    rm_handle = rm;
    // With -h the host and the step are already known, so no job query is made. Without it the
    // running jobs have to be found through the resource manager first.
    if (sel.hosts) {
        ProcessZorgStat(sel.hostList, sel.stepList);
    } else {
        // These arrays back the pointers in the filters and therefore live in the same block as
        // the query. Only non-empty lists become filters, so a plain -w sends none. A user list
        // needs no filter here because the option table excludes -u with -w.
        CStrings steps(sel.stepList), jobs(sel.jobList);
        std::vector<BVR_FILTER> wf;
        if (!sel.stepList.empty()) wf.push_back(BVR_FILTER{BVR_FILTER_STEPIDS, steps.get()});
        if (!sel.jobList.empty()) wf.push_back(BVR_FILTER{BVR_FILTER_JOBIDS, jobs.get()});
        BVR_QUERY* query = nullptr;
        std::vector<Job*> list;
        if (!queryJobs(rm, wf, configured, &query, &list)) return 1;
        if (list.empty())
            catOut(14, 3, "%1$s: There is currently no job status to report.\n", MyName);
        else
            ProcessJobsForZorgStat(list.data());
        BvError* err = nullptr;
        // Comes after ProcessJobsForZorgStat, since the jobs in list belong to the query.
        bvr_query_free_data(rm, &query, &err, query);
    }
    rm_handle = nullptr;
    return get_rc();
}

}  // namespace

int main(int argc, char** argv) {
    watchStandardOutput();
    // These three requests are answered before the resource manager is opened, so they work
    // without a connection. A negative result means that the command goes on.
    int rc = commandPrologue({"bvrq",
                              {{"-?", [] { usage(0, false); return 0; }},
                               {"-H", [] { help(); return 0; }},
                               {"-v", printVersionLine}}},
                             argc, argv);
    if (rc >= 0) return rc;
    BVR_HANDLE* rm = nullptr;
    ResMgrHandleGuard closeRm{rm};
    std::vector<string> rms;
    // As with the prologue, 0 or more is an exit status. After a negative result rms[0] is used as
    // the configured host name, so the call must have put at least one name in rms.
    if ((rc = bvr_open_for_query(&rm, rms)) >= 0) return rc;

    // The options are read only after the open, so if the open ends the command, a bad option goes
    // unreported.
    Selection sel = parseOptions(argc, argv);
    if (sel.users || sel.hosts || sel.jobs) query_all_jobs = 0;
    // Has to run before workload(), which passes the host and step lists on without checking their
    // sizes.
    checkSelection(sel);
    if (sel.workload) return workload(rm, sel, rms[0]);

    init_default_disp_recs();
    if (sel.jobs) SelectSteps(sel.stepList, sel.jobList);
    // The filters below keep pointers from these four objects, so they are declared at function
    // level and last until both query and display are done.
    CStrings steps(sel.stepList), jobs(sel.jobList), users(sel.userList), hosts(sel.hostList);
    std::vector<BVR_FILTER> filters;
    // Choosing one branch drops nothing: the option table excludes -u with a job list, and
    // checkSelection has refused -h with one, since the -w case has already returned.
    if (sel.jobs) {
        if (!sel.jobList.empty()) filters.push_back(BVR_FILTER{BVR_FILTER_JOBIDS, jobs.get()});
        if (!sel.stepList.empty()) filters.push_back(BVR_FILTER{BVR_FILTER_STEPIDS, steps.get()});
    } else {
        // Hosts and users can be combined: -h n1 n2 -u u1 gives two filters, the first with two
        // hosts. With no selection the filter list stays empty.
        if (sel.hosts) filters.push_back(BVR_FILTER{BVR_FILTER_HOSTS, hosts.get()});
        if (sel.users) filters.push_back(BVR_FILTER{BVR_FILTER_USERS, users.get()});
    }
    BVR_QUERY* query = nullptr;
    BvError* err = nullptr;
    if (sel.mode != BVQ_MODE_LONG) {
        // The listing needs a few fields of each job: each job's record is made as the job is
        // read and the job let go, so that a long answer is never held whole.
        std::vector<BVQ_JOB*> records;
        // On failure queryJobs has already reported the error and cleared the records, so only the
        // exit status is left to give.
        if (!queryJobs(rm, filters, rms[0], &query, nullptr, &records)) return 1;
        if (records.empty())
            catOut(14, 3, "%1$s: There is currently no job status to report.\n", MyName);
        else
            DisplayJobRecords(records.data(), (int)records.size(), chosen, nchosen, sel.mode);
        bvr_query_free_data(rm, &query, &err, query);
    } else {
        // The long listing works on the Job objects themselves, so the whole answer is held until
        // it has been shown. The count passed on is size() - 1 because the list ends with a null
        // pointer: four entries mean three jobs.
        std::vector<Job*> list;
        if (!queryJobs(rm, filters, rms[0], &query, &list)) return 1;
        if (list.empty())
            catOut(14, 3, "%1$s: There is currently no job status to report.\n", MyName);
        else
            DisplayJobInfo(list.data(), (int)list.size() - 1, chosen, nchosen, sel.mode);
        bvr_query_free_data(rm, &query, &err, query);
    }
    // Finding no job is not treated as a failure here: that message goes out through catOut, and
    // the status comes from get_rc() just as after a listing.
    return get_rc();
}
