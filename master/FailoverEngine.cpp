/*
 * Decides for one manager role which machine holds it, and when this machine takes it over or
 * gives it back. The candidate list is ordered by rank: index 0 is the primary, own is this
 * machine's place and active is the candidate it watches. tick sends heartbeats while Active and
 * checks for them while in StandBy. Notices, and heartbeats from a candidate thought silent, go
 * through notify, which follows the named manager or makes an active alternate step down through
 * exit. init has to come before setTimes. No lock is taken here, so callers must serialize the
 * calls.
 */
#include "master/FailoverEngine.h"

#include "config/FailoverTimes.h"
#include "core/DebugFlags.h"
#include "core/Log.h"

namespace failover {

namespace {
constexpr const brev::ManagerRoleEntry& kCm = brev::managerRole(Role::Central);
constexpr const brev::ManagerRoleEntry& kResd = brev::managerRole(Role::Resource);
constexpr const brev::ManagerRoleEntry& kRegion = brev::managerRole(Role::Region);

// Indexed by the role's number, so the rows keep the order of Role. The two bits of a row, 0x1 and
// 0x40 for Central, must not occur in another row, because the three engines set and clear their
// bits in one common word.
const RoleTraits kTraits[] = {
    {Role::Central, kCm.word, kCm.text, "Central Manager", "cmr_list", "virtual void CMRTimer::IntervalAction()",
     "CentralManager", "CM", 0x1, 0x40, 0xEF583C1A, kCm.intervalKey, kCm.countKey,
     "Central manager recovery took place", "Alternate central manager returned to stand-by state", true, true, true},
    {Role::Resource, kResd.word, kResd.text, "Resource Manager", "resdr_list",
     "virtual void RESDRTimer::IntervalAction()", "ResourceManager", "RESD", 0x800, 0x1000, 0xE0C3C6F7,
     kResd.intervalKey, kResd.countKey, "Resource manager recovery took place",
     "Alternate resource manager returned to stand-by state", false, false, false},
    {Role::Region, kRegion.word, kRegion.text, "Region Manager", "regmgrr_list",
     "virtual void RegMgrRTimer::IntervalAction()", "RegionManager", "Region Manager", 0x200, 0x400, 0x3AD5F53E,
     kRegion.intervalKey, kRegion.countKey, "Region manager recovery took place",
     "Alternate region manager returned to stand-by state", false, false, true},
};

const char* kProblem = "Brevane Problem\n";
const char* kInformation = "Brevane Information\n";

}  // namespace

const RoleTraits& roleTraits(Role role) { return kTraits[(int)role]; }

FailoverEngine::FailoverEngine(Role role, FailoverHost& host, unsigned& flags)
    : traits(roleTraits(role)), host_(host), flags_(flags) {}

int FailoverEngine::find(const string& name) const {
    for (size_t i = 0; i < list.size(); ++i)
        if (host_.sameMachine(list[i].name, name)) return (int)i;
    return -1;
}

void FailoverEngine::noRegion() {
    state = NotCandidate;
    active = 0;
    own = 0;
    dprintfx(D_ALWAYS, "No region definition.\n");
}

// Rebuilds the role from a fresh list and forgets what heartbeats and take-overs had changed: the
// first candidate is the current manager again. The primary goes straight to Active without a call
// to startDaemon, while an alternate reaches StandBy only if its daemon validates.
void FailoverEngine::init(const std::vector<string>& candidates) {
    state = NotCandidate;
    active = 0;
    own = 0;
    flags_ &= ~(traits.primaryFlag | traits.alternateFlag);
    if (traits.role == Role::Region) {
        dprintfx(D_ALWAYS, "This machine is in region %s.\n", host_.regionName().c_str());
        current = candidates.empty() ? string() : candidates[0];
        dprintfx(D_ALWAYS, "Primary region manager machine is %s\n", current.c_str());
    } else {
        current = candidates.empty() ? string() : candidates[0];
        dprintfx(D_ALWAYS, "%s = %s\n", traits.currentLabel, current.c_str());
    }
    host_.removeRecord();
    time_t now = host_.now();
    primary = 0;
    const string here = host_.localName();
    if (!candidates.empty() && host_.isThisMachine(candidates[0])) {
        flags_ |= traits.primaryFlag;
        state = Active;
        stateTime = now;
        primary = 1;
        host_.trace(string::format("Primary %s machine is %s\n", traits.shortWord, candidates[0].c_str()));
    } else {
        for (const string& c : candidates) {
            if (host_.isThisMachine(c)) {
                flags_ |= traits.alternateFlag;
                host_.trace(string::format("%s is an %s %s machine \n", c.c_str(),
                         traits.role == Role::Region ? "Alternate" : "alternate", traits.shortWord));
                break;
            }
        }
    }
    if (flags_ & traits.alternateFlag) {
        if (host_.validateDaemon() != 1) {
            unableToServe();
        } else {
            state = StandBy;
            stateTime = now;
        }
    }
    list.clear();
    for (size_t i = 0; i < candidates.size(); ++i) {
        Candidate e;
        e.name = candidates[i];
        // Candidates start as alive with a heartbeat at this moment, so none can be declared
        // silent before a full timeoutSec has passed.
        e.alive = 1;
        e.last_heartbeat = now;
        list.push_back(e);
        host_.trace(string::format("Adding machine %s to %s\n", candidates[i].c_str(), traits.listName));
        if (host_.isThisMachine(candidates[i])) own = (int)i;
    }
}

void FailoverEngine::setTimes(long long intervalValue, long long countValue) {
    brev::FailoverTimes t = brev::FailoverTimes::from(intervalValue, countValue);
    const char* w = traits.role == Role::Region ? "REGMGR" : traits.word;
    host_.trace(string::format("CONFIG - Master::init_params - %s_heartbeat = %d\n", w, (int)intervalValue));
    if (t.intervalRejected) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for %s\n", traits.intervalKey);
        dprintfx(D_ALWAYS, "%8s (%lld) is invalid. Default value (%d) will be used.\n\n", " ", intervalValue,
                 brev::FailoverTimes::kDefaultInterval);
    }
    host_.trace(string::format("CONFIG - Master::init_params - %s_timeout = %d\n", w, (int)countValue));
    if (t.countRejected) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for %s (%lld) \n", traits.countKey, countValue);
        dprintfx(D_ALWAYS, "%8s is invalid. Default value (%d) will be used.\n\n", " ", t.timeout);
    }
    interval = t.interval;
    timeoutSec = t.timeout;
    // A primary ticks at the heartbeat interval because it sends, an alternate at the timeout
    // because it checks. Both marks are set by init, which must therefore have run; a machine that
    // is neither keeps the period it had.
    if (primary)
        period = interval;
    else if (flags_ & traits.alternateFlag)
        period = timeoutSec;
    host_.armTimer(period);
}

void FailoverEngine::tick() {
    time_t now = host_.now();
    dprintfx(D_FULLDEBUG, "Entering %s at %d.\n", traits.timerName, (int)now);
    if (state == StandBy) {
        dprintfx(D_FULLDEBUG, "In stand-by state, Last heartbeat check was at %d.\n", (int)lastCheck);
        if (now - lastCheck >= timeoutSec) {
            dprintfx(D_FULLDEBUG, traits.role == Role::Resource ? "Checking for resource manager heartbeat.\n"
                                                              : "Checking for heartbeat.\n");
            lastCheck = now;
            check(now);
        }
    }
    if (state == Active) {
        dprintfx(D_FULLDEBUG, "In active state, Last heartbeat was sent at %d.\n", (int)lastSent);
        if (now - lastSent >= interval) {
            dprintfx(D_FULLDEBUG, "Queuing heartbeats.\n");
            lastSent = now;
            sendHeartbeats();
        }
    }
}

void FailoverEngine::check(time_t now) {
    // Only candidates ranked before this machine are judged. With timeoutSec 60, checks at 60 and
    // 120 and a last heartbeat at 5, the first check sees 55 seconds of silence and leaves alive
    // at 1; the second sees 115 and clears it.
    for (int i = 0; i < own && i < (int)list.size(); ++i)
        if (now - list[i].last_heartbeat >= timeoutSec) list[i].alive = 0;
    if (active < 0 || active >= (int)list.size() || list[active].alive) return;
    dprintfx(D_ALWAYS, "NOT receiving heartbeat from %s %s\n", traits.roleText, list[active].name.c_str());
    // A silent manager gives way one rank per check, so that a nearer alternate has time to take
    // over first. In a list A, B, C with this machine as C, the silence of A moves active to B; if
    // B is still silent at the next check, next equals own and C enters.
    int next = active + 1;
    if (next == own)
        enter();
    else
        active = next;
}

// Restarts the clock of the candidate made active, so that it gets a full timeoutSec before check
// can find it silent. An index outside the list changes nothing, so exit may pass on an unusable
// k.
void FailoverEngine::update(int index) {
    if (index < 0 || index >= (int)list.size()) return;
    active = index;
    list[index].alive = 1;
    list[index].last_heartbeat = host_.now();
}

void FailoverEngine::unableToServe() {
    string here = host_.localName();
    dprintfx(D_ALWAYS, "%s is unable to serve as alternate %s\n", here.c_str(), traits.roleText);
    host_.errorLog(traits.event, string::format("%s is unable to serve as alternate %s", here.c_str(), traits.RoleText));
    host_.mail(kProblem, string::format("Machine is unable to serve as an alternate %s", traits.roleText), 5);
    // Without the alternate bit, notify treats this machine as a plain one that follows whichever
    // candidate is named, and NotCandidate keeps tick idle until the next init.
    flags_ &= ~traits.alternateFlag;
    state = NotCandidate;
}

// A daemon that cannot run here (its program or settings went away since the configuration
// read) makes no take-over: a master active without its daemon would answer heartbeats and
// requests for a manager that is not there. It leaves the role as one that cannot serve.
void FailoverEngine::enter() {
    if (host_.validateDaemon() != 1) {
        unableToServe();
        return;
    }
    string here = host_.localName();
    dprintfx(D_ALWAYS, "Alternate %s %s will become an active %s\n", traits.roleText, here.c_str(), traits.roleText);
    host_.errorLog(traits.event, string::format("Alternate %s %s will become an active %s.", traits.RoleText, here.c_str(),
                                              traits.RoleText));
    // The daemon is started before the switch and before the first heartbeats, which tell the
    // alternates further down of the new manager. These heartbeats do not wait for the next tick,
    // because those alternates are counting their own timeouts meanwhile.
    host_.startDaemon();
    changeLastKnown(here);
    update(own);
    period = interval;
    host_.armTimer(period);
    sendHeartbeats();
    state = Active;
    stateTime = host_.now();
    host_.mail(kProblem, string(traits.takeoverText), 20);
    if (traits.scheddTimer) host_.armScheddTimer(5000);
}

// Gives the role back to candidate k. The retiring notice is queued before stopDaemon, which may
// have to wait for the daemon to end. The name in current is left alone: notify changes it
// afterwards, and after a step-down for a reconfiguration init sets it.
void FailoverEngine::exit(int k) {
    string here = host_.localName();
    dprintfx(D_ALWAYS, "Alternate %s %s will return to stand-by state\n", traits.roleText, here.c_str());
    if (traits.stepDownErrorLog)
        host_.errorLog(traits.event,
                       string::format("Alternate %s %s will return to stand-by state", traits.RoleText, here.c_str()));
    string to = k >= 0 && k < (int)list.size() ? list[k].name : string();
    const char* fn = traits.role == Role::Central ? "CM" : traits.role == Role::Resource ? "RESD" : "RegMgr";
    dprintfx(D_FULLDEBUG, "Master::exit_%s_state - about to send %s_RETIRING to %s\n", fn, traits.word, to.c_str());
    if (!to.empty()) host_.sendRetiring(to);
    state = StandBy;
    stateTime = host_.now();
    update(k);
    host_.stopDaemon();
    period = timeoutSec;
    host_.armTimer(period);
    host_.mail(kInformation, string(traits.standbyText), 20);
    if (traits.scheddTimer) host_.armScheddTimer(0);
}

void FailoverEngine::heartbeat(const string& sender) {
    int k = find(sender);
    if (k < 0 && traits.role == Role::Region) {
        dprintfx(D_ALWAYS,
                 "BAD_REGMGR_HEARTBEAT: Received a bad RegMgrheartbeat from machine %s, which cannot be the region "
                 "manager for local machine. So I will ignore this message\n",
                 sender.c_str());
        return;
    }
    dprintfx(D_FULLDEBUG, "Received heartbeat from machine = %s\n", sender.c_str());
    if (k < 0) {
        dprintfx(D_ALWAYS, "%s heartbeat from %s, which is no %s candidate, is ignored.\n", traits.word,
                 sender.c_str(), traits.roleText);
        return;
    }
    // alive is 0 for a candidate that check has found silent, so its first heartbeat afterwards is
    // handled like a notice. With own 1 and this machine Active, a heartbeat from index 0 leads
    // through notify to exit(0); the next ones find alive at 1 and just renew the time.
    int was = list[k].alive;
    list[k].alive = 1;
    list[k].last_heartbeat = host_.now();
    if (was != 1) notify(sender);
}

void FailoverEngine::noticeFrom(const string& name) {
    const char* word = traits.role == Role::Central ? "CM_NOTIFY" : traits.role == Role::Resource ? "RESD_NOTIFY" : "REGMGR_NOTIFY";
    if (!isCandidate(name)) {
        if (traits.role == Role::Region)
            dprintfx(D_ALWAYS,
                     "BAD_REGMGR_NOTIFY: Received a bad region manager notify from machine %s, which cannot be the "
                     "region manager for local machine. So I will ignore this notification.\n",
                     name.c_str());
        else
            dprintfx(D_ALWAYS, "%s: notice naming %s, which is no %s candidate, is ignored.\n", word, name.c_str(),
                     traits.roleText);
        return;
    }
    dprintfx(D_ALWAYS, "%s: Received new %s: %s\n", word, traits.roleText, name.c_str());
    notify(name);
}

bool FailoverEngine::announceLocal() {
    if (traits.role == Role::Region && !isCandidate(host_.localName())) {
        dprintfx(D_ALWAYS,
                 "BAD_REGMGR_NOTIFY: Received a bad region manager notify from local RegMgr.But local machine cannot "
                 "be the region manager for local machine. So I will ginore this notification.\n");
        return false;
    }
    announce();
    return true;
}

void FailoverEngine::notify(const string& name) {
    dprintfx(D_FULLDEBUG, "Received %s_NOTIFY from machine = %s\n", traits.word, name.c_str());
    if (flags_ & traits.primaryFlag) return;
    int k = find(name);
    // Only a candidate of the role can hold it: a name outside the list changes nothing.
    if (k < 0) {
        dprintfx(D_ALWAYS, "%s notice naming %s, which is no %s candidate, is ignored.\n", traits.word, name.c_str(),
                 traits.roleText);
        return;
    }
    if (flags_ & traits.alternateFlag) {
        // Rank decides, so an alternate does not yield to itself or to a lower one. With own 2, a
        // notice naming index 2 or 3 changes nothing; one naming index 0 makes an active machine
        // exit(0), and on stand-by moves active back to 0 if it was higher.
        if (k >= own) return;
        if (state == Active)
            exit(k);
        else if (k < active)
            update(k);
    }
    changeLastKnown(name);
    host_.tellLocalDaemons(current);
}

void FailoverEngine::changeLastKnown(const string& name) {
    host_.switchManager(name);
    current = name;
    dprintfx(D_ALWAYS, "Switching %s to %s\n", traits.roleText, name.c_str());
}

void FailoverEngine::retiring(const string& sender) {
    dprintfx(D_FULLDEBUG, "Received %s_retiring from machine = %s\n",
             traits.role == Role::Resource ? "resd" : traits.word, sender.c_str());
    // With an interval of 300, the notice is ignored up to 300 seconds after becoming Active and
    // obeyed from 301 on, so a manager that has just started is not stopped again.
    if (state != Active || host_.now() - stateTime <= interval) return;
    if (traits.recycleLogged)
        dprintfx(D_ALWAYS, "Recycling %s due to retiring alternate %s %s\n", host_.daemonProgram().c_str(),
                 traits.roleText, sender.c_str());
    // stopDaemon empties the slot first; startDaemon alone would find the daemon in place and
    // merely have it reconfigured.
    host_.stopDaemon();
    host_.startDaemon();
}

void FailoverEngine::request(const string& requester) {
    // sendRequests asks the whole list, so machines that are not Active keep quiet; their idea of
    // the manager may be out of date.
    if (state == Active) host_.sendNotice(requester, current);
}

void FailoverEngine::timeout(const string& name) {
    dprintfx(D_FULLDEBUG, "Received timeout on %s \"%s\"\n", traits.roleText, name.c_str());
    if (name != current) {
        dprintfx(D_FULLDEBUG, "A daemon's %s \"%s\" does not match master's \"%s\"\n", traits.roleText, name.c_str(),
                 current.c_str());
        host_.tellLocalDaemons(current);
        return;
    }
    // With the role and its daemon both here, asking other candidates would not help, so the
    // administrator gets a mail. An active machine without its daemon goes on to sendRequests, as
    // does one that is not active.
    if (state == Active) {
        dprintfx(D_FULLDEBUG, "This machine is an active %s\n", traits.roleText);
        if (host_.daemonRunning()) {
            string text = string::format("A local Brevane daemon was unable to connect to the %s on %s.\n",
                                         traits.roleText, host_.localName().c_str());
            host_.mail(kProblem, text, 0);
            dprintfx(D_ALWAYS, "%s", text.c_str());
            return;
        }
    }
    sendRequests();
}

void FailoverEngine::sendHeartbeats() {
    // Candidates after this one watch it, while those before it outrank it. Of A, B and C, an
    // active B sends to C alone, and the last candidate sends to nobody.
    for (int i = own + 1; i < (int)list.size(); ++i) host_.sendHeartbeat(list[i].name);
}

void FailoverEngine::sendRequests() {
    dprintfx(D_FULLDEBUG, "Sending %s_REQUEST to %d potential %ss\n", traits.word, (int)list.size(), traits.roleText);
    for (const Candidate& c : list) {
        dprintfx(D_FULLDEBUG, "Sending %s request to %s\n", traits.roleText, c.name.c_str());
        host_.sendRequest(c.name);
    }
}

void FailoverEngine::announce() {
    const bool region = traits.role == Role::Region;
    for (int i = own + 1; i < (int)list.size(); ++i) {
        if (traits.role == Role::Central)
            dprintfx(D_FULLDEBUG, "Notifying %s, that central manager is %s\n", list[i].name.c_str(), current.c_str());
        else
            dprintfx(D_FULLDEBUG, "Notifying %s, %s is %s\n", list[i].name.c_str(), traits.roleText, current.c_str());
        host_.sendNotice(list[i].name, current);
    }
    host_.tellLocalDaemons(current);
    string names, machines;
    for (const Candidate& c : list) names += (names.empty() ? "" : ",") + c.name;
    // machines starts as a copy of names and grows by each machine notified below: with candidates
    // A and B and one further machine D, names is A,B and machines is A,B,D.
    machines = names;
    for (const string& m : host_.announcementScope()) {
        if (isCandidate(m)) continue;
        dprintfx(D_FULLDEBUG, "Notifying %s, that %s is %s\n", m.c_str(), traits.roleText, current.c_str());
        host_.sendNotice(m, current);
        machines += "," + m;
    }
    if (region)
        dprintfx(D_FULLDEBUG, "REGION: region=%s,active_region_manager=%s,region_manager_list=[%s],machine_list=[%s]\n",
                 host_.regionName().c_str(), current.c_str(), names.c_str(), machines.c_str());
    if (traits.role == Role::Resource) dprintfx(D_FULLDEBUG, "sendRESDnotifications end\n");
}

void FailoverEngine::stepDownForReconfig() {
    // Index 0 is the primary. The init of a reconfiguration resets the state but does not stop the
    // daemon, so an alternate that had not left first would go on running one for a role it no
    // longer holds.
    if ((flags_ & traits.alternateFlag) && state == Active) exit(0);
}

}  // namespace failover
