// bvrstatus -l and -a: one block of "keyword = value" lines per machine, and the machine's
// physical adapters.
#include <algorithm>
#include <cstring>

#include "commands/DisplayFormats.h"
#include "commands/MachineStatus.h"
#include "model/BvAdapter.h"
#include "model/Machine.h"
#include "model/QueryMachine.h"
#include "wire/QueryRecords.h"

namespace {

// A linear search that keeps the first occurrence, so the order of the input is preserved.
void addOnce(std::vector<string>& list, const string& text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

// Takes over the buffer that VectorStringToChar3 returns: the text is copied into a string first
// and the buffer is then freed, so callers have nothing to release.
string joined3(const std::vector<string>& list, int indent) {
    char* p = VectorStringToChar3(list, indent);
    string out(p);
    std::free(p);
    return out;
}

// The buffer is local, so the text must be copied into the returned string before the function
// ends.
string timeText(time_t t) {
    char buf[64];
    return string(NLS_Time_r(buf, t));
}

// This and mb only add the unit and convert nothing; the value passed must already be in kilobytes
// or megabytes respectively.
string kb(long long v) { return string::format("%lld kb", v); }
string mb(long long v) { return string::format("%lld mb", v); }

// Multiplies pages by page size, taking a negative count or size as 0. With 16 pages of 16777216
// bytes, the formatter receives 268435456.
string largePages(long long count, long long size) {
    string out;
    return AbbreviatedByteFormat2(out, (count < 0 ? 0 : count) * (size < 0 ? 0 : size));
}

// Each text must hold exactly one %1$s, because the value is passed as a C string. Numeric lines
// call catOut directly with their own conversion.
void out(int number, const char* text, const string& value) { catOut(15, number, text, value.c_str()); }

}  // namespace

string FormatAdapter(const BvAdapter* a) {
    return string::format("%s(%s,%s,%s,%s)", a->adapterName().c_str(), a->interfaceName().c_str(),
                          a->interfaceAddress().c_str(), a->interfaceNetmask().c_str(),
                          adapterStateName(a->adapterConnectionStateValue()));
}

// Stops at the first match. The answer decides which adapters MachineConnectivityInfo looks at.
bool MachineHasAggregateAdapter(BvMachine* m) {
    for (BvAdapter* a : m->adapters())
        if (a->isKindOf(BV_TYPE_AGGREGATE_ADAPTER)) return true;
    return false;
}

string MachineConnectivityInfo(BvMachine* m) {
    std::vector<BvAdapter*> candidates;
    // With an aggregate present, only the members of aggregates are considered and the machine's
    // other adapters are ignored. Otherwise the machine's own adapters are used.
    if (MachineHasAggregateAdapter(m)) {
        for (BvAdapter* a : m->adapters())
            if (a->isKindOf(BV_TYPE_AGGREGATE_ADAPTER))
                for (BvAdapter* member : a->members()) candidates.push_back(member);
    } else {
        candidates = m->adapters();
    }
    std::vector<BVSTATUS_MACH_CONN> nets;
    for (BvAdapter* a : candidates) {
        if (!a->isKindOf(BV_TYPE_SWITCH_ADAPTER) || a->isKindOf(70)) continue;
        // An adapter counts as connected as soon as one element of its connectivity is 1.
        int flag = std::find(a->connectivity.begin(), a->connectivity.end(), 1) != a->connectivity.end() ? 1 : 0;
        // Merges adapters by network, and a network is connected if at least one of its adapters
        // is. Two adapters on network 7, one connected, and an unconnected one on network 9 give
        // "7:1,9:0".
        auto it = std::find_if(nets.begin(), nets.end(), [&](const BVSTATUS_MACH_CONN& c) { return c.id == a->networkId; });
        if (it == nets.end()) nets.push_back(BVSTATUS_MACH_CONN{a->networkId, flag});
        else if (flag) it->connected = 1;
    }
    string text;
    for (size_t i = 0; i < nets.size(); i++) {
        if (i) text += ",";
        text += string::format("%llu:%d", nets[i].id, nets[i].connected);
    }
    return text;
}

void CreateMachStatusLong(BvMachine* m, MACH_STATUS_LONG* r, const RegionRecord* region) {
    *r = MACH_STATUS_LONG{};
    // The result is null for a machine of another type. Figures and listing then fall back to
    // default values, while the readings taken through m are still filled in.
    const QueryMachine* q = dynamic_cast<QueryMachine*>(m);
    brev::wire::ScheddFigures f;
    if (q) f = q->figures;
    // A shared default listing lets l be a reference in both cases: neither branch makes a copy,
    // and the object outlives the call.
    static const MachineListing kNone;
    const MachineListing& l = q ? q->listing : kNone;
    r->name = m->name();
    r->machine = m->name();
    r->arch = m->get_architecture();
    r->opsys = m->get_opsys();
    r->startdState = m->get_startd_state();
    // Besides the availability text, this governs the class counts and the configuration time
    // further down.
    bool startdUp = r->startdState != "Down";
    r->startdAvail = startdUp ? "1" : "0";
    r->scheddAvail = f.state == 7 ? "0" : "1";
    r->scheddState = ScheddStateName(f.state);
    // A negative reading is shown as 0 here, whereas the short record keeps it as it is.
    r->virtualMemory = m->get_swap_space() < 0 ? 0 : m->get_swap_space();
    r->enteredState = m->get_startd_enteredstate();
    r->disk = m->get_disk();
    r->keyboardIdle = std::min(m->get_keyboard_idle(), 9999);
    r->tmp = m->get_tmp();
    r->loadAvg = m->get_load_average() < 0 ? 0 : m->get_load_average();
    r->freeRealMemory = m->get_free_real_memory();
    r->pagesFreed = m->get_pages_freed();
    r->pagesScanned = m->get_pages_scanned();
    r->pagesIn = m->get_pages_paged_in();
    r->pagesOut = m->get_pages_paged_out();
    r->largePageSize = m->get_large_page_size();
    r->largePageCount = m->get_large_page_count();
    r->largePageFree = m->get_large_page_free();
    r->totalMemory = m->get_total_real_memory() < 0 ? 0 : m->get_total_real_memory();
    r->memory = m->get_real_memory() < 0 ? 0 : m->get_real_memory();
    // A machine without execution daemon settings (one that only schedules) shows their
    // values empty.
    if (l.hasStartd) {
        // A limit of 0 for a startd that is down reduces positive class counts to 0, so those
        // classes are dropped from the text.
        int limit = startdUp ? 2147483647 : 0;
        for (size_t i = 0; i < l.classNames.size(); i++) {
            // The counts may be fewer than the names; a class without a count is taken as 0 and
            // skipped.
            int count = i < l.classCounts.size() ? l.classCounts[i] : 0;
            // A negative maxStarters means no cap. With a cap of 4, a class "small" with a count
            // of 8 is written as "small(4) ", including the blank after it.
            if (l.maxStarters >= 0) count = std::min(count, l.maxStarters);
            count = std::min(count, limit);
            if (count == 0) continue;
            r->configuredClasses += string::format("%s(%d) ", l.classNames[i].c_str(), count);
        }
        r->maxStarters = l.maxStarters;
        // A negative setting is shown as the largest int, while 0 is kept as a real limit of none.
        r->maxDstgStarters = l.maxDstgStarters < 0 ? 2147483647 : l.maxDstgStarters;
        r->prestartedStarters = l.prestartedStarters;
        r->machineMode = l.machineMode;
    }
    for (int p : m->get_pool_list()) r->pool += string::format("%d ", p);
    for (const string& feat : m->get_feature_list()) r->features += feat + " ";
    r->fabricConnectivity = MachineConnectivityInfo(m);
    std::vector<string> texts;
    // Adapters are compared by their formatted text, so two that look the same in the listing
    // appear once.
    for (BvAdapter* a : m->adapters()) addOnce(texts, FormatAdapter(a));
    r->adapters = joined3(texts, 1);
    // The limit is 2048 here whatever W_option says. The buffer belongs to this function, and a
    // null result, meaning no resources, must become an empty text before it is assigned to a
    // string.
    char* res = MachineResourcesText(m, 2048);
    r->resources = res ? res : "";
    std::free(res);
    r->rsetSupport = enum_to_string((RSetSupportType)l.rsetSupport);
    // The 22 equals the length of the "Mcms                = " label in DisplayLongFormat, so the
    // two should change together.
    if (l.rsetSupport == RSET_MCM_AFFINITY) r->mcms = Strip(Margin(MachineMcmText(m), 22));
    // The configuration time is taken only from a startd that is up; otherwise it is 0.
    r->configTime = startdUp ? m->get_startd_configtime() : 0;
    r->cpus = m->get_cpus();
    r->speed = m->get_machine_speed();
    r->subnet = m->get_subnet();
    r->masterPriority = 0.0;
    r->customMetric = m->get_custom_metric();
    for (int i = 0; i < 10; i++) r->counts[i] = f.counts[i];
    r->timeStamp = l.timeStamp;
    std::vector<string> steps;
    // A step that occurs more than once in the list is named once.
    for (int i = 0; i < m->step_list().count(); i++) addOnce(steps, m->step_list()[i]);
    // The blank goes between steps, so unlike the pool and feature texts this one has no trailing
    // blank.
    for (size_t i = 0; i < steps.size(); i++) r->runningSteps += (i ? " " : "") + steps[i];
    r->smt = l.smt;
    r->region = l.region;
    // Without a region both values stay 0 from the reset at the top, and DisplayLongFormat then
    // leaves out the heartbeat lines.
    if (region) {
        r->hbInterval = region->hbInterval;
        r->hbRetries = region->hbRetries;
    }
}

// The order of the calls is the order of the output lines; the message numbers do not follow it.
// Each number belongs to its text, so the two must be moved together.
void DisplayLongFormat(const MACH_STATUS_LONG* r) {
    out(8, "Name                = %1$s\n", r->name);
    out(9, "Machine             = %1$s\n", r->machine);
    out(10, "Arch                = %1$s\n", r->arch);
    out(11, "OpSys               = %1$s\n", r->opsys);
    out(116, "VirtualMemory       = %1$s\n", kb(r->virtualMemory));
    out(117, "Disk                = %1$s\n", kb(r->disk));
    catOut(15, 16, "KeyboardIdle        = %1$d\n", r->keyboardIdle);
    out(118, "Tmp                 = %1$s\n", kb(r->tmp));
    catOut(15, 18, "LoadAvg             = %1$f\n", r->loadAvg);
    out(19, "ConfiguredClasses   = %1$s\n", r->configuredClasses);
    out(23, "Pool                = %1$s\n", r->pool);
    out(92, "FabricConnectivity  = %1$s\n", r->fabricConnectivity);
    out(24, "Adapter             = %1$s\n", r->adapters);
    out(25, "Feature             = %1$s\n", r->features);
    catOut(15, 26, "Max_Starters        = %1$d\n", r->maxStarters);
    catOut(15, 245, "Max_Dstg_Starters   = %1$d\n", r->maxDstgStarters);
    catOut(15, 131, "Prestarted_Starters = %1$d\n", r->prestartedStarters);
    out(130, "Total Memory        = %1$s\n", mb(r->totalMemory));
    out(119, "Memory              = %1$s\n", mb(r->memory));
    out(120, "FreeRealMemory      = %1$s\n", mb(r->freeRealMemory));
    string lp;
    // A size of 0 or less has no meaningful text and prints as "undefined". The two memory lines
    // below it then work out to 0 bytes.
    if (r->largePageSize > 0) AbbreviatedByteFormat2(lp, r->largePageSize);
    else lp = "undefined";
    out(127, "LargePageSize       = %1$s\n", lp);
    out(128, "LargePageMemory     = %1$s\n", largePages(r->largePageCount, r->largePageSize));
    out(129, "FreeLargePageMemory = %1$s\n", largePages(r->largePageFree, r->largePageSize));
    catOut(15, 121, "PagesFreed          = %1$lld\n", r->pagesFreed);
    catOut(15, 122, "PagesScanned        = %1$lld\n", r->pagesScanned);
    catOut(15, 123, "PagesPagedIn        = %1$lld\n", r->pagesIn);
    catOut(15, 124, "PagesPagedOut       = %1$lld\n", r->pagesOut);
    out(98, "ConsumableResources = %1$s\n", r->resources);
    out(28, "ConfigTimeStamp     = %1$s\n", timeText(r->configTime));
    catOut(15, 29, "Cpus                = %1$d\n", r->cpus);
    std::fprintf(brev::cmdOut(), "RSetSupportType     = %s\n", r->rsetSupport.c_str());
    // Compares the text that CreateMachStatusLong got from enum_to_string, so this literal must
    // match that spelling for the MCM line to appear.
    if (r->rsetSupport == "RSET_MCM_AFFINITY") std::fprintf(brev::cmdOut(), "Mcms                = %s\n", r->mcms.c_str());
    catOut(15, 30, "Speed               = %1$f\n", r->speed);
    out(31, "Subnet              = %1$s\n", r->subnet);
    catOut(15, 32, "MasterMachPriority  = %1$f\n", r->masterPriority);
    catOut(15, 33, "CustomMetric        = %1$d\n", r->customMetric);
    out(34, "StartdAvail         = %1$s\n", r->startdAvail);
    out(35, "State               = %1$s\n", r->startdState);
    out(36, "EnteredCurrentState = %1$s\n", timeText(r->enteredState));
    out(37, "START               = %1$s\n", r->start);
    out(38, "SUSPEND             = %1$s\n", r->suspend);
    out(39, "CONTINUE            = %1$s\n", r->cont);
    out(40, "VACATE              = %1$s\n", r->vacate);
    out(41, "KILL                = %1$s\n", r->kill);
    out(82, "Machine Mode        = %1$s\n", r->machineMode);
    out(43, "ScheddAvail         = %1$s\n", r->scheddAvail);
    out(44, "ScheddState         = %1$s\n", r->scheddState);
    // The position in this table is the index into the record's counts, so reordering rows would
    // put labels on the wrong figures. The short listing relies on the same indexes: 9 for the
    // queue, and 0, 1, 2 and 7 for active jobs.
    static const struct {
        int number;
        const char* text;
    } counts[10] = {{45, "ScheddRunning       = %1$d\n"}, {46, "Pending             = %1$d\n"},
                    {47, "Starting            = %1$d\n"}, {48, "Idle                = %1$d\n"},
                    {49, "Unexpanded          = %1$d\n"}, {50, "Held                = %1$d\n"},
                    {51, "Removed             = %1$d\n"}, {52, "RemovedPending      = %1$d\n"},
                    {53, "Completed           = %1$d\n"}, {54, "TotalJobs           = %1$d\n"}};
    for (int i = 0; i < 10; i++) catOut(15, counts[i].number, counts[i].text, r->counts[i]);
    out(132, "Running Steps       = %1$s\n", r->runningSteps);
    // Both 1 and 3 mean enabled, and anything other than 0, 1 or 3 is shown as not supported,
    // including the record's default of 2.
    const char* smt = r->smt == 0 ? "Disabled" : (r->smt == 1 || r->smt == 3) ? "Enabled" : "Not Supported";
    out(211, "SMT                 = %1$s\n", string(smt));
    out(251, "Region              = %1$s\n", r->region);
    out(55, "TimeStamp           = %1$s\n", timeText(r->timeStamp));
    // The interval decides for both lines: if it is 0, the retries are not shown either, whatever
    // their value.
    if (r->hbInterval != 0) {
        catOut(15, 247, "AdapterHBInterval   = %1$d\n", r->hbInterval);
        catOut(15, 248, "AdapterHBRetries    = %1$d\n", r->hbRetries);
    }
}

void CreateAdapterStatusLong(BvMachine* m, ADAPTER_STATUS_LONG* r) {
    r->machine = m->name();
    std::vector<string> texts;
    for (BvAdapter* a : m->adapters()) {
        // An adapter without a name is left out here, and its members with it, although
        // CreateMachStatusLong does list such adapters.
        if (a->adapterName().empty()) continue;
        string t = FormatAdapter(a) + "\n";
        // An aggregate and its members form one block of lines, one adapter per line, which keeps
        // the members directly beneath it.
        if (a->isKindOf(BV_TYPE_AGGREGATE_ADAPTER))
            for (BvAdapter* member : a->members()) t += FormatAdapter(member) + "\n";
        // Duplicates are judged on the whole block, so two aggregates that differ in a single
        // member are both kept.
        addOnce(texts, t);
    }
    r->adapters = joined3(texts, 0);
}

void DisplayAdapterLongFormat(const ADAPTER_STATUS_LONG* r) {
    std::fprintf(brev::cmdOut(), "%s\n", r->machine.c_str());
    // The text is empty when the machine has no named adapter, and the message then takes its
    // place under the machine's name.
    if (r->adapters.length())
        std::fprintf(brev::cmdOut(), "%s\n", r->adapters.c_str());
    else
        catOut(15, 250, "No adapters are available.\n\n");
}
