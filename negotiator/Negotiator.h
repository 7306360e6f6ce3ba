#pragma once
// Brev_negotiator: the cluster's central manager. It keeps the machine records that the
// execution daemons (20) and scheduler daemons (19) report, the idle steps the scheduler
// daemons announce (7), and matches idle steps to machines with free starters in the order
// the steps arrived, sending each match to the step's scheduler daemon as JobStart (3).
// Matching policy, reservations, fair share and scale-across distribution are not its job.
#include <ctime>
#include <functional>
#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/String.h"
#include "daemon/BvNetProcess.h"
#include "thread/IntervalTimer.h"
#include "wire/ManagerMessages.h"

class Job;
class Step;
class CkptUpdateData;
class BvMachine;
class BvModifyParms;
class CtlParms;
class Negotiator;

// What the central manager knows of one execution machine.
struct NegotiatorMachine {
    string name;
    string state = "None";  // the execution daemon's state string (25091)
    int maxStarters = 1;    // 25087
    int running = 0;        // 25086, as reported
    int assigned = 0;       // starters given out by matches not yet ended
    // Of those, the ones the machine no longer runs though no end came from their scheduler
    // daemon (gone or hanging): counted from a report that came long enough after the last
    // match, and given out again.
    int endsUnheard = 0;
    // Of the steps given out to it, those that asked for their machines alone
    // (node_usage = not_shared): while one is there, no other step goes to the machine.
    int notShared = 0;
    bool runningReported = false;  // a report carried 25086
    time_t lastAssigned = 0;       // when a match last gave it a starter
    string runClasses;      // 25034: class names separated by blanks, a drained one after "-"; empty = any class
    // The machine's configured CLASS counts ("name(count)", 1 when no count is given): at most
    // that many of the steps given out to it are of the class. Empty: no class bounds them.
    std::map<std::string, int> classMax;
    std::map<std::string, int> classAssigned;  // steps given out to it, by class, not yet ended
    bool up = false;        // reporting and not shut down
    bool drained = false;   // drained by its master: no new start orders until resumed
    bool left = false;      // no longer in the configuration: no new start orders
    string reported = "None";  // the state the daemon reported last (state is "Drain" while drained)
    time_t lastReport = 0;
    // The order of the connection that brought the last report or shutdown notice taken (see
    // brev::requestConnectionOrder): what comes on an earlier connection is older.
    unsigned long long lastOrder = 0;
};

// One step the central manager holds for its scheduler daemon.
struct NegotiatorStep {
    string id;
    string schedd;          // the scheduler daemon's machine
    Job* job = nullptr;     // one reference held
    Step* step = nullptr;
    long seq = 0;           // arrival order
    std::vector<string> machines;  // while dispatched
    std::string countedClass;      // the class it counts against on them (see classAssigned)
    // Machines that refused it (rejected or vacated it), each with the time from which it may
    // be offered to them again when no other machine fits.
    std::map<string, time_t> rejectedOn;
    // The hold of a move set bit 0x08 (the step had no system hold of its own), so that the
    // end of the move takes it off again; a system hold the step had, or was given during the
    // move, stays.
    bool moveSetHold = false;
};

class NegotiatorMatchTimer : public IntervalTimer {
public:
    void IntervalAction() override;

private:
    int ticks_ = 0;
};

class Negotiator : public BvNetProcess {
public:
    Negotiator();
    ~Negotiator() override;
    static Negotiator* theNegotiator;
    // FAIR_SHARE_INTERVAL: what the scheduler daemons are told (0: no fair share here).
    int fairShareInterval() const { return fairShareInterval_; }

    int initialize(int argc, char** argv) override;
    void config() override;
    void startThreads() override;
    void handleSigterm() override;
    void handleSighup() override;
    int netprocessStreamPort() override { return port_; }
    int transactionOrigin() override { return BV_NEGOTIATOR; }
    const char* myName() override { return "Brev_negotiator"; }
    const char* myDebugName() override { return "negotiator_debug"; }

    // --- what the handlers tell it --------------------------------------------------------
    // A job from a scheduler daemon (the job's reference is taken over).
    void jobArrived(Job* job, const string& schedd);
    // A step report of a scheduler daemon (the report's transaction); `hold`: a vacated step
    // its scheduler daemon holds.
    void stepReport(Trans report, const string& stepId, const string& machine, bool hold = false);
    // A checkpoint update of a scheduler daemon (`schedd`, the sender) for one of its steps:
    // a start keeps the checkpoint's start time in the step, an end clears it and, when the
    // checkpoint succeeded, keeps it as the step's last checkpoint. 1 when the step was known.
    int ckptUpdate(const CkptUpdateData& u, const string& schedd);
    // An execution daemon's machine report (the machine is `name`, the sender), and its
    // shutdown notice. `order` is that of the request's connection (brev::requestConnectionOrder,
    // 0: unknown); a report or notice that came on an earlier connection than the last one
    // taken is older than it and is not taken.
    void machineReport(const string& name, const brev::wire::MachineReport& report, unsigned long long order);
    void machineGone(const string& name, unsigned long long order);
    void scheddGone(const string& schedd);
    // The scheduler daemons that sent their machine record, in the order first heard; one that
    // shut down leaves the list. A daemon not yet asked for its jobs since this manager started
    // (a manager restarted, or taking over, while the daemon ran on) is asked for them now.
    void scheddSeen(const string& schedd);
    // The state a scheduler daemon reported (0 available; draining, drained, flushing and
    // flushed daemons start nothing, so their steps are not matched until it is 0 again).
    void scheddState(const string& schedd, int state);
    std::vector<string> activeSchedds();
    // ResetCM: forget the daemon's steps and ask it for all of them again.
    void resetSchedd(const string& schedd);
    // A spool move (NegotiatorMoveSpool.cpp): the job's steps become the target scheduler
    // daemon's. 1 when the job was here, else 0.
    int moveSpoolJob(const string& jobId, const string& target);
    // The answer of a JobStart.
    // `answered`: the answer came from the scheduler daemon (else the order was not delivered).
    void jobStartAnswered(const string& stepId, int answer, bool answered = true);
    // ScheddHold: the sender's steps (or the steps of its jobs) are held and the sender is
    // told their flags (JobFlags).
    void holdSteps(const string& schedd, const std::vector<string>& stepIds, const std::vector<string>& jobIds,
                   int holdType, int requestTime);

    // --- moves of jobs to another cluster (NegotiatorMove.cpp) -----------------------------
    // The move hold: every step of the job is held here (flags 0x08 and the move bit
    // 0x8000000 of this manager's copy; the scheduler daemon's flag word, which travels with
    // the moved job, is left as it is) until the job's daemon ends it with hold type 3 or the
    // steps leave. The job's daemon and owner come back. False for a job not known here.
    bool holdForMove(const string& jobId, string& schedd, string& owner);
    // Hold type 3 of the job's daemon: the end of the move hold of the steps named and of the
    // steps of the jobs named; the idle ones are matched again.
    void endMoveHold(const string& schedd, const std::vector<string>& stepIds, const std::vector<string>& jobIds);
    // The move bit of this manager's copy of a step, never sent to the scheduler daemon.
    static constexpr int kMoveBit = 0x8000000;
    static constexpr int kMoveHoldBits = 0x08 | kMoveBit;

    // --- commands and queries another cluster sends through an inbound scheduler daemon ----
    // Which steps a command for jobs or a job query names: steps and jobs by id, owners and
    // scheduler daemons' hosts; an empty list does not narrow the choice.
    struct Selection {
        std::vector<string> stepIds, jobIds, users, hosts;
        bool empty() const { return stepIds.empty() && jobIds.empty() && users.empty() && hosts.empty(); }
    };
    // A cancel (JobRemove to each step's scheduler daemon), a priority change (JobPrio with
    // `value`) or a hold (`value` the hold type: 0 user, 1 system, 3 release) of the selected
    // steps that `user` owns, or of all selected when `admin`. Answers how many steps were
    // ordered; `refused` gets a line for each selected step that was not.
    int userCommand(int kind, const string& user, bool admin, const Selection& sel, int value,
                    std::vector<string>& refused);
    // A modify of the named steps: the steps `user` may change go on to their scheduler
    // daemons as JobModify; the others are refused, each with a code, its id and the reason.
    void modifySteps(BvModifyParms& p, bool admin, std::vector<int>& codes, std::vector<string>& ids,
                     std::vector<string>& reasons);
    // For each class: the starters of the machines that take it, and those of them not in use.
    void classSlots(const std::vector<string>& classes, std::vector<int>& maximum, std::vector<int>& free);
    // The state of a machine as this manager knows it ("Down" once gone, "Unknown" never heard).
    string machineState(const string& name);
    // The jobs that have a selected step (all with an empty selection), each with a reference
    // labelled `label` that the caller releases.
    std::vector<Job*> selectedJobs(const Selection& sel, const char* label);
    // Lifts holds of the sender's steps named: a user hold, and a system hold too when `system`.
    void releaseSteps(const string& schedd, const std::vector<string>& stepIds, bool system);

    // An execution daemon's wall-clock limit of a step expired (90): its enforcement is
    // ordered on the step's machine. A master drains or resumes its machine (45, 46).
    void stepLimit(const string& stepId, int kind, const string& from);
    // A master's class drain or resume goes on to the execution daemon of its machine.
    void classOrder(const string& machine, Trans number, CtlParms* parms);
    // A drain lasts until its resume, also over a restart of this manager: the drained
    // machines are kept in a file of the spool directory (one name a line), written at each
    // drain and resume and read at the start.
    void drainMachine(const string& name, bool drain);

    // --- matching ---------------------------------------------------------------------------
    // Matches idle steps to machines in arrival order; each match is sent as JobStart.
    void match();
    // Queues a transaction to the scheduler daemon of a machine (taken over).
    int queueToSchedd(const string& schedd, OutboundTransAction* tx);

    // --- scale-across (NegotiatorScaleAcross.cpp, docs/scale-across.md) -------------------
    // Main cluster: a scale-across job arrived (its first step flagged, not a distributing
    // copy): DistributeJob names the member clusters that take part and are up, then SendJobMap
    // hands the owner each member's maps. True when the job is such a job (not matched here).
    bool distributeScaleAcross(Job* job, const string& schedd);
    void sendJobMaps(const string& stepId);
    // Main cluster: one member's maps were stored by the owner; with the last ScaleAcrossDispatch
    // goes (the owner then waits for the members' machines with its own timer).
    void jobMapStored(const string& stepId, const string& cluster);
    // Main cluster: the owner could not hand the job to a member (DistributeFail). The member
    // never gets its copy, so it never sends machines: it takes no further part in the step,
    // and the start orders name only the members that have the job.
    void distributionFailed(const string& stepId, const string& cluster);
    // Main cluster: ScaleAcrossDispatch for a distributed step (one reference on its job is
    // taken for the transaction).
    void sendScaleAcrossDispatch(const string& stepId);
    // Main cluster: a report of the owner about a distributed step: an end forgets it, a vacate
    // orders its start again, a reject after the rest a rejected step waits (the reject
    // defer); a step no member takes part in any more stays idle. True when the step is one.
    bool scaleAcrossReport(Trans report, const string& stepId);
    // Main cluster: the start orders of rejected steps whose rest is over (each match round).
    void orderRestedScaleAcross();
    // Member cluster: whether the job is the distributing copy of another cluster's job.
    static bool distributingCopy(Job* job);
    // Member cluster: the matched step of a distributing copy (or of a job fetched from the
    // main cluster): its machines go to the owner as LocalResources. Null for any other step;
    // otherwise what sends it, run by the caller once it let lock_ go.
    std::function<void()> sendLocalResources(NegotiatorStep& st);
    // Member cluster: RemoteSendAllJobs to that daemon of that cluster (after its reset, or
    // this manager's start), then RemoteEnableNegotiatorQueue.
    void refetchFrom(const string& cluster, const string& schedd);
    int scheddSslPortOf(const string& cluster);
    // A member cluster stopped answering, or answers again (the queues to other clusters
    // tell): ClusterFailure or RefetchJobsTx to the scheduler daemons.
    void startClusterDownThread(BvMCluster* cluster) override;
    void startClusterUpThread(BvMCluster* cluster) override;
    // At start: the listener for other clusters (NEGOTIATOR_SSL_PORT), and the first contact
    // requests (main) or the fetch of this cluster's share (member). probeMembers asks the
    // members again, from the match timer.
    void startScaleAcross();
    void probeMembers();

    // For tests and logs.
    int idleCount();
    int machineCountUp();

private:
    bool takesWork(const NegotiatorMachine& m, time_t now) const;
    // A match reaches its machine's starter within this many seconds; a report that came later
    // than that after the machine's last match counts every starter the machine then runs.
    static constexpr int kMatchSettleSeconds = 60;
    // The machine's count of the matches' starters it no longer runs, from its report.
    void countEndsUnheard(NegotiatorMachine& m, time_t now);
    bool selects(const Selection& sel, const NegotiatorStep& ns) const;
    bool fits(const NegotiatorStep& st, std::vector<NegotiatorMachine*>& chosen);
    void forgetStep(std::map<string, NegotiatorStep>::iterator it);
    void releaseMachines(NegotiatorStep& st);
    void askForJobs(const string& schedd);
    void sendNotifyToMaster();
    // The file of drained machines: written under lock_, read before the listener starts.
    void writeDrained();
    void readDrained();

    std::mutex lock_;
    std::vector<string> activeSchedds_;
    std::set<std::string> askedSchedds_;  // asked for all their jobs since they were last gone
    std::set<std::string> closedSchedds_;  // reported draining, drained, flushing or flushed
    std::map<string, NegotiatorMachine> machines_;
    std::map<string, NegotiatorStep> steps_;  // by step id
    std::list<string> idle_;                  // ids of idle steps, in arrival order
    // Where each idle step stands in idle_: an ending or held step leaves the list without a
    // walk over every step that waits.
    std::map<string, std::list<string>::iterator> idleAt_;
    bool isIdle(const string& id) const { return idleAt_.count(id) != 0; }
    void addIdle(const string& id) { idleAt_[id] = idle_.insert(idle_.end(), id); }
    void insertIdle(std::list<string>::iterator pos, const string& id) { idleAt_[id] = idle_.insert(pos, id); }
    void dropIdle(const string& id) {
        auto at = idleAt_.find(id);
        if (at == idleAt_.end()) return;
        idle_.erase(at->second);
        idleAt_.erase(at);
    }
    std::list<string>::iterator eraseIdle(std::list<string>::iterator pos) {
        idleAt_.erase(*pos);
        return idle_.erase(pos);
    }
    // A distributed step of the main cluster, by step id.
    struct ScaleAcrossStep {
        string jobId, schedd;
        std::vector<string> members;
        Job* job = nullptr;  // one reference held
        std::set<string> mapsStored;  // members whose maps the owner stored
        bool ordered = false;  // ScaleAcrossDispatch was sent
        time_t orderAgainAt = 0;  // a rejected step's next order is due then (0: none waits)
    };
    std::map<string, ScaleAcrossStep> scaleAcross_;
    // Steps of another cluster's jobs whose machines this member gives: the owning daemon.
    std::map<string, string> remoteOwned_;
    InetListenInfo sslListen_;
    long seq_ = 0;
    int port_ = 0;
    int matchInterval_ = 2;
    int machineTimeout_ = 0;
    int rejectDefer_ = 30;   // seconds a machine that refused a step is not offered it again
    string drainedPath_;     // the file of drained machines; empty without a spool directory
    std::atomic<int> fairShareInterval_{0};
    NegotiatorMatchTimer timer_;
};
