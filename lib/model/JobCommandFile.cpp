/*
 * Turns the text of a job command file into a Job in three stages. The parser reads keyword lines
 * into a plain JobDescription and reports the first fault with its line; the builder turns that
 * description into a job with steps, nodes and tasks, and lists the distinct executables; the last
 * stage fills in directories and checkpoint names. The builder relies on values the parser has
 * already checked and put in lower case, so a description made in another way must follow the same
 * rules. One table of limit keywords serves both the parser and the builder.
 */
#include "model/JobCommandFile.h"

#include "model/ClusterInfo.h"

#include <cctype>
#include <climits>
#include <set>
#include <sstream>

#include "model/BvLimit.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskVars.h"

namespace {

// Carriage returns are trimmed like blanks, so lines that end in CR LF read the same as others.
// Text of blanks alone gives an empty string.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
    // The cast matters: tolower is undefined for a negative char other than EOF.
    for (char& c : s) c = (char)std::tolower((unsigned char)c);
    return s;
}

// isTime decides whether a value may be written with colons, as in 1:30:00.
struct LimitKeyword {
    const char* keyword;
    int resource;
    bool isTime;
};

const LimitKeyword kLimits[] = {
    {"cpu_limit", BV_LIMIT_CPU, true},         {"file_limit", BV_LIMIT_FILE, false},
    {"data_limit", BV_LIMIT_DATA, false},      {"stack_limit", BV_LIMIT_STACK, false},
    {"core_limit", BV_LIMIT_CORE, false},      {"rss_limit", BV_LIMIT_RSS, false},
    {"nproc_limit", BV_LIMIT_NPROC, false},    {"as_limit", BV_LIMIT_AS, false},
    {"nofile_limit", BV_LIMIT_NOFILE, false},  {"memlock_limit", BV_LIMIT_MEMLOCK, false},
    {"locks_limit", BV_LIMIT_LOCKS, false},    {"job_cpu_limit", BV_LIMIT_JOB_CPU, true},
    {"wall_clock_limit", BV_LIMIT_WALL_CLOCK, true},
};

// The match is exact, so callers pass the keyword in lower case. The result points into the static
// table and stays valid.
const LimitKeyword* findLimit(const std::string& kw) {
    for (const auto& l : kLimits)
        if (kw == l.keyword) return &l;
    return nullptr;
}

// Takes decimal digits only: a sign, a blank or an empty text is refused. That keeps -1 free to
// mean unlimited.
bool parseNumber(const std::string& t, long long& v) {
    if (t.empty()) return false;
    for (char c : t)
        if (!std::isdigit((unsigned char)c)) return false;
    try {
        // Digits alone can still be too large for a long long; stoll then throws, and the value is
        // refused.
        v = std::stoll(t);
    } catch (...) {
        return false;
    }
    return true;
}

bool parseOne(const std::string& text, bool isTime, long long& v) {
    std::string t = lower(trim(text));
    if (t == "unlimited") {
        v = -1;
        return true;
    }
    // Each further part multiplies the total so far by 60: 1:30 gives 1 * 60 + 30 = 90 seconds,
    // and 1:30:00 gives 90 * 60 + 0 = 5400. More than three parts are refused. Parts are not held
    // below 60, so 0:90 is also 90.
    if (isTime && t.find(':') != std::string::npos) {
        long long total = 0;
        int parts = 0;
        std::stringstream ss(t);
        std::string p;
        while (std::getline(ss, p, ':')) {
            long long n = 0;
            if (!parseNumber(p, n) || ++parts > 3) return false;
            // A time past the largest number of seconds is no limit of this file.
            if (total > (LLONG_MAX - n) / 60) return false;
            total = total * 60 + n;
        }
        v = total;
        return true;
    }
    return parseNumber(t, v);
}

bool boolValue(const std::string& v, bool& out) {
    std::string t = lower(v);
    if (t == "yes" || t == "true" || t == "on" || t == "1") return out = true, true;
    if (t == "no" || t == "false" || t == "off" || t == "0") return out = false, true;
    return false;
}

}  // namespace

// The keywords come in table order and are collected once, on the first call.
const std::vector<std::string>& jcfLimitKeywords() {
    static std::vector<std::string> v = [] {
        std::vector<std::string> r;
        for (const auto& l : kLimits) r.push_back(l.keyword);
        return r;
    }();
    return v;
}

bool parseJcfLimit(const std::string& text, bool isTime, JcfLimit& out) {
    size_t comma = text.find(',');
    long long hard = -1, soft = -1;
    // Without a comma the position is npos, and substr then yields the whole text as the hard
    // limit.
    if (!parseOne(text.substr(0, comma), isTime, hard)) return false;
    if (comma != std::string::npos) {
        if (!parseOne(text.substr(comma + 1), isTime, soft)) return false;
        // With -1 for unlimited, a plain comparison would let an unlimited soft limit pass under a
        // finite hard one, hence the separate test for soft < 0. So "100,50" is accepted,
        // "100,200" and "100,unlimited" are refused, and "unlimited,50" is accepted.
        if (hard >= 0 && (soft < 0 || soft > hard)) return false;
    } else {
        // A single value sets both limits: "100" gives hard 100 and soft 100.
        soft = hard;
    }
    // Written only after all checks, so a refused text leaves the caller's limit unchanged.
    out.hard = hard;
    out.soft = soft;
    return true;
}

// Reading stops at the first fault: the result is false, error holds the name, line and reason,
// and out may be partly filled. On success out has at least one step, each with an executable.
bool parseJobCommandFile(const std::string& text, const std::string& name, JobDescription& out,
                         std::string& error) {
    out = JobDescription{};
    JcfStep common;       // settings before the first "step" line
    // Points at the step that keyword lines now change: the common settings at first, then the
    // newest entry of out.steps.
    JcfStep* cur = &common;
    bool inSteps = false;
    std::stringstream in(text);
    std::string raw;
    int lineNo = 0;
    // Always returns false, so that a check can set the message and leave the parser in one
    // statement. It reads lineNo at the time of the call.
    auto fault = [&](const std::string& what) {
        error = name + ", line " + std::to_string(lineNo) + ": " + what;
        return false;
    };
    while (std::getline(in, raw)) {
        ++lineNo;
        std::string line = raw;
        size_t hash = line.find('#');
        // A # starts a comment anywhere in the line, even inside a value, so no value can contain
        // one.
        if (hash != std::string::npos) line = line.substr(0, hash);
        line = trim(line);
        if (line.empty()) continue;
        // Only the first = splits the line, so a value may hold more of them, as in "environment =
        // A=1".
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            // The only line allowed without = is a step line, whose first word is compared without
            // regard to case.
            std::string word = lower(line.substr(0, line.find_first_of(" \t")));
            if (word != "step") return fault("\"" + line + "\" is not \"keyword = value\"");
            if (!inSteps && !common.executable.empty()) {
                // the settings before the first "step" line are a step of their own
                out.steps.push_back(common);
            }
            inSteps = true;
            // Each step starts as a copy of the common settings, not of the step before it. With
            // "class = a" before the first step line and "class = b" inside step one, step two has
            // class a again.
            out.steps.push_back(common);
            // The pointer is taken anew after each push_back, since growth of the vector may move
            // the steps and leave the old pointer dangling.
            cur = &out.steps.back();
            // Skips the four letters of "step"; what follows is the name, which may be empty.
            cur->name = trim(line.substr(4));
            cur->line = lineNo;
            continue;
        }
        std::string kw = lower(trim(line.substr(0, eq)));
        std::string value = trim(line.substr(eq + 1));
        if (kw.empty()) return fault("a keyword is missing before \"=\"");
        if (kw == "executable") cur->executable = value;
        else if (kw == "arguments") cur->arguments = value;
        else if (kw == "input") cur->input = value;
        else if (kw == "output") cur->output = value;
        else if (kw == "error") cur->error = value;
        else if (kw == "initialdir") cur->initialdir = value;
        else if (kw == "ckpt_dir") cur->ckptDir = value;
        else if (kw == "ckpt_file") {
            // The checkpoint file needs a last path component, so an empty value and one ending in
            // a slash are refused.
            if (value.empty() || value.back() == '/')
                return fault("ckpt_file \"" + value + "\" does not name a file");
            cur->ckptFile = value;
        }
        else if (kw == "class") cur->jobClass = value;
        else if (kw == "account_no") cur->account = value;
        else if (kw == "job_name") out.jobName = value;
        else if (kw == "cluster_list") {
            std::stringstream words(value);
            // Names are gathered in a local list, and a later cluster_list line replaces the
            // earlier one as a whole. The list belongs to the job, whichever step the line stands
            // in.
            std::vector<std::string> list;
            for (std::string w; words >> w;) {
                for (char c : w)
                    if (!isalnum((unsigned char)c) && c != '_' && c != '-' && c != '.')
                        return fault("cluster_list name \"" + w + "\" is not a cluster name");
                list.push_back(w);
            }
            if (list.empty()) return fault("cluster_list names no cluster");
            out.clusterList = list;
        }
        else if (kw == "cluster_input_file" || kw == "cluster_output_file") {
            size_t comma = value.find(',');
            std::string local = trim(value.substr(0, comma));
            std::string remote = comma == std::string::npos ? std::string() : trim(value.substr(comma + 1));
            // Exactly one comma with text on both sides is required, so "/a,/b" passes and
            // "/a,/b,/c" does not. This also makes sure that p[0] below reads a real character.
            // Each accepted line adds a pair; none is replaced.
            if (comma == std::string::npos || local.empty() || remote.empty() ||
                remote.find(',') != std::string::npos)
                return fault(kw + " \"" + value + "\" is not a local path and a remote path separated by a comma");
            for (const std::string& p : {local, remote})
                if (p[0] != '/') return fault(kw + " path \"" + p + "\" is not a full path");
            (kw == "cluster_input_file" ? out.clusterInputFiles : out.clusterOutputFiles).emplace_back(local, remote);
        }
        else if (kw == "step_name") cur->name = value;
        else if (kw == "notify_user") cur->notifyUser = value;
        else if (kw == "notification") {
            // buildJob looks this word up in a map of the same five words, so a new one has to be
            // added in both places.
            std::string v = lower(value);
            if (v != "always" && v != "error" && v != "start" && v != "never" && v != "complete")
                return fault("notification \"" + value +
                             "\" is not one of always, error, start, never, complete");
            cur->notification = v;
        } else if (kw == "checkpoint") {
            bool b = false;
            if (!boolValue(value, b)) return fault("checkpoint \"" + value + "\" is not yes or no");
            cur->checkpoint = b;
        } else if (kw == "hold") {
            std::string v = lower(value);
            if (v != "user" && v != "no") return fault("hold \"" + value + "\" is not user or no");
            cur->hold = v == "user";
        } else if (kw == "restart") {
            bool b = true;
            if (!boolValue(value, b)) return fault("restart \"" + value + "\" is not yes or no");
            cur->restart = b;
        } else if (kw == "job_type") {
            std::string v = lower(value);
            if (v != "serial" && v != "parallel" && v != "mpich")
                return fault("job_type \"" + value + "\" is not one of serial, parallel, mpich");
            cur->jobType = v;
        } else if (kw == "node" || kw == "tasks_per_node") {
            long long n = 0;
            // The upper bound also keeps the conversion to int below from losing digits.
            if (!parseNumber(value, n) || n < 1 || n > 4096)
                return fault(kw + " \"" + value + "\" is not a number from 1 to 4096");
            (kw == "node" ? cur->nodes : cur->tasksPerNode) = (int)n;
        } else if (kw == "coschedule") {
            bool b = false;
            if (!boolValue(value, b)) return fault("coschedule \"" + value + "\" is not yes or no");
            cur->coschedule = b;
        } else if (kw == "node_usage") {
            std::string v = lower(value);
            if (v != "shared" && v != "not_shared")
                return fault("node_usage \"" + value + "\" is not shared or not_shared");
            cur->notShared = v == "not_shared";
        } else if (kw == "environment") {
            std::stringstream es(value);
            std::string item;
            // Entries are separated by semicolons and empty ones are skipped, so a trailing
            // semicolon does no harm. Entries add to those already there, including those copied
            // from the common settings.
            while (std::getline(es, item, ';')) {
                item = trim(item);
                if (item.empty()) continue;
                if (lower(item) == "copy_all") {
                    cur->copyAllEnvironment = true;
                    continue;
                }
                size_t e = item.find('=');
                // Position 0 means a value without a name. An empty value, as in "A=", is
                // accepted.
                if (e == 0 || e == std::string::npos)
                    return fault("environment entry \"" + item + "\" is not NAME=value or COPY_ALL");
                cur->environment.push_back(item);
            }
        } else if (const LimitKeyword* l = findLimit(kw)) {
            JcfLimit lim;
            if (!parseJcfLimit(value, l->isTime, lim))
                return fault(kw + " \"" + value + "\" is not hard[,soft] with soft not above hard");
            // Stored under the lower-case keyword, so a repeated limit within a step takes the
            // last value, and a step's own limit overrides the common one.
            cur->limits[kw] = lim;
        } else {
            return fault("unknown keyword \"" + kw + "\"");
        }
    }
    if (!inSteps) {
        common.line = 1;
        out.steps.push_back(common);
    }
    // These checks wait until the end because keywords come in any order: node = 4 may stand
    // before job_type = parallel. lineNo is set to the step's own line so that fault names the
    // step and not the end of the file.
    for (const JcfStep& s : out.steps) {
        lineNo = s.line;
        if (s.executable.empty()) return fault("the step has no executable");
        if (s.jobType == "serial" && (s.nodes != 1 || s.tasksPerNode != 1))
            return fault("node and tasks_per_node need job_type parallel or mpich");
    }
    return true;
}

// Expects a description that parseJobCommandFile has accepted. The job is returned without a
// reference taken for the caller, and executables is replaced by the distinct paths of all steps
// in order of first use.
Job* buildJob(const JobDescription& d, std::vector<std::string>& executables,
              const std::map<std::string, std::string>& submitEnvironment) {
    Job* job = Job::createNew();
    job->jobName = string(d.jobName.c_str());
    if (!d.clusterList.empty()) {
        auto* ci = new ClusterInfo;
        for (const std::string& c : d.clusterList) ci->clusterList.push_back(string(c.c_str()));
        // The setter takes the job's reference on the new record, which the job gives up when it
        // is destroyed.
        job->clusterInfo(ci);
    }
    for (const auto& [local, remote] : d.clusterInputFiles)
        job->clusterInputFiles.push_back({string(local.c_str()), string(remote.c_str())});
    for (const auto& [local, remote] : d.clusterOutputFiles)
        job->clusterOutputFiles.push_back({string(local.c_str()), string(remote.c_str())});
    executables.clear();
    int number = 0;
    for (const JcfStep& js : d.steps) {
        Step* st = Step::createNew();
        st->name = string(js.name.c_str());
        StepVars* v = st->stepVars();
        v->className = string(js.jobClass.c_str());
        v->account = string(js.account.c_str());
        v->input = string(js.input.c_str());
        v->output = string(js.output.c_str());
        v->error = string(js.error.c_str());
        v->iwd = string(js.initialdir.c_str());
        v->ckptDir = string(js.ckptDir.c_str());
        v->ckptFile = string(js.ckptFile.c_str());
        v->jobName = string(d.jobName.c_str());
        v->notifyUser = string(js.notifyUser.c_str());
        static const std::map<std::string, int> kNotify{
            {"always", StepVars::NOTIFY_ALWAYS}, {"error", StepVars::NOTIFY_ERROR},
            {"start", StepVars::NOTIFY_START},   {"never", StepVars::NOTIFY_NEVER},
            {"complete", StepVars::NOTIFY_COMPLETE}};
        // Throws std::out_of_range for a word outside the map; the parser stores none but these
        // five.
        v->notification = kNotify.at(js.notification);
        v->checkpoint = js.checkpoint ? StepVars::CKPT_INTERVAL : StepVars::CKPT_NOT_CHECKPOINTABLE;
        // Flag 0x1: the step may be started again (a vacated step goes back to Idle).
        if (js.restart) v->flags |= 0x1;
        else v->flags &= ~0x1;
        // Bit 0x10 of the step's flag word: the user hold; the central manager releases it.
        if (js.hold) st->flags |= 0x10;
        // The copied submit environment goes in before the explicit entries, wherever COPY_ALL
        // stood in the file.
        if (js.copyAllEnvironment)
            for (const auto& [k, val] : submitEnvironment) v->environment.push_back(string((k + "=" + val).c_str()));
        for (const std::string& e : js.environment) v->environment.push_back(string(e.c_str()));
        for (const auto& [kw, lim] : js.limits) {
            const LimitKeyword* l = findLimit(kw);
            if (!l) continue;
            BvLimit* target = nullptr;
            // The wall clock and job CPU limits have members of their own; the others are looked
            // up by resource, and one for which no target is found is skipped.
            if (l->resource == BV_LIMIT_WALL_CLOCK) target = &v->wallClockLimit;
            else if (l->resource == BV_LIMIT_JOB_CPU) target = &v->jobCpuLimit;
            else target = v->processLimit(l->resource);
            if (!target) continue;
            target->hard = lim.hard;
            target->soft = lim.soft;
            if (l->resource == BV_LIMIT_WALL_CLOCK) {
                // The wall clock limit is recorded a second time as the requested value, equal to
                // the first at this point.
                v->wallClockRequested.hard = lim.hard;
                v->wallClockRequested.soft = lim.soft;
            }
        }
        int index = -1;
        // Steps with the same executable text share one entry. For steps running /a, /b and /a the
        // list becomes /a, /b and the indexes are 0, 1 and 0. The comparison is textual, so two
        // spellings of one path make two entries.
        for (size_t i = 0; i < executables.size(); ++i)
            if (executables[i] == js.executable) index = (int)i;
        if (index < 0) {
            executables.push_back(js.executable);
            index = (int)executables.size() - 1;
        }
        Node* n = new Node();
        Task* t = new Task();
        t->type = Task::TASK_MASTER;  // the one task of a serial step is its master task
        // Makes a new TaskVars on each call, so the two tasks of a parallel step do not share one
        // object though both name the same executable and index.
        auto makeVars = [&] {
            TaskVars* tv = new TaskVars();
            tv->executable(string(js.executable.c_str()));
            tv->execArgs = string(js.arguments.c_str());
            tv->spoolIndex = index;
            return tv;
        };
        t->taskVars(makeVars());
        n->addTask(t);
        if (js.coschedule) v->flags |= StepVars::SV_COSCHEDULE;
        if (js.notShared) v->nodeUsage = StepVars::NODE_NOT_SHARED;
        if (js.jobType != "serial") {
            // A parallel step: the master task (the parallel launcher, once, on the first
            // machine) and tasks_per_node tasks on each of its `node` machines.
            st->stepType = Step::STEP_PARALLEL;
            if (js.jobType == "mpich") v->flags |= StepVars::SV_MPICH;
            // Equal bounds ask for exactly that many machines. With node = 4 and tasks_per_node =
            // 2, both bounds are 4 and the second task has an instance count of 2.
            n->minimum = n->maximum = js.nodes;
            Task* tasks = new Task();
            tasks->instanceCount = js.tasksPerNode;
            tasks->taskVars(makeVars());
            n->addTask(tasks);
        }
        st->addNode(n);
        job->addStep(st);
        // Steps are numbered from 0 in the order of the description.
        st->number(number++);
    }
    return job;
}

// Fills only what the description left empty or relative; absolute paths and a given checkpoint
// file name are kept. Call it once the step identifiers are final, since a default checkpoint name
// is made from the identifier. A null job is ignored.
void completeStepDefaults(Job* job, const std::string& home, const std::string& base) {
    if (!job) return;
    UiLink<JobStep>* cur = nullptr;
    for (JobStep* js = job->getFirstJobStep(cur); js; js = job->getNextJobStep(cur)) {
        Step* st = dynamic_cast<Step*>(js);
        if (!st) continue;
        StepVars* v = st->stepVars();
        // The working directory is settled first because the checkpoint directory builds on it.
        // With base /home/u, an iwd of run becomes /home/u/run, and a ckptDir of ck then becomes
        // /home/u/run/ck. With an empty base, a relative iwd stays relative.
        if (v->iwd.empty()) v->iwd = string(home.c_str());
        else if (v->iwd[0] != '/' && !base.empty()) v->iwd = string(base.c_str()) + "/" + v->iwd;
        // An empty checkpoint directory takes the working directory as just completed.
        if (v->ckptDir.empty()) v->ckptDir = v->iwd;
        else if (v->ckptDir[0] != '/' && !v->iwd.empty()) v->ckptDir = v->iwd + "/" + v->ckptDir;
        if (v->ckptFile.empty()) v->ckptFile = st->id() + ".ckpt";
    }
}
