/*
 * Turns the machines of a reply into flat records and prints them as padded tables, a raw
 * separated list, resource and MCM listings, or a cluster summary. CreateMachStatusShort copies
 * what the listings need out of a BvMachine, the vector of records may then be sorted, and a
 * Display function prints it. The padded tables share one array of column records: a display
 * function sets the file-level width flags, rebuilds the array, lets names and titles resize it,
 * and only then formats rows. The footnote flags for resources are raised while records are being
 * created, so creation has to precede the resource table. MachineSummary is separate: it is seeded
 * with the configured list, fed record by record, and displayed last.
 */
#include "commands/MachineStatus.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "commands/DisplayFormats.h"
#include "config/BvConfig.h"
#include "model/BvAdapter.h"
#include "model/CpuManager.h"
#include "model/Machine.h"
#include "model/QueryMachine.h"
#include "wire/QueryRecords.h"

// Each value is a distinct bit that doubles as the case label in fColumn, fValue and
// DisplayUser_R_Format. A new category needs a case in all three, or it prints as nothing in the
// tables.
const CategoryName bvrstatusCategories[] = {
    {"n", 1},      {"sca", 2},   {"sta", 4},    {"scs", 8},    {"sts", 16},    {"inq", 32},
    {"act", 64},   {"l", 128},   {"i", 256},    {"o", 512},    {"a", 1024},    {"v", 4096},
    {"d", 16384},  {"m", 8192},  {"cpu", 32768}, {"cm", 65536},
};
// Derived from the array's size, so adding a category needs no second edit. It has to stay in this
// file, where the array's length is known.
const int bvrstatusCategoryCount = sizeof(bvrstatusCategories) / sizeof(bvrstatusCategories[0]);

namespace {

// Set by DisplayShortFormat before it calls init_default_disp_recs, which reads it to choose the
// InQ and Act widths.
int ShortFormat_wide = 0;
// One flag per memory or disk column. A set flag selects both the 20-character width and 64-bit
// printing, so width and text stay in step.
int F_FORMAT_virt_mem_64 = 0, F_FORMAT_real_mem_64 = 0, F_FORMAT_exe_disk_64 = 0;
int F_FORMAT_load_avg_large = 0;
// Footnote flags of the resources table. Nothing here clears them, so once one machine raises a
// flag it stays raised for the rest of the process.
int resources_from_startd = 0, resource_generated = 0, some_startd_is_down = 0;

// Columns: 0-8 standard, 9-10 -R, 11-27 -f.
DISPLAY_RECORD dispRecs[28];

// The copy comes from malloc, so it must be released with std::free, as FreeMachStatusShort does,
// and not with delete.
char* dup(const string& s) {
    char* p = strdup(s.c_str());
    if (!p) OutOfMemory();
    return p;
}
const char* orEmpty(const char* s) { return s ? s : ""; }

// Clamps a to the range 0 to b: p_imax(-1, 9999) gives 0 and p_imax(12345, 9999) gives 9999.
int p_imax(int a, int b) { return a < 0 ? 0 : (a < b ? a : b); }
double p_dmax(double a, double b) { return a < 0 ? 0 : (a < b ? a : b); }
// Unlike p_imax, a negative value comes back as -1 and not as 0, so it remains visible as negative
// in the table.
long long z_imax64(long long a, long long b) { return a < 0 ? -1 : (a < b ? a : b); }
// Picks the decimals that keep a load within five characters. The limits sit just below the powers
// of ten because of rounding: 99.99 already takes "%.1f" and prints as 100.0, and 999.9 takes
// "%.0f" and prints as 1000.
const char* p_ndec(double x) {
    if (x < 99.99) return "%.2f";
    if (x < 999.9) return "%.1f";
    return "%.0f";
}

// Puts all columns back to their default widths, dropping earlier resizing. The width flags must
// be set before this call, and names and titles may resize the columns only after it.
void init_default_disp_recs() {
    set_disp_rec(&dispRecs[0], "Name", 15, 213, 25);
    set_disp_rec(&dispRecs[1], "Schedd", 15, 214, 6);
    // Four characters hold up to 9999. The wide form holds six, which matches the cap of 999999
    // applied when the rows are printed.
    set_disp_rec(&dispRecs[2], "InQ", 15, 215, ShortFormat_wide ? 6 : 4);
    set_disp_rec(&dispRecs[3], "Act", 15, 216, ShortFormat_wide ? 6 : 3);
    set_disp_rec(&dispRecs[4], "Startd", 15, 217, 6);
    set_disp_rec(&dispRecs[5], "LdAvg", 15, 219, 5);
    set_disp_rec(&dispRecs[6], "Idle", 15, 220, 4);
    set_disp_rec(&dispRecs[7], "Arch", 15, 221, 9);
    set_disp_rec(&dispRecs[8], "OpSys", 15, 222, 9);
    set_disp_rec(&dispRecs[9], "Machine", 15, 225, 30);
    set_disp_rec(&dispRecs[10], "Consumable Resource(Total)", 15, 227, -49);
    set_disp_rec(&dispRecs[11], "Name", 15, 56, 25);
    set_disp_rec(&dispRecs[12], "ScA", 15, 57, 4);
    set_disp_rec(&dispRecs[13], "StA", 15, 58, 4);
    set_disp_rec(&dispRecs[14], "Schedd", 15, 59, 8);
    set_disp_rec(&dispRecs[15], "Startd", 15, 60, 8);
    set_disp_rec(&dispRecs[16], "InQ", 15, 61, 7);
    set_disp_rec(&dispRecs[17], "Act", 15, 62, 7);
    set_disp_rec(&dispRecs[18], "Run", 15, 63, 7);
    // A large load is printed in scientific form, such as 1.23e+03, which has eight characters and
    // would not fit in seven.
    set_disp_rec(&dispRecs[19], "LdAvg", 15, 64, F_FORMAT_load_avg_large ? 11 : 7);
    set_disp_rec(&dispRecs[20], "Idle", 15, 65, 5);
    set_disp_rec(&dispRecs[21], "OpSys", 15, 66, 8);
    set_disp_rec(&dispRecs[22], "Arch", 15, 67, 8);
    // Twenty characters hold the largest signed 64-bit number, which has 19 digits, while a value
    // below 2^31 has at most 10 and fits in twelve.
    set_disp_rec(&dispRecs[23], "FreeVMemory", 15, 68, F_FORMAT_virt_mem_64 ? 20 : 12);
    set_disp_rec(&dispRecs[24], "Memory", 15, 69, F_FORMAT_real_mem_64 ? 20 : 12);
    set_disp_rec(&dispRecs[25], "FreeDisk", 15, 70, F_FORMAT_exe_disk_64 ? 20 : 12);
    set_disp_rec(&dispRecs[26], "Cpus", 15, 72, 5);
    set_disp_rec(&dispRecs[27], "CustMetric", 15, 73, 12);
}

// Maps a category bit to its index in dispRecs. The result is -1 for a value without a column, and
// callers must test for that before indexing. Column 18 is not reachable from here.
int fColumn(int cat) {
    switch (cat) {
    case 1: return 11;
    case 2: return 12;
    case 4: return 13;
    case 8: return 14;
    case 16: return 15;
    case 32: return 16;
    case 64: return 17;
    case 128: return 19;
    case 256: return 20;
    case 512: return 21;
    case 1024: return 22;
    case 4096: return 23;
    case 8192: return 24;
    case 16384: return 25;
    case 32768: return 26;
    case 65536: return 27;
    default: return -1;
    }
}

// Formats text with the column's record as it stands at the time of the call, so all resizing must
// be finished before the first row is built.
string field(int col, const string& text, int right = 0) {
    string out;
    print_with_width(out, &dispRecs[col], text.c_str(), right);
    return out;
}

// Besides returning the heading, this passes the title to resize_disp_rec, so it can change the
// column. Headings must therefore be built before separators and rows.
string titled(int col) {
    string t = disp_title(&dispRecs[col]);
    resize_disp_rec(&dispRecs[col], t.c_str());
    return field(col, t);
}

// The line is passed as an argument and not as the format, so a percent sign in a machine name or
// resource text is printed as it is.
void printLine(const string& line) { catOut(15, 6, "%1$s\n", line.c_str()); }

// With the flag clear, the value is reduced to its low 32 bits and read as an int. That loses
// nothing for values from 0 to 2^31 - 1, which is why DisplayUser_F_Format scans the whole column
// before choosing the flag.
string memValue(long long v, int flag64) {
    // The upper bound is the largest long long, so the only effect of z_imax64 here is to turn
    // negative values into -1.
    if (flag64) return string::format("%lld", z_imax64(v, 0x7fffffffffffffffLL));
    return string::format("%d", z_imax((int)(unsigned)(v & 0xffffffff), 2147483647));
}

// Scientific form needs the wide column, hence the test of the flag as well as the value: with the
// flag set, 1234.5 becomes 1.23e+03 while 2.5 in the same column stays 2.50.
string loadF(double v) {
    if (F_FORMAT_load_avg_large && v > 999.99) return string::format("%.2e", v);
    return string::format("%.2f", v);
}

// The -R and -M name of a machine: a "#" marks a machine whose startd is down.
string decoratedName(const MACH_STATUS_SHORT* r) {
    // Without W_option the result is at most 30 characters, the default width of column 9. A
    // 31-character name becomes its first 29 characters plus "-", or, when the startd is down, its
    // first 28 plus "-#", so the mark survives the cut.
    string n = orEmpty(r->name);
    string out;
    if (r->startdAvail) {
        if (!W_option && n.length() > 30) out = n.substr(0, 29) + "-";
        else out = n;
    } else {
        if (!W_option && n.length() > 29) out = n.substr(0, 28) + "-#";
        else out = n + "#";
    }
    if (out.length() > 128) out = out.substr(0, 128);
    return out;
}

}  // namespace

// Code 7 is the one the record builders compare with to report the schedd as unavailable, so the
// two must agree. The results are string literals; callers that keep them in a record duplicate
// them.
const char* ScheddStateName(int code) {
    switch (code) {
    case 0: return "Avail";
    case 1: return "Drained";
    case 2: return "Draining";
    case 3: return "Flushed";
    case 4: return "Flushing";
    case 7: return "Down";
    default: return "Unknown";
    }
}

// Looks the state up without regard to case. Null and names that are not in the table, such as
// "Unknown", give the question-mark text, so the result is never null.
const char* ShortenState(const char* s) {
    static const struct {
        const char* from;
        const char* to;
    } table[] = {{"Avail", "Avail"},     {"Running", "Run"},   {"Busy", "Busy"},
                 {"Suspend", "Suspnd"},  {"Killed", "Kill"},   {"Checkpointing", "Ckpt"},
                 {"Idle", "Idle"},       {"Down", "Down"},     {"None", "None"},
                 {"Flush", "Flush"},     {"Drain", "Drain"},   {"Drained", "Drned"},
                 {"Draining", "Drning"},
                 {"Reserved", "Resrvd"}};
    // The question marks are escaped because two of them followed by a closing parenthesis form a
    // trigraph, which compilers that honour trigraphs would replace with a bracket.
    if (!s) return "(\?\?\?)";
    for (auto& t : table)
        if (strcasecmp(s, t.from) == 0) return t.to;
    return "(\?\?\?)";
}

// The caller owns the record and must release it with FreeMachStatusShort. For a machine that is
// not a QueryMachine the schedd figures keep their default values, and resources and mcm stay
// null.
MACH_STATUS_SHORT* CreateMachStatusShort(BvMachine* m) {
    // The nothrow form returns null on failure, so that a shortage reaches OutOfMemory and not an
    // exception handler.
    MACH_STATUS_SHORT* r = new (std::nothrow) MACH_STATUS_SHORT();
    if (!r) OutOfMemory();
    brev::wire::ScheddFigures f;
    if (QueryMachine* q = dynamic_cast<QueryMachine*>(m)) f = q->figures;
    r->name = dup(m->name());
    r->scheddAvail = f.state == 7 ? 0 : 1;
    r->startdAvail = m->get_startd_state() == "Down" ? 0 : 1;
    r->scheddState = dup(ScheddStateName(f.state));
    // Index 9 is the total, as the labels in DisplayLongFormat show.
    r->jobsInQueue = f.counts[9];
    int act = 0;
    // Sums the running, pending, starting and removed-pending counts and treats a negative one as
    // 0. Counts of 5, -1, 2 and 1 at these indexes give 8.
    for (int k : {0, 1, 2, 7}) act += f.counts[k] < 0 ? 0 : f.counts[k];
    r->activeJobs = act;
    r->startdState = dup(m->get_startd_state());
    r->loadAvg = m->get_load_average() < 0 ? 0 : m->get_load_average();
    // The cap keeps the value within the four characters of the Idle column.
    r->idle = m->get_keyboard_idle() > 9999 ? 9999 : m->get_keyboard_idle();
    // An empty text is a missing one: it sorts equal to every other.
    r->arch = m->get_architecture().empty() ? nullptr : dup(m->get_architecture());
    r->opsys = m->get_opsys().empty() ? nullptr : dup(m->get_opsys());
    // The sizes are copied without clamping, so a negative value reaches the listings;
    // CreateMachStatusLong clamps some of the same readings to 0.
    r->freeVMem = m->get_swap_space();
    r->memory = m->get_real_memory();
    r->freeDisk = m->get_disk();
    r->cpus = m->get_cpus();
    r->customMetric = m->get_custom_metric();
    r->runningTasks = f.runningTasks;
    // A limit of 0 means the text is not shortened. This call is also what raises the footnote
    // flags that DisplayMachineResourceFormat reads later.
    r->resources = MachineResourcesText(m, W_option ? 0 : 2048);
    const QueryMachine* q = dynamic_cast<QueryMachine*>(m);
    // For other kinds of support mcm stays null, and DisplayMCMFormat counts such a machine as
    // having none.
    if (q && q->listing.rsetSupport == RSET_MCM_AFFINITY) {
        string mcm = MachineMcmText(m);
        r->mcm = dup(Margin(mcm, 13));
    }
    return r;
}

// Accepts null, and null members are fine because free ignores them. The texts come from malloc
// and the record from new, hence the two ways of releasing. A new text member must be added here
// too.
void FreeMachStatusShort(MACH_STATUS_SHORT* r) {
    if (!r) return;
    std::free(r->name);
    std::free(r->scheddState);
    std::free(r->startdState);
    std::free(r->arch);
    std::free(r->opsys);
    std::free(r->resources);
    std::free(r->mcm);
    delete r;
}

// Compares byte by byte, so "node10" sorts before "node2". When either side lacks a key, that key
// is skipped and the next one decides.
int Name_Comp(const MACH_STATUS_SHORT* a, const MACH_STATUS_SHORT* b) {
    const char* ka[3] = {a->arch, a->opsys, a->name};
    const char* kb[3] = {b->arch, b->opsys, b->name};
    for (int i = 0; i < 3; i++) {
        if (!ka[i] || !kb[i]) continue;
        int c = std::strcmp(ka[i], kb[i]);
        if (c) return c;
    }
    return 0;
}

// Reorders only the pointers in the caller's vector; the records themselves are neither copied nor
// moved.
void SortMachStatus(std::vector<MACH_STATUS_SHORT*>& recs) {
    std::stable_sort(recs.begin(), recs.end(),
                     [](MACH_STATUS_SHORT* a, MACH_STATUS_SHORT* b) { return Name_Comp(a, b) < 0; });
}

// ---- standard table ----

void DisplayShortFormat(const std::vector<MACH_STATUS_SHORT*>& recs) {
    // The flag outlives the call, so it is cleared before the scan; otherwise one wide listing
    // would make the following ones wide too.
    ShortFormat_wide = 0;
    // One machine whose queue needs five digits, or whose active jobs need four, widens both count
    // columns for the whole table.
    for (auto* r : recs)
        if (r->jobsInQueue > 9999 || r->activeJobs >= 1000) ShortFormat_wide = 1;
    init_default_disp_recs();
    // Resizing for the names comes after the defaults are restored, since init_default_disp_recs
    // would undo it.
    if (W_option)
        for (auto* r : recs) resize_disp_rec(&dispRecs[0], orEmpty(r->name));
    string line;
    for (int c = 0; c <= 8; c++) {
        if (c) line += " ";
        line += titled(c);
    }
    printLine(line);
    for (auto* r : recs) {
        string cols[9];
        cols[0] = field(0, orEmpty(r->name));
        cols[1] = field(1, ShortenState(r->scheddState));
        cols[2] = field(2, string::format("%d", p_imax(r->jobsInQueue, 999999)), 1);
        cols[3] = field(3, string::format("%d", p_imax(r->activeJobs, 999999)), 1);
        cols[4] = field(4, ShortenState(r->startdState));
        // The format is chosen from the real load and the printed value is capped at 99999, so the
        // text stays within five characters: 123.456 prints as 123.5.
        cols[5] = field(5, string::format(p_ndec(r->loadAvg), p_dmax(r->loadAvg, 99999)));
        cols[6] = field(6, string::format("%d", p_imax(r->idle, 9999)), 1);
        cols[7] = field(7, orEmpty(r->arch));
        cols[8] = field(8, orEmpty(r->opsys));
        line.clear();
        for (int c = 0; c <= 8; c++) {
            if (c) line += " ";
            line += cols[c];
        }
        printLine(line);
    }
}

// ---- chosen columns ----

static string fValue(const MACH_STATUS_SHORT* r, int cat) {
    // Must handle the same category bits as fColumn. Counts are clamped to fit their columns,
    // which is the main difference from the raw list.
    switch (cat) {
    case 1: return orEmpty(r->name);
    case 2: return string::format("%d", r->scheddAvail);
    case 4: return string::format("%d", r->startdAvail);
    case 8: return ShortenState(r->scheddState);
    case 16: return ShortenState(r->startdState);
    case 32: return string::format("%d", p_imax(r->jobsInQueue, 999999));
    case 64: return string::format("%d", p_imax(r->activeJobs, 999999));
    case 128: return loadF(r->loadAvg);
    case 256: return string::format("%d", p_imax(r->idle, 9999));
    case 512: return orEmpty(r->opsys);
    case 1024: return orEmpty(r->arch);
    case 4096: return memValue(r->freeVMem, F_FORMAT_virt_mem_64);
    case 8192: return memValue(r->memory, F_FORMAT_real_mem_64);
    case 16384: return memValue(r->freeDisk, F_FORMAT_exe_disk_64);
    case 32768: return string::format("%d", z_imax(r->cpus, 9999));
    case 65536: return string::format("%d", r->customMetric);
    default: return "";
    }
}

void DisplayUser_F_Format(const std::vector<MACH_STATUS_SHORT*>& recs, const int* cats, int n) {
    // Cleared first because the flags persist between calls; the loop below can only raise them.
    F_FORMAT_virt_mem_64 = F_FORMAT_real_mem_64 = F_FORMAT_exe_disk_64 = F_FORMAT_load_avg_large = 0;
    // 2^31, or 2147483648, is the first value that a signed 32-bit int cannot hold.
    const long long big = 1LL << 31;
    for (auto* r : recs) {
        if (r->freeVMem >= big) F_FORMAT_virt_mem_64 = 1;
        if (r->memory >= big) F_FORMAT_real_mem_64 = 1;
        if (r->freeDisk >= big) F_FORMAT_exe_disk_64 = 1;
        if (r->loadAvg > 999.99 || r->loadAvg < -999.99) F_FORMAT_load_avg_large = 1;
    }
    // Reads the flags set just above, so the scan of the records has to be complete by now.
    init_default_disp_recs();
    bool named = false;
    for (int k = 0; k < n; k++)
        if (cats[k] == 1) named = true;
    if (W_option && named)
        for (auto* r : recs) resize_disp_rec(&dispRecs[11], orEmpty(r->name));
    string line;
    // Columns appear in the order of cats, and a repeated category gives a repeated column. The
    // blank is added before the column lookup, so an unknown category still leaves its separator,
    // here and in the rows alike.
    for (int k = 0; k < n; k++) {
        if (k) line += " ";
        int c = fColumn(cats[k]);
        if (c >= 0) line += titled(c);
    }
    printLine(line);
    for (auto* r : recs) {
        line.clear();
        for (int k = 0; k < n; k++) {
            if (k) line += " ";
            int c = fColumn(cats[k]);
            if (c >= 0) line += field(c, fValue(r, cats[k]));
        }
        printLine(line);
    }
}

void DisplayUser_R_Format(const std::vector<MACH_STATUS_SHORT*>& recs, const int* cats, int n) {
    // This form is raw: no heading, no padding, no clamping, and full state names in place of the
    // shortened ones.
    for (auto* r : recs) {
        string line;
        for (int k = 0; k < n; k++) {
            string v;
            switch (cats[k]) {
            case 1: v = orEmpty(r->name); break;
            case 2: v = string::format("%d", r->scheddAvail); break;
            case 4: v = string::format("%d", r->startdAvail); break;
            case 8: v = orEmpty(r->scheddState); break;
            case 16: v = orEmpty(r->startdState); break;
            case 32: v = string::format("%d", r->jobsInQueue); break;
            case 64: v = string::format("%d", r->activeJobs); break;
            // Here the form depends on this record's load alone, because without fixed widths
            // there is no need to agree with other rows.
            case 128: v = r->loadAvg > 999.99 ? string::format("%.2e", r->loadAvg) : string::format("%.2f", r->loadAvg); break;
            case 256: v = string::format("%d", r->idle); break;
            case 512: v = orEmpty(r->opsys); break;
            case 1024: v = orEmpty(r->arch); break;
            case 4096: v = string::format("%lld", r->freeVMem); break;
            case 8192: v = string::format("%lld", r->memory); break;
            case 16384: v = string::format("%lld", r->freeDisk); break;
            case 32768: v = string::format("%d", r->cpus); break;
            case 65536: v = string::format("%d", r->customMetric); break;
            default: break;
            }
            line += v;
            // Each value is followed by a separator, even an empty one, so positions stay fixed: a
            // name, a missing arch and a state give "node1!!Avail" once the last separator is
            // trimmed.
            line += "!";
        }
        // With no categories the line is empty, and the test keeps length() - 1 from wrapping
        // round.
        if (line.length() > 0) line = line.substr(0, line.length() - 1);
        printLine(line);
    }
}

// ---- consumable resources and MCMs ----

string CpuSetText(const string& bytes) {
    if (bytes.empty()) return string();
    // A temporary manager serves as the decoder. Its text is built while the reference is held,
    // and the reference is released on both the successful and the failed path.
    CpuManager* c = CpuManager::allocate();
    c->get_ref("CpuSetText");
    string t = decodeTopologyBytes(*c, bytes) ? "<" + c->availCpusBArray().toString() + ">" : string();
    c->rel_ref("CpuSetText");
    return t;
}

string MachineMcmText(BvMachine* m) {
    const QueryMachine* q = dynamic_cast<QueryMachine*>(m);
    if (!q || q->listing.mcmBytes.empty()) return string();
    McmManager* mgr = McmManager::allocate();
    mgr->get_ref("MachineMcmText");
    string out;
    // If decoding fails the text stays empty, which callers treat the same as a machine without
    // MCMs.
    if (decodeTopologyBytes(*mgr, q->listing.mcmBytes))
        for (BvMcm* mcm : mgr->mcms) {
            // The newline goes between entries, so there is none at the end.
            if (out.length()) out += "\n";
            out += string::format("MCM%d: Available Cpus <%s>", mcm->mcmId(), mcm->cpus.toString().c_str());
        }
    mgr->rel_ref("MachineMcmText");
    return out;
}

char* MachineResourcesText(BvMachine* m, int limit) {
    const QueryMachine* q = dynamic_cast<QueryMachine*>(m);
    // Null, and not an empty text, is how callers learn that there is nothing to show. A non-null
    // result is theirs to release with std::free.
    if (!q || q->listing.resources.empty()) return nullptr;
    int rset = q->listing.rsetSupport;
    // With one of these adapter kinds present, the RDMA resource is left out of the text below.
    bool ib = false;
    for (BvAdapter* a : m->adapters())
        if (a->isKindOf(144) || a->isKindOf(145)) ib = true;
    std::vector<string> entries;
    for (BvResource* res : q->listing.resources) {
        string entry;
        // Under these two kinds of support the entry is the name followed by the processor set,
        // such as ConsumableCpus<0-3>. If no set can be decoded, the bare name remains.
        if ((rset == RSET_MCM_AFFINITY || rset == RSET_CONSUMABLE_CPUS) &&
            strcasecmp(res->name.c_str(), "ConsumableCpus") == 0) {
            entry = res->name + CpuSetText(q->listing.cpuBytes);
        } else if (strcasecmp(res->name.c_str(), "RDMA") == 0 && ib) {
            continue;
        } else {
            // display fills in the entry and returns bits: 2 leads to the "+" footnote and 4 to
            // the "<" footnote.
            int shown = res->display(entry);
            if (shown & 2) resources_from_startd = 1;
            if (shown & 4) resource_generated = 1;
        }
        // Repeated entries are dropped after formatting, so resources with the same name but
        // different figures are both kept, in the order first met.
        if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(entry);
    }
    return VectorStringToChar4(entries, " ", limit);
}

void DisplayMachineResourceFormat(const std::vector<MACH_STATUS_SHORT*>& recs) {
    // A single machine with resources is enough to print the table, and the others then appear in
    // it with an empty resource column.
    int with = 0;
    for (auto* r : recs)
        if (r->resources) with++;
    if (!with) {
        catOut(15, 207, "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n",
               MyName, "consumable resources");
        return;
    }
    init_default_disp_recs();
    // Measures the decorated name, so that the trailing "#" is counted in the width.
    if (W_option)
        for (auto* r : recs) resize_disp_rec(&dispRecs[9], decoratedName(r).c_str());
    printLine(titled(9) + " " + titled(10));
    string dash = catText(15, 212, "-"), a, b;
    // Separators are built after the headings because titled may have resized both columns.
    print_separator(a, &dispRecs[9], dash.c_str());
    print_separator(b, &dispRecs[10], dash.c_str());
    printLine(a + " " + b);
    for (auto* r : recs) {
        if (!r->startdAvail) some_startd_is_down = 1;
        printLine(field(9, decoratedName(r)) + " " + field(10, orEmpty(r->resources)));
    }
    bool first = true;
    // Puts a blank line before the first footnote only, whichever of the three that turns out to
    // be.
    auto foot = [&](int num, const char* text) {
        if (first) NewLine();
        first = false;
        catOut(15, num, text);
    };
    if (resources_from_startd)
        foot(113, "Resources with \"+\" appended to their names have the Total value reported from Startd.\n");
    if (resource_generated) foot(153, "Resources with \"<\" appended to their names were created automatically.\n");
    if (some_startd_is_down)
        foot(111, "Brev_startd daemons of machines with \"#\" appended to their names are down.\n");
}

void DisplayMCMFormat(const std::vector<MACH_STATUS_SHORT*>& recs) {
    // Both a null and an empty text count as no MCMs. If at least one machine has some, the loop
    // at the end still lists them all.
    int with = 0;
    for (auto* r : recs)
        if (r->mcm && *r->mcm) with++;
    if (!with) {
        catOut(15, 207, "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n",
               MyName, "MCMs");
        return;
    }
    std::fprintf(brev::cmdOut(), "Machine               MCM details \n");
    std::fprintf(brev::cmdOut(), "--------------------- -------------------------------------------------\n");
    for (auto* r : recs)
        std::fprintf(brev::cmdOut(), "%s\n%s\n", decoratedName(r).c_str(), orEmpty(r->mcm));
}

void DisplayRegionFormat(const std::vector<RegionRecord*>& regions) {
    for (RegionRecord* g : regions)
        std::fprintf(brev::cmdOut(), "%s: %s\n", g->name.c_str(), g->activeRegMgr.c_str());
}

// ---- summary ----

void MachineSummary::create(const std::vector<std::pair<string, int>>& configured) {
    // Has to run before the first update, since a record that finds no entry here is filed as not
    // listed. The order of the list is the order in which names are reported later.
    for (auto& c : configured) {
        Entry e;
        e.name = c.first;
        e.submitOnly = c.second ? 1 : 0;
        entries.push_back(e);
    }
}

// Marks the first configured entry whose name matches and stops there. A second record for the
// same machine overwrites the values; a record without a match is added to notListed each time.
void MachineSummary::update(const MACH_STATUS_SHORT* r) {
    for (Entry& e : entries) {
        if (brev::machineNameCompare(e.name.str(), std::string(orEmpty(r->name))) == 0) {
            e.present = 1;
            e.scheddAvail = r->scheddAvail;
            e.startdAvail = r->startdAvail;
            e.jobs = r->jobsInQueue;
            return;
        }
    }
    notListed.push_back(string(orEmpty(r->name)));
}

void MachineSummary::append(const MACH_STATUS_SHORT* r) {
    // Seeding this bucket first keeps it at the head of the summary. It may stay at zero, and
    // display then skips it.
    if (archs.empty()) archs.push_back(Arch{"Unknown Arch", 0, 0, 0});
    string a = orEmpty(r->arch), o = orEmpty(r->opsys);
    // Only a machine lacking both texts falls into the unknown bucket. With an arch of "ppc" and
    // no opsys the key is "ppc/".
    string name = (a.empty() && o.empty()) ? string("Unknown Arch") : a + "/" + o;
    for (Arch& x : archs) {
        if (x.name == name) {
            x.machines++;
            x.jobs += r->jobsInQueue;
            x.tasks += r->runningTasks;
            return;
        }
    }
    archs.push_back(Arch{name, 1, r->jobsInQueue, r->runningTasks});
}

void MachineSummary::display(const string& resourceManager, const string& answered) {
    int m = 0, j = 0, t = 0;
    for (Arch& a : archs) {
        if (a.name == "Unknown Arch" && a.machines == 0) continue;
        // The name is padded and also cut to 22 characters, so that a long one cannot push the
        // figures out of line.
        catOut(15, 232, "%1$-22.22s  %2$5d machines  %3$5d  jobs  %4$5d  running tasks\n", a.name.c_str(),
               a.machines, a.jobs, a.tasks);
        m += a.machines;
        j += a.jobs;
        t += a.tasks;
    }
    catOut(15, 233, "Total Machines          %1$5d machines  %2$5d  jobs  %3$5d  running tasks\n", m, j, t);
    NewLine();
    // An empty answered counts as the configured manager having replied, which selects the plain
    // message below.
    string active = answered.empty() ? resourceManager : answered;
    FILE* out = brev::cmdOut();
    if (active != resourceManager) {
        std::fprintf(out, "The Resource Manager is defined on %s, but is unusable\n", resourceManager.c_str());
        std::fprintf(out, "Alternate Resource Manager is serving from %s\n", active.c_str());
        std::fprintf(out, "\n");
    } else {
        std::fprintf(out, "The Resource Manager is defined on %s\n\n", active.c_str());
    }
    std::vector<string> submitOnly, absent;
    for (Entry& e : entries) {
        // A submit-only machine is reported as such and never as absent, even if no record came
        // for it. The active resource manager is also exempt from the absent list.
        if (e.submitOnly)
            submitOnly.push_back(e.name);
        else if (!e.present && e.name != active)
            absent.push_back(e.name);
    }
    if (!submitOnly.empty()) {
        if (submitOnly.size() == 1)
            catOut(15, 78, "The following machine is marked SUBMIT_ONLY\n");
        else
            catOut(15, 79, "The following machines are marked SUBMIT_ONLY\n");
        for (auto& n : submitOnly) catOut(15, 6, "%1$s\n", n.c_str());
        NewLine();
    }
    if (absent.empty()) {
        // Concerns only the machines that can be absent, so it may follow a list of submit-only
        // machines that sent no record.
        catOut(15, 2, "All machines on the machine_list are present.\n");
    } else {
        if (absent.size() == 1)
            catOut(15, 80, "The following machine is absent\n");
        else
            catOut(15, 81, "The following %1$d machines are marked absent\n", (int)absent.size());
        for (auto& n : absent) catOut(15, 6, "%1$s\n", n.c_str());
        NewLine();
    }
    if (!notListed.empty()) {
        NewLine();
        if (notListed.size() == 1)
            catOut(15, 83, "The following machine is present, but not on the machine_list.\n");
        else
            catOut(15, 84, "The following %1$d machines are present, but not on the machine_list.\n",
                   (int)notListed.size());
        for (auto& n : notListed) catOut(15, 6, "%1$s\n", n.c_str());
    }
    std::fflush(out);
}
