#pragma once
// The failover of one manager role among its candidate machines' masters: the central
// manager (Brev_negotiator, daemon slot 0), the resource manager (slot 5) and the region
// manager of this machine's region (slot 4). One engine serves the three roles; what differs
// between them (flags, texts, mails, who hears an announcement) is a RoleTraits.
//
// The candidate that holds the role sends heartbeats to the masters of the candidates after
// it; a stand-by alternate that hears nothing from the candidate it believes active for the
// timeout moves its belief one place down the list at each check and takes the role when its
// own place is reached; an active alternate that hears an earlier candidate again hands the
// role back; the primary holds the role whenever its master runs.
//
// The engine does no locking and no I/O of its own: the master calls it under the
// configuration write lock, and everything it does outside goes through a FailoverHost (the
// tests give it a fake clock and transport).
#include <time.h>

#include <vector>

#include "config/ManagerRoles.h"
#include "core/DebugFlags.h"
#include "core/Log.h"
#include "core/String.h"

namespace failover {

enum State { NotCandidate = 0, StandBy = 1, Active = 2 };
// The role an engine serves: the shared role table's.
using Role = brev::ManagerRole;

struct Candidate {
    string name;
    time_t last_heartbeat = 0;
    int alive = 1;
};

// What differs between the roles.
struct RoleTraits {
    Role role;
    const char* word;        // "CM", "RESD", "REGMGR": log words
    const char* roleText;    // "central manager"
    const char* RoleText;    // "Central Manager": error-log texts
    const char* listName;    // "cmr_list"
    const char* timerName;   // "virtual void CMRTimer::IntervalAction()"
    const char* currentLabel;  // "CentralManager": "<label> = %s" after a configuration read
    const char* shortWord;   // "CM", "RESD", "Region Manager" in the primary/alternate traces
    unsigned primaryFlag;    // 0x1, 0x800, 0x200
    unsigned alternateFlag;  // 0x40, 0x1000, 0x400
    unsigned event;          // system error-log event of the role
    const char* intervalKey;
    const char* countKey;
    const char* takeoverText;  // "Central manager recovery took place"
    const char* standbyText;   // "Alternate central manager returned to stand-by state"
    bool stepDownErrorLog;     // the central manager role writes one; the others do not
    bool scheddTimer;          // the central manager role polls the active schedulers
    bool recycleLogged;        // the resource manager role recycles without a log line
};

const RoleTraits& roleTraits(Role role);

// What the engine needs of the master.
class FailoverHost {
public:
    virtual ~FailoverHost() = default;
    virtual time_t now() = 0;
    virtual string localName() = 0;
    // Whether a candidate's name is this machine.
    virtual bool isThisMachine(const string& name) = 0;
    virtual bool sameMachine(const string& a, const string& b) = 0;
    // 1 when the role's daemon can run here (its record validates).
    virtual int validateDaemon() = 0;
    virtual void startDaemon() = 0;  // or SIGHUP to the running one
    virtual void stopDaemon() = 0;   // returns once the daemon has ended
    virtual bool daemonRunning() = 0;
    virtual bool shuttingDown() = 0;
    virtual void sendHeartbeat(const string& to) = 0;
    virtual void sendRequest(const string& to) = 0;
    virtual void sendNotice(const string& to, const string& manager) = 0;
    virtual void sendRetiring(const string& to) = 0;
    virtual void tellLocalDaemons(const string& manager) = 0;
    // The core library's switch (cmChange, ...) and the record file.
    virtual void switchManager(const string& name) = 0;
    virtual void removeRecord() = 0;
    virtual void mail(const char* subject, const string& text, int lines) = 0;
    virtual void errorLog(unsigned event, const string& text) = 0;
    virtual void armTimer(int seconds) = 0;
    virtual void armScheddTimer(int ms) = 0;
    // The machines an announcement may reach besides the candidates: every machine of the
    // cluster, or of this machine's region for the region manager role, in configuration order.
    virtual std::vector<string> announcementScope() = 0;
    // The region's name (region manager role; empty otherwise).
    virtual string regionName() = 0;
    // The configured program of the role's daemon (the recycling line).
    virtual string daemonProgram() = 0;
    // A trace line of a configuration read (the master holds them until its log is open).
    virtual void trace(const string& line) { dprintfx(D_FULLDEBUG, "%s", line.c_str()); }
};

class FailoverEngine {
public:
    FailoverEngine(Role role, FailoverHost& host, unsigned& flags);

    // A configuration read: the candidate list and the state (cmr_init and its kin).
    void init(const std::vector<string>& candidates);
    // A configuration read that found no region of this machine (region manager role).
    void noRegion();
    // Then the interval and the count, which arm the timer.
    void setTimes(long long interval, long long count);

    // One tick of the role's timer.
    void tick();
    // The stand-by check.
    void check(time_t now);
    void enter();
    void exit(int index);

    // Traffic of the role.
    void heartbeat(const string& sender);
    // A notice from another master naming `name` (the handler has read it): refused unless it
    // names a candidate, else taken by notify.
    void noticeFrom(const string& name);
    // A notice from this machine: the local daemon announcing itself. False (and logged) when
    // this machine cannot hold the role of its region.
    bool announceLocal();
    void notify(const string& name);
    void changeLastKnown(const string& name);
    void retiring(const string& sender);
    void request(const string& requester);
    void timeout(const string& name);
    // The local daemon announced itself: the current manager goes to the later candidates,
    // the local daemons and the machines of the scope that are no candidates.
    void announce();
    void sendHeartbeats();
    void sendRequests();
    // A reconfiguration hands an alternate's active role back to the primary first.
    void stepDownForReconfig();

    // Position of the first entry naming `name`, or -1.
    int find(const string& name) const;
    bool isCandidate(const string& name) const { return find(name) >= 0; }

    const RoleTraits& traits;
    int state = NotCandidate;
    time_t stateTime = 0;
    int interval = 300;   // I
    int timeoutSec = 1800;  // T
    std::vector<Candidate> list;
    int own = 0;
    int active = 0;
    int primary = 0;
    string current;
    int period = 0;  // seconds the timer was last armed with; 0: off
    time_t lastSent = 0;
    time_t lastCheck = 0;

private:
    void update(int index);
    // The role's daemon cannot run here: logged, mailed, and the machine takes no part.
    void unableToServe();
    FailoverHost& host_;
    unsigned& flags_;
};

}  // namespace failover
