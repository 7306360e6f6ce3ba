/*
 * Keeps the machine's measured values together with one change bit for each attribute id, from
 * which the report's list of attributes is read. Setters go through setIf, which stores a value
 * and turns its bit on only when it differs. reset takes the start-up measurements and
 * memoryRealVirtual repeats the memory and paging ones, both reading proc afresh first. The run
 * policy is replaced as a whole, with the old one handed to the new for merging.
 */
#include "startd/machine/StartdMachine.h"

#include <arpa/inet.h>
#include <netdb.h>

#include "startd/StartdLog.h"
#include "model/BvAdapter.h"

#include <algorithm>

namespace startd {

const int kAlwaysSent[28] = {25006, 25012, 25014, 25016, 25120, 25029, 25031, 25041, 25035, 25037,
                             25054, 25118, 25116, 25117, 25119, 25083, 25090, 25149, 25086, 25074,
                             25087, 25091, 25034, 25003, 25132, 25136, 25150, 25157};

// Ids strictly between M_FIRST and M_LAST have a bit: 25001 is index 0 and 25199 is index 198.
StartdMachine::StartdMachine(const std::string& n) : name(n), changes_(M_LAST - M_FIRST - 1, false) {
    setChangebits();
}

void StartdMachine::setChangebit(int id) {
    int index = id - M_FIRST - 1;
    // An id outside the range is ignored.
    if (index >= 0 && index < (int)changes_.size()) changes_[index] = true;
}

void StartdMachine::setChangebits() {
    for (int id : kAlwaysSent) setChangebit(id);
}

bool StartdMachine::isMarked(int id) const {
    int index = id - M_FIRST - 1;
    return index >= 0 && index < (int)changes_.size() && changes_[index];
}

std::vector<int> StartdMachine::markedIds() const {
    std::vector<int> ids;
    for (size_t i = 0; i < changes_.size(); ++i)
        if (changes_[i]) ids.push_back(M_FIRST + 1 + (int)i);
    return ids;
}

void StartdMachine::set_free_real_memory(long long kb) {
    long long mb = kb > 0 ? kbToMbRounded(kb) : 0;
    // Compared in megabytes, so a change in kilobytes that converts to the same figure marks
    // nothing.
    setIf(freeRealMemory, mb, M_FREE_REAL_MEMORY);
}

void StartdMachine::set_hierarchical_level_delay(double d) {
    // Each sample is averaged with the stored delay: 4 followed by 2 gives 3, then 1 gives 2.
    // While the stored delay is 0 the sample is taken whole.
    if (hierDelay > 0) d = (d + hierDelay) / 2;
    double v = d > 0 ? d : 0;
    setIf(hierDelay, v, M_HIER_DELAY);
}

std::string StartdMachine::getStateInfo() const {
    const BvRunpolicy& p = *runpolicy_;
    // The order decides: a limit of 0 gives None even with nothing running. With a limit of 4, no
    // starters is Idle, 1 to 3 Running, 4 or more Busy.
    if (p.max_starters == 0) return "None";
    if (p.startersInUse < 1) return "Idle";
    if (p.max_starters <= p.startersInUse) return "Busy";
    return "Running";
}

void StartdMachine::setCurrentRunpolicy(BvRunpolicy* policy) {
    // Ignoring null keeps runpolicy_ non-null, which getStateInfo and runClassesText rely on.
    // Ownership passes to this object, so the argument must not be the policy already in force:
    // reset would delete it.
    if (!policy) return;
    runpolicy_.reset(policy);
    dprintfx(D_JOB, "%s: The max_starters  are (%d) and the starters in use are (%d).\n", __PRETTY_FUNCTION__,
             policy->max_starters, policy->startersInUse);
}

std::string StartdMachine::runClassesText() const {
    std::string out;
    for (const auto& c : runpolicy_->runclasses()) {
        // Classes A, drained B and a C kept for steps give "A -B".
        if (c->flags & BvRunclass::KEPT_FOR_STEPS) continue;
        if (!out.empty()) out += ' ';
        if (c->flags & BvRunclass::DRAINED) out += '-';
        out += c->name;
    }
    return out;
}

void StartdMachine::replaceRunpolicy(std::unique_ptr<BvRunpolicy> fresh) {
    // The old policy must be attached before merge_previous runs. From here until
    // setCurrentRunpolicy runpolicy_ is null, so the caller's lock has to cover the whole swap.
    fresh->previous = std::move(runpolicy_);
    fresh->merge_previous();
    setCurrentRunpolicy(fresh.release());
    setChangebit(M_RUN_CLASSES);
}

void StartdMachine::reset(long now) {
    proc.read_proc_fs();
    long long total = proc.calc_total_regular_real_mem();
    long long mb = total > 0 ? kbToMbRounded(total) : 0;
    // 16 stands in when the measurement is missing or converts to 0.
    set_real_memory(mb > 0 ? mb : 16);
    long long np = proc.calc_total_nonpinned_real_mem();
    long long npm = np > 0 ? kbToMbRounded(np) : 0;
    nonPinnedRealMemory = npm > 0 ? npm : 16;

    struct addrinfo hints {};
    // Limits the answer to IPv4, which the cast to sockaddr_in below depends on.
    hints.ai_family = AF_INET;
    struct addrinfo* res = nullptr;
    const std::string& host = address.empty() ? name : address;
    // A failed lookup leaves the subnet as it was and the remaining measurements still run.
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
        dprintfx(D_ALWAYS, "StartdMachine: Couldn't resolve hostname %s.\n", name.c_str());
    } else {
        char buf[INET_ADDRSTRLEN];
        auto* sin = reinterpret_cast<struct sockaddr_in*>(res->ai_addr);
        inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
        std::string a = buf;
        size_t dot = a.rfind('.');
        // Drops the last part of the address: a.b.c.d gives a.b.c.
        set_subnet(dot == std::string::npos ? a : a.substr(0, dot));
    }
    if (res) freeaddrinfo(res);
    if (customMetric == 0) set_custom_metric(1);
    // Starts as if idle for a full day; userIdleTime counts on from this reference.
    idleSeconds = 86400;
    idleReference = (int)now;
    set_swap_space(proc.calc_free_virt_mem());
    set_pages_paged_in(proc.calc_pages_paged_in());
    set_pages_paged_out(proc.calc_pages_paged_out());
    set_free_real_memory(proc.calc_free_real_mem());
    long long tm = proc.calc_total_config_real_mem();
    set_total_real_memory(tm < 1 ? 16 : tm);
}

void StartdMachine::memoryRealVirtual() {
    proc.read_proc_fs();
    set_swap_space(proc.calc_free_virt_mem());
    set_pages_paged_in(proc.calc_pages_paged_in());
    set_pages_paged_out(proc.calc_pages_paged_out());
    set_free_real_memory(proc.calc_free_real_mem());
}

// Takes the smallest of three figures: the previous idle time plus the time elapsed, the time
// since the last input, and the least idle terminal or device. With 100 seconds stored at time
// 1000, a call at 1060 carries 160; input at 1050 and a terminal idle for 40 make the result 10.
int StartdMachine::userIdleTime(long now) {
    bool ok = true;
    int m = utmpIdleTime(now, ok);
    if (!ok) {
        dprintfx(D_ALWAYS, "fopen failure of /var/run/utmp\n");
        dprintfx(D_ALWAYS, "Cannot calculate user idle time\n");
        // The stored idle time and its reference stay untouched, so the next successful call
        // carries the whole gap.
        return 2147483647;
    }
    for (const std::string* dev : {&idleDevice1, &idleDevice2}) {
        if (dev->empty()) continue;
        int t = ttyIdleTime(*dev, now);
        if (t < m) m = t;
        dprintfx(D_FULLDEBUG, "/dev/%s idle %d seconds\n", dev->c_str(), t);
    }
    // Keeps idle time from growing faster than the clock, for instance when the terminal last used
    // has closed.
    long carried = (long)idleSeconds + (now - idleReference);
    long sinceInput = now - lastInputTime;
    long idle = carried;
    if (sinceInput < idle) idle = sinceInput;
    if (m < idle) idle = m;
    // A clock set back can make the figures negative.
    if (idle < 0) idle = 0;
    idleSeconds = (int)idle;
    idleReference = (int)now;
    dprintfx(D_FULLDEBUG, "User Idle Time is %d seconds\n", idleSeconds);
    return idleSeconds;
}

}  // namespace startd

int startd::StartdMachine::getRDMA(const std::vector<int>& jobKeys, const std::vector<BvAdapter*>& adapters) {
    bool ib = false;
    for (BvAdapter* a : adapters)
        if (a && (a->isKindOf(144) || a->isKindOf(145))) ib = true;
    if (!ib) return 0;
    std::vector<int> keys = jobKeys;
    // std::unique drops only adjacent duplicates, hence the sort: keys 7, 3, 7 count as 2.
    std::sort(keys.begin(), keys.end());
    return (int)(std::unique(keys.begin(), keys.end()) - keys.begin());
}
