/*
 * Turns job and step objects into flat BVQ_ records and prints them as a table, as chosen columns,
 * as raw "!"-separated lines or in long form. The records own copies of their texts, so a short
 * listing can let go of the job as soon as its record is built. DisplayJobInfo builds the records
 * and hands them to DisplayJobRecords, which drops steps of unknown state, counts, prints and
 * frees them. Column widths live in one shared table, so measuring comes before titles and titles
 * before values. Output gathers in one shared buffer that must be flushed before anything else
 * writes to the same stream.
 */
#include "commands/JobQuery.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "model/Job.h"
#include "model/Machine.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Node.h"
#include "model/Task.h"
#include "model/TaskInstance.h"
#include "model/TaskVars.h"
#include "model/MachineName.h"
#include "config/BvConfig.h"
#include "commands/DisplayFormats.h"

// Chooses the wording of the closing count: nonzero says "in queue", 0 says "in query". The steps
// listed do not depend on it.
int query_all_jobs = 1;

namespace {
// The ids given to SelectSteps, kept as text and split again for each step that stepSelected
// checks.
std::vector<std::string> selectedSteps, selectedJobs;
// Tells "no selection made" from "a selection that is empty": while false every step passes, once
// true a step must match one of the lists, so two empty lists let nothing through.
bool selecting = false;

// "host.n1.n2": the host and the numbers (n2 -1 when absent).
bool splitId(const std::string& id, bool withStep, std::string& host, int& job, int& step) {
    // The numbers are taken from the right because the host may itself contain dots. With a step,
    // "node1.dom.12.3" gives step 3, job 12 and host "node1.dom"; without one, "node1.dom.12"
    // gives job 12 and host "node1.dom". Too few dots return false. Text that is no number counts
    // as 0, as atoi reads it.
    size_t last = id.rfind('.');
    if (last == std::string::npos) return false;
    step = -1;
    std::string rest = id.substr(0, last);
    int n = std::atoi(id.c_str() + last + 1);
    if (withStep) {
        size_t prev = rest.rfind('.');
        if (prev == std::string::npos) return false;
        step = n;
        job = std::atoi(rest.c_str() + prev + 1);
        host = rest.substr(0, prev);
    } else {
        job = n;
        host = rest;
    }
    return true;
}

bool sameHost(const std::string& a, const std::string& b) { return brev::machineNameCompare(a, b) == 0; }

// A job id selects all steps of that job, a step id one step. Numbers are compared before hosts,
// so the machine name comparison runs just for ids whose numbers already fit.
bool stepSelected(Step* st, Job* job) {
    if (!selecting) return true;
    std::string host = job->submitHost.str();
    for (auto& id : selectedJobs) {
        std::string h;
        int j = 0, k = 0;
        if (splitId(id, false, h, j, k) && j == job->number && sameHost(h, host)) return true;
    }
    for (auto& id : selectedSteps) {
        std::string h;
        int j = 0, k = 0;
        if (splitId(id, true, h, j, k) && j == job->number && k == st->number() && sameHost(h, host))
            return true;
    }
    return false;
}
}  // namespace

// Replaces any earlier selection. It has to run before the records are built, since Create_BVQ_JOB
// applies the selection while it copies the steps.
void SelectSteps(const std::vector<std::string>& steps, const std::vector<std::string>& jobs) {
    selectedSteps.assign(steps.begin(), steps.end());
    selectedJobs.assign(jobs.begin(), jobs.end());
    selecting = true;
}

// Each value is a single bit, and columnOf, fValue and Display_R_Format switch on the same
// numbers. A new category needs an entry in each of them and a column record.
const CategoryName bvrqCategories[] = {
    {"jn", 1},     {"sn", 2},        {"id", 4},      {"o", 8},        {"st", 16},    {"dq", 32},
    {"dd", 64},    {"dc", 256},      {"dh", 512},    {"cc", 1024},    {"is", 2048},  {"jt", 4096},
    {"nh", 8192},  {"nw", 16384},    {"gl", 65536},  {"gu", 131072},  {"a", 262144}, {"h", 524288},
};
const int bvrqCategoryCount = sizeof(bvrqCategories) / sizeof(bvrqCategories[0]);

namespace {

// Slots 0 to 5 are the columns of the standard table, the slots from 6 on belong to the
// chosen-column format. The widths change while a listing is prepared, so init_default_disp_recs
// has to fill the table first.
DISPLAY_RECORD dispRecs[26];

// A finished table line with the two values it is sorted by. The text is its own copy, so the line
// outlives the step record it was made from.
struct BVQ_STATUS_LINE {
    int key;
    time_t queueDate;
    std::string line;
};
std::vector<BVQ_STATUS_LINE> query_status_lines;

// The lines of a listing, written out together rather than one write each: every line is
// framed by the catalogue's line text (set 15, number 6), which is looked up once.
class ListingOut {
public:
    // Puts `text` between the pieces of the frame. With the default frame the pieces are "" and a
    // newline, so "abc" becomes "abc" and a newline. The text is inserted as it stands and not
    // read as a format, so a percent sign in a job name does no harm to the line.
    void line(const char* text, size_t len) {
        if (!framed_) frame();
        for (size_t k = 0; k < parts_.size(); k++) {
            if (k) buf_.append(text, len);
            buf_ += parts_[k];
        }
        if (buf_.size() >= kFlushAt) flush();
    }
    void line(const string& text) { line(text.c_str(), (size_t)text.length()); }
    void line(const std::string& text) { line(text.data(), text.size()); }
    // Writes what has gathered and empties the buffer. Code that prints to the command output by
    // another way must call this first, or its text would appear ahead of lines that were made
    // earlier.
    void flush() {
        if (buf_.empty()) return;
        FILE* f = brev::cmdOut();
        std::fwrite(buf_.data(), 1, buf_.size(), f);
        std::fflush(f);
        buf_.clear();
    }

private:
    // One mebibyte. The buffer is reserved 4096 bytes larger, so that the line which crosses the
    // mark normally fits without growing the buffer.
    static constexpr size_t kFlushAt = 1 << 20;
    void frame() {
        // A control character stands in for the line text, so the place where the catalogue puts
        // the text can be found after formatting.
        static const char kMark = '\x1f';
        string t = catText(15, 6, "%1$s\n", std::string(1, kMark).c_str());
        std::string text(t.c_str(), (size_t)t.length());
        parts_.clear();
        size_t from = 0;
        // Cuts the formatted frame at each mark. N marks give N + 1 pieces, and line() repeats the
        // text between them; a frame without a mark gives one piece and the text would not appear.
        for (size_t at; (at = text.find(kMark, from)) != std::string::npos; from = at + 1)
            parts_.push_back(text.substr(from, at - from));
        parts_.push_back(text.substr(from));
        buf_.reserve(kFlushAt + 4096);
        framed_ = true;
    }
    bool framed_ = false;
    std::vector<std::string> parts_;
    std::string buf_;
};
ListingOut listingOut;

// Appends a value in its column as print_with_width writes it, left-justified: a positive
// width pads and cuts to that width, a negative one pads only, none writes the value as it is.
void appendInColumn(std::string& out, const DISPLAY_RECORD* r, const char* text) {
    // Null counts as empty text. A width of 2 turns "ABC" into "AB"; a width of -11 pads "node1"
    // with six blanks but leaves a 15-character name whole.
    if (!text) text = "";
    size_t len = std::strlen(text);
    int w = r->width;
    if (w > 0 && len > (size_t)w) len = (size_t)w;
    out.append(text, len);
    size_t width = w < 0 ? (size_t)-w : (size_t)w;
    if (len < width) out.append(width - len, ' ');
}

// The copy is made with strdup, so it has to be released with free() and not with delete.
char* dup(const string& s) {
    char* p = strdup(s.c_str());
    if (!p) OutOfMemory();
    return p;
}
// An empty text is stored as null, which is why the display code reads these fields through
// orEmpty.
char* dupOrNull(const string& s) { return s.empty() ? nullptr : dup(s); }

const char* orEmpty(const char* s) { return s ? s : ""; }

// Column of a category value.
int columnOf(int category) {
    // The column is the bit's position plus 6: 1 is bit 0 and gives 6, 256 is bit 8 and gives 14,
    // 524288 is bit 19 and gives 25. Bit 7 (128) has no category, so slot 13 stays unused. Unknown
    // values give -1, which callers must test before they index dispRecs.
    switch (category) {
    case 1: return 6;
    case 2: return 7;
    case 4: return 8;
    case 8: return 9;
    case 16: return 10;
    case 32: return 11;
    case 64: return 12;
    case 256: return 14;
    case 512: return 15;
    case 1024: return 16;
    case 2048: return 17;
    case 4096: return 18;
    case 8192: return 19;
    case 16384: return 20;
    case 32768: return 21;
    case 65536: return 22;
    case 131072: return 23;
    case 262144: return 24;
    case 524288: return 25;
    default: return -1;
    }
}

string firstHostShort(const BVQ_STEP* s) {
    // A count of zero, a missing list and an empty first name all give an empty text. Otherwise
    // the name is cut at its first dot: "node7.dom" becomes "node7".
    if (s->machineCount <= 0 || !s->machines || !s->machines[0] || !*s->machines[0]) return "";
    string h(s->machines[0]);
    int dot = h.find('.');
    return dot >= 0 ? h.substr(0, dot) : h;
}

bool scaleAcross(const BVQ_STEP* s) {
    return s->schedulingKind && strcasecmp(s->schedulingKind, "scale_across") == 0;
}

int sortKey(int state) {
    // Higher keys are listed first: running (15), starting, pending, idle, then 15, 17 and 19.
    // States not named here take 6, which puts them below those but above remove pending (3),
    // removed (2) and completed (1).
    switch (state) {
    case 3: return 15;
    case 2: return 14;
    case 1: return 13;
    case 0: return 12;
    case 15: return 11;
    case 17: return 10;
    case 19: return 9;
    case 6: return 3;
    case 10: return 2;
    case 8: return 1;
    default: return 6;
    }
}

// Zero and negative times mean that nothing happened and leave the field empty. `form` goes to
// CreateTimeString: the column format passes 0, the raw format 1.
string timeField(time_t t, int form) { return t > 0 ? string(CreateTimeString(&t, form)) : string(); }

bool completedState(int st) {
    // The end states, for which a completion date is shown. A step in another state leaves the
    // field empty even if its record holds a date.
    return st == 8 || st == 9 || st == 10 || st == 12 || st == 13 || st == 14;
}
// The end states less 9 (rejected) and 13 (not run), for which the completion code is left blank.
bool codeState(int st) { return st == 8 || st == 10 || st == 12 || st == 14; }

// The -f value of one category.
string fValue(const BVQ_STEP* s, int category) {
    const BVQ_JOB* j = s->jobRec;
    // GetStepStatus needs somewhere to store its two answers; the status case uses just the text.
    int a = 0, i = 0;
    switch (category) {
    case 1: return orEmpty(j->name);
    case 2: return orEmpty(s->name);
    case 4: return CreateIdString(s, 24, 18, 10);
    case 8: return orEmpty(j->owner);
    case 16: return GetStepStatus(s->state, s->flags, 0, &a, &i, s->preemption);
    case 32: return timeField(j->queueDate, 0);
    case 64: return timeField(s->dispatchTime, 0);
    case 256: return completedState(s->state) ? timeField(s->completionDate, 0) : string();
    case 512: return timeField(s->holdUntil, 0);
    case 1024:
        return codeState(s->state) ? string::format("%d", z_imax(s->completionCode, 999)) : string();
    case 2048:
        // Sizes below 100000000000 have at most 11 digits, the default width of this column.
        // Larger ones go to exponent form: 123456789012 is shown as "1.235e+11".
        if (s->imageSize < 100000000000LL) return string::format("%lld", s->imageSize);
        return string::format("%.3e", (double)s->imageSize);
    case 4096:
        switch (s->jobType) {
        case 0: return "SER";
        case 1: return "PAR";
        case 2: return "PVM3";
        default: return "";
        }
    case 8192: return string::format("%d", z_imax(s->machineCount, 9999));
    case 32768: return orEmpty(s->className);
    case 65536: return orEmpty(s->stepGroup);
    case 131072: return orEmpty(j->unixGroup);
    case 262144: return orEmpty(s->account);
    case 524288: {
        string h = firstHostShort(s);
        if (h.empty()) return "";
        // Called for `a` alone, its text is ignored. Pending, starting and running steps show the
        // host; states 0 and 15 with a machine already assigned show "(alloc)"; all others show
        // nothing.
        GetStepStatus(s->state, s->flags, 0, &a, &i, s->preemption);
        if (a) return h;
        if (s->state == 0 || s->state == 15) return "(alloc)";
        return "";
    }
    default: return "";
    }
}

bool fWidens(int category) {
    // The columns with free text, whose length is not known beforehand. Dates, numbers and status
    // codes keep the width they were set up with.
    switch (category) {
    case 1: case 2: case 4: case 8: case 32768: case 65536: case 131072: case 262144: case 524288:
        return true;
    default: return false;
    }
}

}  // namespace

// ---- records ----

BVQ_JOB* Create_BVQ_JOB(Job* job, bool listingOnly) {
    if (!job) return nullptr;
    BVQ_JOB* r = new (std::nothrow) BVQ_JOB();
    if (!r) OutOfMemory();
    // The record holds a reference so that the job stays alive while its steps are copied. A long
    // listing keeps it until Free_BVQ_JOB.
    job->get_ref("BVQ_JOB* Create_BVQ_JOB(Job*)");
    r->job = job;
    r->number = job->number;
    r->name = dupOrNull(job->jobName);
    r->scheddHost = dupOrNull(job->scheddHost);
    r->submitHost = dupOrNull(job->submitHost);
    r->queueDate = job->submitTime;
    r->owner = dupOrNull(job->owner);
    r->unixGroup = dupOrNull(job->group);
    int n = job->stepCount();
    // One slot more than the steps. calloc zeroes it, so the list ends in a null pointer even when
    // every step is taken.
    r->steps = (BVQ_STEP**)std::calloc(n + 1, sizeof(BVQ_STEP*));
    if (!r->steps) OutOfMemory();
    UiLink<JobStep>* c = nullptr;
    for (JobStep* js = job->getFirstJobStep(c); js; js = job->getNextJobStep(c)) {
        Step* st = dynamic_cast<Step*>(js);
        // Steps of another class and steps outside the selection are passed over. The count is
        // checked too, so that a job yielding more steps than stepCount() announced cannot write
        // past the array.
        if (!st || r->stepCount >= n || !stepSelected(st, job)) continue;
        r->steps[r->stepCount++] = Create_BVQ_STEP(st, r, listingOnly);
    }
    if (listingOnly) {
        // Everything the listing shows is copied: the job need not outlive the record.
        r->job = nullptr;
        // Released after the loop and not before, because Create_BVQ_STEP still reads the job's id
        // and kind through the record. With the pointer cleared, Free_BVQ_JOB does not release a
        // second time.
        job->rel_ref("BVQ_JOB* Create_BVQ_JOB(Job*)");
    }
    return r;
}

BVQ_STEP* Create_BVQ_STEP(Step* step, BVQ_JOB* job, bool listingOnly) {
    if (!step) return nullptr;
    BVQ_STEP* r = new (std::nothrow) BVQ_STEP();
    if (!r) OutOfMemory();
    // A short listing keeps no link to the step, so r->step stays null and Free_BVQ_STEP has no
    // reference to give back.
    if (!listingOnly) {
        step->get_ref("BVQ_STEP* Create_BVQ_STEP(Step*, BVQ_JOB*)");
        r->step = step;
    }
    r->jobRec = job;
    r->jobNumber = job ? job->number : 0;
    r->stepNumber = step->number();
    if (job && job->job) {
        // The host part is what stands before the last dot of the job id: "node1.dom.12" gives
        // "node1.dom". An id without a dot is taken whole.
        string id = job->job->id();
        int dot = -1;
        for (int i = 0; i < (int)id.length(); i++)
            if (id[i] == '.') dot = i;
        r->hostPart = dup(dot >= 0 ? id.substr(0, dot) : id);
    }
    r->name = dupOrNull(step->name);
    r->jobType = step->stepType;
    r->dispatchTime = step->dispatchTime;
    r->completionDate = step->completionTime;
    r->completionCode = step->completionCode;
    r->state = step->state();
    r->machineCount = step->machineCount();
    if (r->machineCount > 0) {
        // Zeroed with one extra slot, since Free_BVQ_STEP walks this list up to the first null and
        // not by the count.
        r->machines = (char**)std::calloc(r->machineCount + 1, sizeof(char*));
        if (!r->machines) OutOfMemory();
        for (int i = 0; i < r->machineCount; i++) {
            BvMachine* m = step->machineAt(i);
            // A missing machine is stored as an empty text. A null here would end the list early,
            // and the names after it would not be freed.
            r->machines[i] = dup(m ? m->name() : string());
        }
    }
    // Without step variables the class, account, limits and usage fields keep the values the new
    // record started with.
    if (StepVars* v = step->stepVars()) {
        r->mpich = (v->flags & StepVars::SV_MPICH) ? 1 : 0;
        r->className = dupOrNull(v->className);
        r->account = dupOrNull(v->account);
        if (!listingOnly) {
            r->input = dupOrNull(v->input);
            r->output = dupOrNull(v->output);
            r->error = dupOrNull(v->error);
            r->iwd = dupOrNull(v->iwd);
            r->shell = dupOrNull(v->shell);
            r->notification = v->notification;
            r->notifyUser = dupOrNull(v->notifyUser);
            r->checkpoint = v->checkpoint;
            // A trailing "/" of the checkpoint directory goes, unless it is the whole text.
            string dir = v->ckptDir;
            // "/ckpt/" becomes "/ckpt", while "/" stays. One slash is removed at most.
            if (dir.length() > 1 && dir[dir.length() - 1] == '/') dir = dir.substr(0, dir.length() - 1);
            r->ckptDir = dupOrNull(dir);
            r->ckptFile = dupOrNull(v->ckptFile);
            r->ckptExecDir = dupOrNull(v->ckptExecDir);
        }
        r->restart = (v->flags & 0x1) ? 1 : 0;  // the job description's restart setting
        r->restartFromCkpt = (v->flags & StepVars::SV_RESTART) ? 1 : 0;
        r->coschedule = (v->flags & StepVars::SV_COSCHEDULE) ? 1 : 0;
        r->snapwell = (v->flags & StepVars::SV_SNAPWELL) ? 1 : 0;
        r->smt = v->smt;
        if (!listingOnly) r->limits = Create_BVQ_LIMITS(v);
        // If both staging bits are set, the inbound one wins and the outbound one is not recorded.
        if (v->flags & StepVars::SV_DSTG_IN) r->flags |= 0x20000000;
        else if (v->flags & StepVars::SV_DSTG_OUT) r->flags |= 0x40000000;
        // Indexed by nodeUsage: 0 sets 0x20000, 3 sets 0x100000 and 4 sets 0x4000000. The range
        // check keeps other values from reading outside the table; they set no bit.
        static const int usageBits[] = {0x20000, 0x40000, 0x80000, 0x100000, 0x4000000};
        if (v->nodeUsage >= 0 && v->nodeUsage <= 4) r->flags |= usageBits[v->nodeUsage];
        if (v->checkpoint == 2) r->flags |= 0x80;
        else if (v->checkpoint == 3) r->flags |= 0x100;
        else if (v->checkpoint == 5) r->flags |= 0x200;
    }
    // What only the long listing shows.
    if (!listingOnly) {
        r->blocking = dup("UNSPECIFIED");
        r->comment = dupOrNull(step->comment);
        r->dependency = dupOrNull(step->dependency);
        r->taskGeometry = dupOrNull(step->taskGeometry);
        r->rejectReason = dupOrNull(step->rejectReason);
        r->preemptable = step->preemptable;
        r->fanout = step->hicFanout;
        if (!step->snapwellJobId.empty()) {
            // The whole text must be a number: "123" gives 123, "12a" gives -1. An empty text
            // leaves the field untouched.
            char* end = nullptr;
            long n = std::strtol(step->snapwellJobId.c_str(), &end, 10);
            r->snapwellJobId = (end && *end == '\0') ? (int)n : -1;
        }
        r->nodeCount = step->nodes().count();
        r->nodes = (BVQ_NODE**)std::calloc(r->nodeCount + 1, sizeof(BVQ_NODE*));
        if (!r->nodes) OutOfMemory();
        {
            // `k` counts the nodes really copied and then replaces the announced count, so count
            // and list agree even if the list held fewer.
            int k = 0;
            UiLink<Node>* c = nullptr;
            for (Node* n = step->nodes().next(c); n && k < r->nodeCount; n = step->nodes().next(c))
                r->nodes[k++] = Create_BVQ_NODE(n);
            r->nodeCount = k;
        }
    }
    if (r->imageSize < 0) r->imageSize = 0;
    // The step's own hold bits: 0x10 the user hold, 0x08 the system hold.
    if (step->flags & 0x10) r->flags |= BVQ_USER_HOLD;
    // The step's hold bits are translated one by one because the record has its own constants for
    // them. The move hold is copied straight over, so its bit must be the same on both sides.
    if (step->flags & 0x08) r->flags |= BVQ_SYSTEM_HOLD;
    r->flags |= step->flags & BVQ_MOVE_HOLD;
    if (step->checkpointing) r->flags |= BVQ_CKPT_IN_PROGRESS;
    // Needs the job pointer, which Create_BVQ_JOB clears for short listings once all steps are
    // built. Kind 1 sets 0x10000, every other kind 0x8000.
    if (job && job->job) r->flags |= job->job->kind == 1 ? 0x10000 : 0x8000;
    // The job type picks the bit by shifting: 0 gives 0x400, 1 gives 0x800, 2 gives 0x1000. The
    // range check keeps other types from setting an unrelated bit.
    if (r->jobType >= 0 && r->jobType <= 2) r->flags |= 0x400 << r->jobType;
    // An empty text rather than null; GetStepStatus reads both as "user-initiated".
    r->preemption = dup("");
    return r;
}

namespace {
// Gives the processor numbers as texts in a list that ends with null. No processors give a null
// list and a count of 0, so readers must not expect an empty array.
char** cpuTexts(const std::vector<int>& cpus, int* count) {
    *count = (int)cpus.size();
    if (cpus.empty()) return nullptr;
    char** l = (char**)std::calloc(cpus.size() + 1, sizeof(char*));
    if (!l) OutOfMemory();
    for (size_t i = 0; i < cpus.size(); i++) l[i] = dup(string::format("%d", cpus[i]));
    return l;
}
// Walks to the closing null, not to a count. It clears the caller's pointer, so a second call on
// the same list does nothing.
void freeTexts(char**& l) {
    if (!l) return;
    for (int i = 0; l[i]; i++) std::free(l[i]);
    std::free(l);
    l = nullptr;
}
}  // namespace

// Null stays null but an empty name is stored as an empty text, unlike in dupOrNull. The caller
// owns the record and needs both Free_BVQ_MACH and delete to release it.
BVQ_MACH* New_BVQ_MACH(const char* name, const char* state) {
    BVQ_MACH* m = new (std::nothrow) BVQ_MACH();
    if (!m) OutOfMemory();
    m->name = name ? dup(name) : nullptr;
    m->state = state ? dup(state) : nullptr;
    return m;
}

BVQ_LIMITS* Create_BVQ_LIMITS(StepVars* v) {
    if (!v) return nullptr;
    BVQ_LIMITS* l = new (std::nothrow) BVQ_LIMITS();
    if (!l) OutOfMemory();
    // Fills one {hard, soft} pair. If the step has no limit for the resource, the pair keeps the
    // new record's own values. The adjusting runs either way: hard 100 with soft 500 ends as 100
    // and 100.
    auto pair = [&](long long* out, int resource) {
        if (ProcessLimit* p = v->processLimit(resource)) {
            out[0] = p->hard;
            out[1] = p->soft;
        }
        AdjustSoftLimit64(&out[0], &out[1]);
    };
    pair(l->cpu, BV_LIMIT_CPU);
    pair(l->data, BV_LIMIT_DATA);
    pair(l->core, BV_LIMIT_CORE);
    pair(l->file, BV_LIMIT_FILE);
    pair(l->rss, BV_LIMIT_RSS);
    pair(l->stack, BV_LIMIT_STACK);
    pair(l->as, BV_LIMIT_AS);
    pair(l->nproc, BV_LIMIT_NPROC);
    pair(l->memlock, BV_LIMIT_MEMLOCK);
    pair(l->locks, BV_LIMIT_LOCKS);
    pair(l->nofile, BV_LIMIT_NOFILE);
    l->stepCpu[0] = v->jobCpuLimit.hard;
    l->stepCpu[1] = v->jobCpuLimit.soft;
    AdjustSoftLimit64(&l->stepCpu[0], &l->stepCpu[1]);
    l->wallClock[0] = v->wallClockLimit.hard;
    l->wallClock[1] = v->wallClockLimit.soft;
    AdjustSoftLimit64(&l->wallClock[0], &l->wallClock[1]);
    // The checkpoint limits are kept as int, hence the 32-bit adjusting. The largest 64-bit value,
    // which means unlimited, narrows to -1, which means unlimited as well.
    l->ckpt[0] = (int)v->ckptTimeLimit.hard;
    l->ckpt[1] = (int)v->ckptTimeLimit.soft;
    AdjustSoftLimit32(&l->ckpt[0], &l->ckpt[1]);
    return l;
}

BVQ_TASK_INST* Create_BVQ_TASK_INST(TaskInstance* ti) {
    if (!ti) return nullptr;
    BVQ_TASK_INST* r = new (std::nothrow) BVQ_TASK_INST();
    if (!r) OutOfMemory();
    r->number = ti->index;
    // An instance that has not been placed on a machine keeps a null machine, which readers must
    // test for.
    if (!ti->machineName.empty()) r->machine = New_BVQ_MACH(ti->machineName.c_str(), nullptr);
    r->cpus = cpuTexts(ti->cpus, &r->cpuCount);
    return r;
}

BVQ_TASK* Create_BVQ_TASK(Task* t) {
    if (!t) return nullptr;
    BVQ_TASK* r = new (std::nothrow) BVQ_TASK();
    if (!r) OutOfMemory();
    r->master = t->type == Task::TASK_MASTER ? 1 : 0;
    // A task without variables keeps a null program and null arguments.
    if (TaskVars* v = t->taskVars()) {
        r->executable = dupOrNull(v->executable());
        r->execArgs = dupOrNull(v->execArgs);
    }
    r->instanceCount = t->instances().count();
    r->instances = (BVQ_TASK_INST**)std::calloc(r->instanceCount + 1, sizeof(BVQ_TASK_INST*));
    if (!r->instances) OutOfMemory();
    // The list is bounded by the announced count, and the count is then set to what was copied.
    // The zeroed extra slot is the end mark that Free_BVQ_TASK looks for.
    int k = 0;
    UiLink<TaskInstance>* c = nullptr;
    for (TaskInstance* ti = t->instances().next(c); ti && k < r->instanceCount; ti = t->instances().next(c))
        r->instances[k++] = Create_BVQ_TASK_INST(ti);
    r->instanceCount = k;
    return r;
}

BVQ_NODE* Create_BVQ_NODE(Node* n) {
    if (!n) return nullptr;
    BVQ_NODE* r = new (std::nothrow) BVQ_NODE();
    if (!r) OutOfMemory();
    r->name = dupOrNull(n->name);
    r->minimum = n->minimum;
    r->maximum = n->maximum;
    r->requirements = dupOrNull(n->requirements);
    r->preferences = dupOrNull(n->preferences);
    r->machineCount = (int)n->machines().size();
    r->machines = (BVQ_MACH**)std::calloc(r->machineCount + 1, sizeof(BVQ_MACH*));
    if (!r->machines) OutOfMemory();
    // For each machine all tasks and their instances are searched, and the processors of those
    // placed there are joined in task order. Instances using {0, 1} and {2} on one machine give
    // "0", "1", "2"; repeated numbers are kept.
    for (int i = 0; i < r->machineCount; i++) {
        const string& name = n->machines()[i].machineName;
        r->machines[i] = New_BVQ_MACH(name.c_str(), nullptr);
        // The processors the node's instances use on that machine.
        std::vector<int> cpus;
        UiLink<Task>* tc = nullptr;
        for (Task* t = n->tasks().next(tc); t; t = n->tasks().next(tc)) {
            UiLink<TaskInstance>* ic = nullptr;
            for (TaskInstance* ti = t->instances().next(ic); ti; ti = t->instances().next(ic))
                if (brev::machineNameCompare(ti->machineName.str(), name.str()) == 0)
                    cpus.insert(cpus.end(), ti->cpus.begin(), ti->cpus.end());
        }
        r->machines[i]->cpus = cpuTexts(cpus, &r->machines[i]->cpuCount);
    }
    // The same bounded copy as for the instances: the count ends as the number of tasks really
    // stored.
    r->taskCount = n->tasks().count();
    r->tasks = (BVQ_TASK**)std::calloc(r->taskCount + 1, sizeof(BVQ_TASK*));
    if (!r->tasks) OutOfMemory();
    int k = 0;
    UiLink<Task>* c = nullptr;
    for (Task* t = n->tasks().next(c); t && k < r->taskCount; t = n->tasks().next(c))
        r->tasks[k++] = Create_BVQ_TASK(t);
    r->taskCount = k;
    return r;
}

// Like the other Free_ functions here, it releases what the record points to but not the record,
// which the caller deletes. The pointers are cleared, so running it twice frees nothing twice.
void Free_BVQ_MACH(BVQ_MACH* m) {
    if (!m) return;
    std::free(m->name);
    std::free(m->state);
    m->name = m->state = nullptr;
    freeTexts(m->cpus);
}

void Free_BVQ_TASK_INST(BVQ_TASK_INST* i) {
    if (!i) return;
    // Both this call and the delete accept null, so an instance without a machine needs no test.
    Free_BVQ_MACH(i->machine);
    delete i->machine;
    i->machine = nullptr;
    freeTexts(i->cpus);
}

void Free_BVQ_TASK(BVQ_TASK* t) {
    if (!t) return;
    std::free(t->name);
    std::free(t->executable);
    std::free(t->execArgs);
    t->name = t->executable = t->execArgs = nullptr;
    // The loop ends at the null slot that Create_BVQ_TASK leaves behind the last instance. A null
    // in the middle would cut it short and leak the rest.
    for (int k = 0; t->instances && t->instances[k]; k++) {
        Free_BVQ_TASK_INST(t->instances[k]);
        delete t->instances[k];
    }
    std::free(t->instances);
    t->instances = nullptr;
}

void Free_BVQ_NODE(BVQ_NODE* n) {
    if (!n) return;
    std::free(n->name);
    std::free(n->requirements);
    std::free(n->preferences);
    n->name = n->requirements = n->preferences = nullptr;
    // Machines and tasks are both walked to their closing null, so the lists must be allocated
    // with one zeroed slot to spare.
    for (int k = 0; n->machines && n->machines[k]; k++) {
        Free_BVQ_MACH(n->machines[k]);
        delete n->machines[k];
    }
    std::free(n->machines);
    n->machines = nullptr;
    for (int k = 0; n->tasks && n->tasks[k]; k++) {
        Free_BVQ_TASK(n->tasks[k]);
        delete n->tasks[k];
    }
    std::free(n->tasks);
    n->tasks = nullptr;
}

void Free_BVQ_STEP(BVQ_STEP* s) {
    if (!s) return;
    // Addresses of the fields, not their values, so that the loop can clear each one after freeing
    // it. A new text field in the record has to be added here or in the group below, or it leaks.
    // Fields that a short listing left null pass through free() unchanged.
    for (char** f : {&s->dependency, &s->dstgDependency, &s->taskGeometry, &s->rejectReason, &s->blocking, &s->comment,
                     &s->input, &s->output, &s->error, &s->iwd, &s->shell, &s->notifyUser, &s->ckptDir,
                     &s->ckptFile, &s->ckptExecDir, &s->rset, &s->mcmAffinity, &s->taskAffinity,
                     &s->virtualAddress}) {
        std::free(*f);
        *f = nullptr;
    }
    delete s->limits;
    s->limits = nullptr;
    for (int k = 0; s->nodes && s->nodes[k]; k++) {
        Free_BVQ_NODE(s->nodes[k]);
        delete s->nodes[k];
    }
    std::free(s->nodes);
    s->nodes = nullptr;
    std::free(s->hostPart);
    std::free(s->name);
    std::free(s->account);
    std::free(s->className);
    std::free(s->stepGroup);
    std::free(s->preemption);
    std::free(s->schedulingKind);
    if (s->machines) {
        for (int i = 0; s->machines[i]; i++) std::free(s->machines[i]);
        std::free(s->machines);
    }
    s->hostPart = s->name = s->account = s->className = s->stepGroup = s->preemption = nullptr;
    s->schedulingKind = nullptr;
    s->machines = nullptr;
    // A reference exists just for records made for the long listing. Clearing the pointer
    // afterwards keeps a second call from releasing it again.
    if (s->step) s->step->rel_ref("void Free_BVQ_STEP(BVQ_STEP*)");
    s->step = nullptr;
}

void Free_BVQ_JOB(BVQ_JOB* j) {
    if (!j) return;
    // Steps are walked by the count, so whoever removes one must shorten the count as
    // DisplayJobRecords does. A null entry is accepted.
    for (int i = 0; j->steps && i < j->stepCount; i++) {
        Free_BVQ_STEP(j->steps[i]);
        delete j->steps[i];
    }
    std::free(j->steps);
    std::free(j->name);
    std::free(j->scheddHost);
    std::free(j->submitHost);
    std::free(j->owner);
    std::free(j->unixGroup);
    std::free(j->schedulerId);
    j->steps = nullptr;
    j->name = j->scheddHost = j->submitHost = j->owner = j->unixGroup = j->schedulerId = nullptr;
    // Records of short listings have already given their reference back and hold null here.
    if (j->job) j->job->rel_ref("void Free_BVQ_JOB(BVQ_JOB*)");
    j->job = nullptr;
}

// ---- step status names ----

const char* GetStepStatus(int state, int flags, int form, int* active, int* idle,
                          const char* preempt) {
    // All calls share this buffer, so a returned text is valid until the next call. Callers that
    // need it longer copy it into a string first.
    static char buf[256];
    // Form 1 gives the full words, any other form the short codes used in the table columns.
    bool longForm = form == 1;
    *active = (state == 1 || state == 2 || state == 3) ? 1 : 0;
    *idle = (state == 0 || state == 15) ? 1 : 0;
    // A move hold counts as a system hold: it shows as "S" in the short form and is told apart
    // just in the long one.
    bool sys = (flags & (BVQ_SYSTEM_HOLD | BVQ_MOVE_HOLD)) != 0;
    bool user = (flags & BVQ_USER_HOLD) != 0;
    bool move = (flags & BVQ_MOVE_HOLD) != 0;
    const char* text = nullptr;
    switch (state) {
    case 0:
    case 15:
    case 17:
        // For these three states the hold bits decide before the state does: state 0 with the user
        // hold shows "H", not "I". The `idle` answer still follows the state alone and is 1 for
        // it.
        if (sys && user)
            text = longForm ? (move ? "User & System Hold (Move Job)" : "User & System Hold") : "HS";
        else if (sys)
            text = longForm ? (move ? "System Hold (MoveJob)" : "System Hold") : "S";
        else if (user)
            text = longForm ? "User Hold" : "H";
        else if (state == 17)
            text = longForm ? "Hold" : "H";
        else
            text = longForm ? "Idle" : "I";
        break;
    case 1: text = longForm ? "Pending" : "P"; break;
    case 2: text = longForm ? "Starting" : "ST"; break;
    case 3:
        // A running step that is taking a checkpoint shows "CK", but still counts as active
        // because the state is unchanged.
        if (flags & BVQ_CKPT_IN_PROGRESS)
            text = longForm ? "Checkpointing" : "CK";
        else
            text = longForm ? "Running" : "R";
        break;
    case 4: text = longForm ? "Complete Pending" : "CP"; break;
    case 5: text = longForm ? "Reject Pending" : "XP"; break;
    case 6: text = longForm ? "Remove Pending" : "RP"; break;
    case 7: text = longForm ? "Vacate Pending" : "VP"; break;
    case 8: text = longForm ? "Completed" : "C"; break;
    case 9: text = longForm ? "Rejected" : "X"; break;
    case 10: text = longForm ? "Removed" : "RM"; break;
    case 11: text = longForm ? "Vacated" : "V"; break;
    case 12: text = longForm ? "Canceled" : "CA"; break;
    case 13: text = longForm ? "Not Run" : "NR"; break;
    case 14: text = longForm ? "Terminated" : "TX"; break;
    case 16: text = longForm ? "Submission Error" : "SX"; break;
    case 18: text = longForm ? "Deferred" : "D"; break;
    case 19: text = longForm ? "Not Queued" : "NQ"; break;
    case 20:
        if (!longForm)
            text = "E";
        else if (!preempt || !*preempt)
            text = "Preempted (user-initiated)";
        else {
            // The reason becomes part of the text, so a reason "X" gives "Preempted
            // (system-initiated-X)". snprintf cuts a reason that would not fit. It is already in
            // the buffer, hence the direct return.
            std::snprintf(buf, sizeof buf, "Preempted (system-initiated-%s)", preempt);
            return buf;
        }
        break;
    case 21:
        if (!longForm)
            text = "EP";
        else
            text = (!preempt || !*preempt) ? "Preempt Pending (user-initiated)"
                                           : "Preempt Pending (system-initiated)";
        break;
    case 22: text = longForm ? "Resume Pending" : "MP"; break;
    default: text = longForm ? "Unknown" : "?"; break;
    }
    std::snprintf(buf, sizeof buf, "%s", text);
    return buf;
}

const char* CreateIdString(const BVQ_STEP* step, int width, int hostcut, int idcut) {
    // Shared by all calls like the status buffer, so the text must be copied before the next id is
    // made.
    static char buf[1024];
    string host = orEmpty(step->hostPart);
    int dot = host.find('.');
    if (dot >= 0) host = host.substr(0, dot);
    string id = string::format("%d.%d@%s", step->jobNumber, step->stepNumber,
                               step->jobRec ? orEmpty(step->jobRec->scheddHost) : "");
    int hl = host.length(), il = id.length();
    // One place is kept for the dot between host and id, so a width of 24 leaves 23 for the two.
    // With W_option nothing is cut; the columns are widened by a measuring pass instead.
    if (!W_option && hl + il > width - 1) {
        if (hl > hostcut && il > idcut) {
            host = host.substr(0, hostcut - 1) + "-";
            id = id.substr(0, idcut - 1) + "-";
        } else if (il > idcut) {
            // With width 24, "frontendnode07" (14) and "12.0@schedhost1" (15) are too long
            // together. The id may take 23 - 14 = 9 places and becomes "12.0@sch-", which makes 14
            // + 1 + 9 = 24. The lower bound of 1 leaves at least the "-".
            int keep = width - 1 - hl;  // the id's length so that the whole text is width long
            if (keep < 1) keep = 1;
            id = id.substr(0, keep - 1) + "-";
        } else {
            // The id is short enough to stay whole, so the host gives way. An id of 6 characters
            // leaves 17 places, that is 16 characters of the host and the "-".
            int keep = width - 1 - il;
            if (keep < 1) keep = 1;
            host = host.substr(0, keep - 1) + "-";
        }
    }
    std::snprintf(buf, sizeof buf, "%s.%s", host.c_str(), id.c_str());
    return buf;
}

// ---- tables ----

void init_default_disp_recs() {
    // Resets every record first, so widths stretched by an earlier listing do not carry over and
    // the unused slot 13 is blank.
    for (auto& r : dispRecs) r = DISPLAY_RECORD{};
    // The last argument is the starting width. A negative one, as in slot 5, pads the column but
    // does not cut longer values, so a long host name in the last column of the standard table
    // stays whole.
    set_disp_rec(&dispRecs[0], "Id", 14, 757, 24);
    set_disp_rec(&dispRecs[1], "Owner", 14, 758, 10);
    set_disp_rec(&dispRecs[2], "Submitted", 14, 759, 11);
    set_disp_rec(&dispRecs[3], "ST", 14, 760, 2);
    set_disp_rec(&dispRecs[4], "Class", 14, 762, 12);
    set_disp_rec(&dispRecs[5], "Running On", 14, 763, -11);
    set_disp_rec(&dispRecs[6], "Job Name", 14, 147, 20);
    set_disp_rec(&dispRecs[7], "Step Name", 14, 148, 20);
    set_disp_rec(&dispRecs[8], "Step Id", 14, 149, 24);
    set_disp_rec(&dispRecs[9], "Owner", 14, 150, 11);
    set_disp_rec(&dispRecs[10], "ST", 14, 151, 2);
    set_disp_rec(&dispRecs[11], "Queue Date", 14, 152, 11);
    set_disp_rec(&dispRecs[12], "Disp. Date", 14, 153, 11);
    set_disp_rec(&dispRecs[14], "Comp. Date", 14, 154, 11);
    set_disp_rec(&dispRecs[15], "Hold Until", 14, 155, 11);
    set_disp_rec(&dispRecs[16], "CC", 14, 156, 3);
    set_disp_rec(&dispRecs[17], "Im.Size", 14, 158, 11);
    set_disp_rec(&dispRecs[18], "Type", 14, 159, 4);
    set_disp_rec(&dispRecs[19], "NM", 14, 160, 4);
    set_disp_rec(&dispRecs[20], "NW", 14, 161, 4);
    set_disp_rec(&dispRecs[21], "Class", 14, 162, 10);
    set_disp_rec(&dispRecs[22], "BV Group", 14, 163, 10);
    set_disp_rec(&dispRecs[23], "Unix Group", 14, 164, 10);
    set_disp_rec(&dispRecs[24], "Account", 14, 165, 8);
    set_disp_rec(&dispRecs[25], "Running On", 14, 166, 24);
}

void DisplayStepStandard(int pass, BVQ_STEP* step) {
    string line, field;
    if (pass == BVQ_TITLE) {
        for (int c = 0; c <= 5; c++) {
            string t = disp_title(&dispRecs[c]);
            // The title takes part in the sizing, since a translated heading may be longer than
            // the default one. The title pass must therefore come before the underline and the
            // values, which use the resulting width.
            resize_disp_rec(&dispRecs[c], t.c_str());
            print_with_width(field, &dispRecs[c], t.c_str(), 0);
            if (c) line += " ";
            line += field;
        }
        listingOut.line(line);
        return;
    }
    if (pass == BVQ_UNDERLINE) {
        string dash = catText(14, 772, "-");
        for (int c = 0; c <= 5; c++) {
            print_separator(field, &dispRecs[c], dash.c_str());
            if (c) line += " ";
            line += field;
        }
        listingOut.line(line);
        return;
    }
    const BVQ_JOB* j = step->jobRec;
    const char* values[6];
    // Copied at once, because the text returned lies in a buffer that the next call overwrites.
    std::string id = CreateIdString(step, 24, 18, 10);
    values[0] = id.c_str();
    values[1] = orEmpty(j->owner);
    char date[48];
    {
        struct tm tmv;
        time_t q = j->queueDate;
        localtime_r(&q, &tmv);
        // Fills exactly the 11 places of the column: March 7, five past nine, gives " 3/7  09:05".
        // The day is padded on its right so that the times line up.
        std::snprintf(date, sizeof date, "%2d/%-2d %02d:%02d", tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min);
    }
    values[2] = date;
    int a = 0, i = 0;
    // Has to come before the host is chosen, because `a`, which is set here, decides whether a
    // host is shown at all.
    std::string status = GetStepStatus(step->state, step->flags, 0, &a, &i, step->preemption);
    values[3] = status.c_str();
    values[4] = orEmpty(step->className);
    string host;
    values[5] = "";
    // A step scheduled across clusters shows the word itself in place of its first host. In both
    // cases a step that is not active leaves the column empty.
    if (!scaleAcross(step)) {
        host = firstHostShort(step);
        if (a && !host.empty()) values[5] = host.c_str();
    } else if (a) {
        values[5] = "scale_across";
    }
    if (pass == BVQ_MEASURE) {
        // Just the id, owner and class are measured. Date and status fit their fixed widths, and
        // the host column does not cut.
        resize_disp_rec(&dispRecs[0], values[0]);
        resize_disp_rec(&dispRecs[1], values[1]);
        resize_disp_rec(&dispRecs[4], values[4]);
        return;
    }
    std::string text;
    text.reserve(96);
    for (int c = 0; c <= 5; c++) {
        if (c) text += ' ';
        appendInColumn(text, &dispRecs[c], values[c]);
    }
    // The line is kept and not written, since the table is sorted over all jobs. It appears when
    // DisplayQueryStatusLines runs.
    query_status_lines.push_back(BVQ_STATUS_LINE{sortKey(step->state), j->queueDate, std::move(text)});
}

void Display_F_Format(int pass, BVQ_STEP* step, const int* categories, int n) {
    string line, field;
    if (pass == BVQ_TITLE || pass == BVQ_UNDERLINE) {
        string dash = catText(14, 772, "-");
        for (int k = 0; k < n; k++) {
            int c = columnOf(categories[k]);
            // The blank between columns is added before the test for an unknown category, so
            // titles, underlines and values skip the same places and stay aligned.
            if (k) line += " ";
            if (c < 0) continue;
            if (pass == BVQ_TITLE) {
                string t = disp_title(&dispRecs[c]);
                resize_disp_rec(&dispRecs[c], t.c_str());
                print_with_width(field, &dispRecs[c], t.c_str(), 0);
            } else {
                print_separator(field, &dispRecs[c], dash.c_str());
            }
            line += field;
        }
        listingOut.line(line);
        return;
    }
    for (int k = 0; k < n; k++) {
        int c = columnOf(categories[k]);
        string v = fValue(step, categories[k]);
        if (pass == BVQ_MEASURE) {
            // Measuring makes the value exactly as the value pass will, so the width fits what is
            // printed later. Nothing is added to the line in this pass.
            if (c >= 0 && fWidens(categories[k])) resize_disp_rec(&dispRecs[c], v.c_str());
            continue;
        }
        if (k) line += " ";
        if (c < 0 || categories[k] == 16384) continue;  // no column, or "NW": nothing shown
        print_with_width(field, &dispRecs[c], v.c_str(), 0);
        line += field;
    }
    // Written at once, so this format keeps the order of the jobs and steps, unlike the standard
    // table.
    if (pass == BVQ_VALUE) listingOut.line(line);
}

void Display_R_Format(BVQ_STEP* s, const int* categories, int n) {
    const BVQ_JOB* j = s->jobRec;
    string line;
    int a = 0, i = 0;
    for (int k = 0; k < n; k++) {
        // Starts empty for each category, so a value that does not apply still leaves its place: a
        // name, no group and a class give "name!!class". Programs reading the output can count on
        // the position.
        string v;
        switch (categories[k]) {
        case 1: v = orEmpty(j->name); break;
        case 2: v = orEmpty(s->name); break;
        case 8: v = orEmpty(j->owner); break;
        case 32768: v = orEmpty(s->className); break;
        case 65536: v = orEmpty(s->stepGroup); break;
        case 131072: v = orEmpty(j->unixGroup); break;
        case 262144: v = orEmpty(s->account); break;
        case 4:
            // The full id with the whole host name, where the column formats shorten it with
            // CreateIdString.
            v = string::format("%s.%d.%d@%s", orEmpty(s->hostPart), s->jobNumber, s->stepNumber,
                               orEmpty(j->scheddHost));
            break;
        case 16: v = GetStepStatus(s->state, s->flags, 0, &a, &i, s->preemption); break;
        case 32: v = timeField(j->queueDate, 1); break;
        case 64: v = timeField(s->dispatchTime, 1); break;
        case 512: v = timeField(s->holdUntil, 1); break;
        case 256: v = completedState(s->state) ? timeField(s->completionDate, 1) : string(); break;
        case 1024: v = codeState(s->state) ? string::format("%d", s->completionCode) : string(); break;
        case 2048: v = string::format("%lld", s->imageSize); break;
        case 4096:
            if (s->jobType == 1)
                v = s->mpich ? "MPICH Parallel" : "General Parallel";
            else if (s->jobType == 2)
                v = "PVM3";
            else if (s->jobType == 0)
                v = "Serial";
            break;
        case 8192: v = s->machineCount <= 0 ? string("0") : string::format("%d", s->machineCount); break;
        case 524288: {
            // The first machine's full name, not cut at the dot as in the tables. The rules for
            // showing it are the same: active steps show it, states 0 and 15 show "(alloc)".
            string h = (s->machineCount > 0 && s->machines && s->machines[0]) ? string(s->machines[0]) : string();
            if (h.empty()) break;
            GetStepStatus(s->state, s->flags, 0, &a, &i, s->preemption);
            if (a)
                v = h;
            else if (s->state == 0 || s->state == 15)
                v = "(alloc)";
            break;
        }
        default: break;
        }
        line += v;
        line += "!";
    }
    // Takes off the "!" behind the last value. The length test covers a call without categories,
    // which writes an empty line.
    if (line.length() > 0) line = line.substr(0, line.length() - 1);
    listingOut.line(line);
}

void DisplayQueryStatusLines() {
    // Higher keys first, then the older queue date. Running steps (15) come before idle ones (12),
    // and of two idle steps the one queued first leads. The sort is stable, so lines equal in both
    // keep the order in which they were added.
    std::stable_sort(query_status_lines.begin(), query_status_lines.end(),
                     [](const BVQ_STATUS_LINE& a, const BVQ_STATUS_LINE& b) {
                         if (a.key != b.key) return a.key > b.key;
                         return a.queueDate < b.queueDate;
                     });
    for (auto& l : query_status_lines) listingOut.line(l.line);
    // Needed in every mode, also when there are no sorted lines: the closing count is not printed
    // through this buffer and would otherwise overtake the listing.
    listingOut.flush();
}

// Without this a second listing in the same process would print the first one's lines again.
void FreeQueryStatusLines() { query_status_lines.clear(); }

// Takes over the records: every entry of `jobs` is freed and set to null. The first loop counts
// and measures, or prints the formats without columns; the second prints the tables once the
// widths are known.
void DisplayJobRecords(BVQ_JOB** jobs, int count, const int* categories, int ncategories, int mode) {
    int total = 0, waiting = 0, pending = 0, running = 0, held = 0, preempted = 0;
    bool checkedPasswd = false;
    // Borrowed pointers into the job records. They are good until the records are freed further
    // down, so the second loop has to run before that.
    std::vector<BVQ_STEP*> kept;
    for (int n = 0; n < count; n++) {
        BVQ_JOB* j = jobs[n];
        if (!j) continue;
        int out = 0;
        for (int k = 0; k < j->stepCount; k++) {
            BVQ_STEP* s = j->steps[k];
            if (!s) continue;
            // Done once, at the first step of a long listing. A user id without a passwd entry
            // ends the command with status 1 before any step is shown.
            if (mode == BVQ_MODE_LONG && !checkedPasswd) {
                checkedPasswd = true;
                if (!getpwuid(getuid())) {
                    catErr(2, 78, "%1$s: 2512-122 Unable to get passwd entry for uid \"%2$d\"\n",
                           MyName, (int)getuid());
                    std::exit(1);
                }
            }
            // GetStepStatus knows states 0 to 22. A step outside that range is freed and left out
            // of the list and of the counts; just the debug option reports it.
            if (s->state > 22 || s->state < 0) {
                if (Cmd_Debug) {
                    // The message goes to the stream directly, so the lines gathered so far are
                    // written first to keep the order.
                    listingOut.flush();
                    std::fprintf(brev::cmdOut(),
                                 "Status of job step %s.%d.%d@%s can not be determined. Status = %d\n",
                                 orEmpty(s->hostPart), s->jobNumber, s->stepNumber,
                                 orEmpty(j->scheddHost), s->state);
                }
                Free_BVQ_STEP(s);
                delete s;
                continue;
            }
            // Closes the gaps left by dropped steps: A, bad, B becomes A, B. `out` is never ahead
            // of `k`, so no step is overwritten before it was looked at.
            j->steps[out++] = s;
            switch (s->state) {
            case 0:
            case 15:
                if (s->flags & (BVQ_USER_HOLD | BVQ_SYSTEM_HOLD)) held++;
                else waiting++;
                total++;
                break;
            case 1: case 2: case 21: case 22: pending++; total++; break;
            case 3: running++; total++; break;
            // States 17, 18 and 19 count as held whatever their hold bits say, while 0 and 15
            // count as held just when a user or system hold is set.
            case 17: case 18: case 19: held++; total++; break;
            case 20: preempted++; total++; break;
            // Ending and ended steps, such as complete pending (4) or completed (8), are listed
            // but enter neither the total nor any other count.
            default: break;
            }
            if (mode == BVQ_MODE_R)
                Display_R_Format(s, categories, ncategories);
            else if (mode == BVQ_MODE_LONG)
                DisplayStepLong(s);
            else if (W_option && mode == BVQ_MODE_STANDARD)
                DisplayStepStandard(BVQ_MEASURE, s);
            else if (W_option && mode == BVQ_MODE_F)
                Display_F_Format(BVQ_MEASURE, s, categories, ncategories);
            kept.push_back(s);
        }
        // The slots behind the moved steps still hold old pointers. Clearing them and shortening
        // the count leaves each step in the list once, so Free_BVQ_JOB frees it once.
        for (int k = out; k < j->stepCount; k++) j->steps[k] = nullptr;
        j->stepCount = out;
    }
    if (mode == BVQ_MODE_STANDARD || mode == BVQ_MODE_F) {
        bool first = true;
        for (BVQ_STEP* s : kept) {
            // Title and underline wait for the first step, so a listing without steps has no
            // heading. By now every step has been measured, so the heading has the final widths.
            if (first) {
                first = false;
                if (mode == BVQ_MODE_STANDARD) {
                    DisplayStepStandard(BVQ_TITLE, s);
                    DisplayStepStandard(BVQ_UNDERLINE, s);
                } else {
                    Display_F_Format(BVQ_TITLE, s, categories, ncategories);
                    Display_F_Format(BVQ_UNDERLINE, s, categories, ncategories);
                }
            }
            if (mode == BVQ_MODE_STANDARD)
                DisplayStepStandard(BVQ_VALUE, s);
            else
                Display_F_Format(BVQ_VALUE, s, categories, ncategories);
        }
    }
    // The records can go before the sorted lines are printed, because those lines hold their own
    // text.
    for (int n = 0; n < count; n++) {
        Free_BVQ_JOB(jobs[n]);
        delete jobs[n];
        jobs[n] = nullptr;
    }
    DisplayQueryStatusLines();
    FreeQueryStatusLines();
    // The raw format is meant to be split by programs, so neither the blank line nor the count
    // follows it.
    if (mode != BVQ_MODE_R) {
        NewLine();
        if (query_all_jobs)
            catOut(14, 511,
                   "%1$d job step(s) in queue, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
                   total, waiting, pending, running, held, preempted);
        else
            catOut(14, 595,
                   "%1$d job step(s) in query, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
                   total, waiting, pending, running, held, preempted);
    }
}

void DisplayJobInfo(Job** jobs, int count, const int* categories, int ncategories, int mode) {
    // A missing job list ends the process with status 1; an empty one with a count of 0 goes on
    // and prints the closing count of zeros.
    if (!jobs) std::exit(1);
    std::vector<BVQ_JOB*> recs;
    recs.reserve((size_t)count);
    // Just the long listing asks for full records, which keep references to the job and its steps.
    // A null job gives a null record, which DisplayJobRecords skips.
    for (int n = 0; n < count; n++) recs.push_back(Create_BVQ_JOB(jobs[n], mode != BVQ_MODE_LONG));
    DisplayJobRecords(recs.data(), (int)recs.size(), categories, ncategories, mode);
}
