#pragma once
// The job command file: the description of a job that bvsubmit reads (docs/job-command-file.md).
// Lines "keyword = value"; "#" starts a comment; a line "step" (optionally followed by a
// step name) starts each further step, which begins with the settings given before the first
// "step" line.
#include <map>
#include <string>
#include <vector>

class Job;

struct JcfLimit {
    long long hard = -1;  // -1: unlimited
    long long soft = -1;
};

struct JcfStep {
    std::string name;
    std::string executable;
    std::string arguments;
    std::string input = "/dev/null";
    std::string output = "/dev/null";
    std::string error = "/dev/null";
    std::string initialdir;
    std::string jobClass;
    std::string account;
    std::string notification = "complete";
    std::string notifyUser;
    std::vector<std::string> environment;  // "NAME=value" entries
    bool copyAllEnvironment = false;
    bool checkpoint = false;
    std::string ckptDir;   // where the step's checkpoints are kept; relative: to the initial directory
    std::string ckptFile;  // their name in it, or an absolute path
    bool restart = true;   // the step may be started again after a vacate
    bool hold = false;     // the step arrives on user hold
    std::string jobType = "serial";  // serial, parallel or mpich
    int nodes = 1;                   // machines of a parallel step
    int tasksPerNode = 1;            // tasks on each of them
    bool coschedule = false;         // the step starts and ends with its coscheduled siblings
    bool notShared = false;          // node_usage = not_shared: no other step on its machines
    std::map<std::string, JcfLimit> limits;  // by keyword, e.g. "wall_clock_limit"
    int line = 0;                            // where the step starts
};

struct JobDescription {
    std::string jobName;
    // cluster_list: the clusters the job may run in; the first is where it goes. Empty: this
    // cluster.
    std::vector<std::string> clusterList;
    // cluster_input_file and cluster_output_file: (local path, remote path) of each, in order.
    std::vector<std::pair<std::string, std::string>> clusterInputFiles, clusterOutputFiles;
    std::vector<JcfStep> steps;
};

// Parses the text of a job command file. On a fault returns false with `error` set to
// "<name>, line <n>: <fault>".
bool parseJobCommandFile(const std::string& text, const std::string& name, JobDescription& out,
                         std::string& error);

// The limit keywords the file accepts.
const std::vector<std::string>& jcfLimitKeywords();

// Parses "hard[,soft]": each "unlimited", a number of seconds or bytes, or [[hh:]mm:]ss for
// the time limits. false when the text is not such a value.
bool parseJcfLimit(const std::string& text, bool isTime, JcfLimit& out);

// Builds the job: steps with their variables, one node and one task each; the executables get
// spool indexes 0, 1, ... in order of first use. `executables` receives the distinct paths in
// index order. A job with a cluster list gets its cluster record holding the list. The job's
// number, hosts and owner are the caller's, and so are the record's other fields.
Job* buildJob(const JobDescription& d, std::vector<std::string>& executables,
              const std::map<std::string, std::string>& submitEnvironment);

// What the owner left unset, once the job has its number and the step identifiers: the initial
// directory is the owner's home (a relative one is taken inside `base`, the directory the job
// was submitted from, when one is given), the checkpoint directory the initial directory (a
// relative one is taken inside it), and the checkpoint file "<step id>.ckpt".
void completeStepDefaults(Job* job, const std::string& home, const std::string& base = "");
