/*
 * Builds a Job from a job command file, and checks a Job's steps against the configuration. Both
 * functions add to the caller's error text rather than replacing it, and both stop at the first
 * fault.
 */
#include "config/JobParse.h"

#include <fstream>
#include <map>
#include <sstream>

#include "config/BvCluster.h"
#include "core/Log.h"
#include "model/Job.h"
#include "model/JobCommandFile.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskVars.h"

extern char** environ;

int bvparseM(const char* file, Job** job, int jobId, const char* scheddHost, BvCluster*,
             string& error, const char* submitDir, const char* executableName, int remote) {
    // Cleared first, so the caller holds null after either failure return.
    if (job) *job = nullptr;
    std::ifstream in(file ? file : "");
    std::stringstream text;
    if (in) text << in.rdbuf();
    // An empty file gets through to the parser: copying no characters sets the fail state of text,
    // not of in.
    if (!in || in.bad()) {
        error += string::format("Cannot read the job command file %s.\n", file ? file : "(none)");
        return BVPARSE_CANNOT_READ;
    }
    JobDescription d;
    std::string fault;
    if (!parseJobCommandFile(text.str(), file, d, fault)) {
        error += string::format("%s\n", fault.c_str());
        return BVPARSE_FAULT;
    }
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string kv(*e);
        // Split at the first '=' only: "A=b=c" stores "b=c" under A. Entries without one are
        // skipped.
        size_t eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    std::vector<std::string> executables;
    Job* j = buildJob(d, executables, env);
    // This reference goes to the caller along with the job, who then has to release it; when no
    // job pointer was given it is dropped at the end.
    j->get_ref("bvparseM");
    j->number = jobId;
    j->scheddHost = string(scheddHost ? scheddHost : "");
    // Read after buildJob, which receives the vector.
    j->executableCount = (int)executables.size();
    if (remote)
        dprintfx(D_FULLDEBUG, "bvparseM: job %d of %s parsed from %s (submitted in %s, executable %s): %d steps.\n",
                 jobId, scheddHost ? scheddHost : "", file, submitDir ? submitDir : "",
                 executableName ? executableName : "", j->stepCount());
    if (job) *job = j;
    else j->rel_ref("bvparseM");
    return 0;
}

int bvparseV(Job* job, BvCluster* config, string& error, int) {
    if (!job || job->stepCount() == 0) {
        error += string("The job has no steps.\n");
        return -1;
    }
    UiLink<JobStep>* cur = nullptr;
    // cur holds the position in the job's list between the two calls.
    for (JobStep* js = job->getFirstJobStep(cur); js; js = job->getNextJobStep(cur)) {
        Step* st = dynamic_cast<Step*>(js);
        if (!st) continue;
        StepVars* v = st->stepVars();
        Task* master = st->masterTask();
        // The order matters: each pointer is tested before the next access uses it.
        if (!master || !master->taskVars() || master->taskVars()->executable().empty()) {
            error += string::format("Step %s has no executable.\n", st->id().c_str());
            return -1;
        }
        // The class is checked only when there is a configuration and the step names one; a step
        // without a class passes.
        if (config && v && !v->className.empty() && !config->findClass(v->className)) {
            error += string::format("The class %s of step %s is not configured on this cluster.\n",
                                    v->className.c_str(), st->id().c_str());
            return -1;
        }
    }
    return 0;
}
