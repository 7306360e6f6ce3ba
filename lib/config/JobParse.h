#pragma once
// The job command file read again for a job that came from another cluster, with the owner's
// identity and login environment (the user proxy): parse (bvparseM), then verify against this
// cluster's configuration (bvparseV). Both wrap the job command file parser of
// model/JobCommandFile.h, so the steps they give are the ones bvsubmit would build.
#include "core/String.h"

class BvCluster;
class Job;

// Codes of bvparseM besides 0.
enum : int {
    BVPARSE_CANNOT_READ = 1,   // the file cannot be opened or read
    BVPARSE_FAULT = 2,         // a line of the file is wrong (error names it)
};

// Parses the file into a new job (*job, one reference held for the caller) whose number is
// jobId and whose scheduler host is scheddHost. COPY_ALL takes this process's environment.
// `submitDir` and `executableName` are the job's as the submitting cluster holds them; a
// remote submission (remote != 0) keeps them on the job's log lines only. 0 on success, else a
// code above with `error` set and *job null.
int bvparseM(const char* file, Job** job, int jobId, const char* scheddHost, BvCluster* config,
             string& error, const char* submitDir, const char* executableName, int remote);

// Checks a parsed job: it has steps, each with an executable, and every class a step names
// is configured here (not checked when config is null). 0 when it passes, else -1 with
// `error` set.
int bvparseV(Job* job, BvCluster* config, string& error, int flags);
