#pragma once
// The resource manager's copy of every job and step of the cluster, kept from the job events
// of the scheduler daemons (transaction 203): `jobpath` holds the jobs by job id and
// `steppath` the steps by step id, both in byte order of the ids and both holding one
// reference on every object. The queries read them.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/String.h"
#include "model/JobStepsReadLock.h"
#include "resmgr/BTreeManager.h"
#include "daemon/TransAction.h"
#include "thread/Semaphore.h"
#include "wire/ResMgrMessages.h"

class BvStream;
class RouteFilter;
class Job;
class Machine;
class Step;

// What an encode of a job reads that other threads change, held for reading: its steps (the
// job events change them under each step's lock) and the machine records its steps run on
// (the machines' reports change their adapters, state, usage figures and step lists under
// each record's own lock). Lock order: the steps' locks, then the machines' locks, these in
// address order; nothing that holds a machine's lock takes a step's lock.
class JobEncodeLocks {
public:
    explicit JobEncodeLocks(Job* job);
    ~JobEncodeLocks();
    JobEncodeLocks(const JobEncodeLocks&) = delete;
    JobEncodeLocks& operator=(const JobEncodeLocks&) = delete;

private:
    JobStepsReadLock steps_;
    std::vector<Semaphore*> machines_;
};

// The state change of one step as a job event carries it.
using StepStateChange = brev::wire::RmApiEvent::StateChange;

class JobMirror {
public:
    JobMirror();

    int addJob(Job* job);
    // A job whose step still runs is kept, unless `evenRunning`.
    int deleteJob(const string& id, bool evenRunning = false);
    // The whole job list of one scheduler daemon (sent when this daemon registers with it,
    // after it started): its jobs that are not in the list leave the mirror (they ended
    // while it was down, or their last events were lost when it was killed), then each job
    // of the list is updated.
    // With `received`, each job's element as it was read (in the order of `jobs`): the job's
    // stored record is those bytes where they are what its encode would write (a job none of
    // whose steps has machines: a step's machines are written from this daemon's machine
    // records), and is encoded otherwise.
    // `sender` names the scheduler daemon whose list it is when the list holds no job (a
    // daemon that starts with an empty queue): every job of that daemon leaves the mirror.
    int replaceJobsOf(const std::vector<Job*>& jobs, std::vector<std::string>* received = nullptr,
                      const string& sender = string());
    // Whether the element a job was read from can stand for its stored record.
    static bool receivedFits(Job* job);
    int updateJob(Job* job);
    int updateStep(Step* step);
    int changeStepState(const StepStateChange& change);
    int changeJobMgr(const string& id, const string& manager);

    // Set by the daemon: called, in the event's turn, with the sender of a job event that
    // names a job the mirror lacks, and with the sender of a whole job list once it is in
    // place.
    std::function<void(Machine* sender)> missingJob;
    std::function<void(Machine* sender)> jobListCame;

    // Events are applied one at a time, in the order their transactions finished reading
    // them: a ticket is taken when an event has been read, and applying waits for its turn.
    unsigned long takeTicket();
    void waitTurn(unsigned long ticket);
    void doneTurn();

    // Keyed by the job's id and the step's id, in byte order of the ids.
    BTreeManager<Job, char> jobpath;
    BTreeManager<Step, char> steppath;

    // Lookups by id, with a reference for the caller.
    Job* findJob(const string& id) { return jobpath.find(const_cast<char*>(id.c_str())); }
    Step* findStep(const string& id) { return steppath.find(const_cast<char*>(id.c_str())); }
    // Every mirrored step in id order, each with a reference for the caller (the step
    // index is held for reading while they are collected). With `jobs`, the steps' jobs are
    // added there, each once and with a reference: a job event may delete a job while a
    // query still sends it, and the steps' own references do not keep their job.
    std::vector<Step*> allSteps(std::vector<Job*>* jobs = nullptr);
    // The mirrored step of an id and its job, each with a reference for the caller; null
    // when there is no such step.
    Step* findStepAndJob(const string& id, Job*& job);

    // Each mirrored job's record as a job query answers it (its element, tag and body, in
    // XDR without record marks), encoded when the job came, and again when a query first asks
    // for it after a change. A listing of every job takes these bytes in the order of the
    // steps and writes them out after the indexes are let go: it encodes and locks only the
    // jobs changed since their records were made, each alone.
    using Record = std::shared_ptr<const std::string>;
    // The records of the mirrored jobs, each job once, in the order of its first step (after
    // a whole job list being put in place meanwhile is in place).
    std::vector<Record> allRecords();
    // The job's record, made again when the job changed since it was made; null when the job
    // is not mirrored or cannot be encoded.
    Record recordOf(Job* job);
    // Encodes a job as the job query writes it (with `filter`, only what it lets through),
    // under the job's encode locks; empty when it cannot be encoded.
    static std::string encodeRecord(Job* job, RouteFilter* filter = nullptr);
    // Whether the stored records are the bytes this stream would write for the job (a
    // stream set to another form of the objects encodes them itself).
    static bool recordsFit(const BvStream& s);
    // Whether the objects read from this stream came in the form the records are made in
    // (the sender wrote them for this daemon's version, in the default form of the lists).
    static bool readFits(const BvStream& s);
    // Writes stored records to an encoding stream; 0 when the stream failed.
    static int writeRecord(BvStream& s, const std::string& bytes);

    static JobMirror& the();

private:
    // Encodes the job again and keeps the bytes (a job that cannot be encoded keeps none and
    // is answered as if it were not there).
    void recordJob(Job* job);
    // The job changed: its record is made again when a listing next asks for it, not at each
    // change (a job of many steps changes many times a second, and its record holds them all).
    void jobChanged(Job* job);
    void forgetJob(const Job* job);
    // Jobs of a whole job list put in place together.
    static constexpr size_t kFillBatch = 1000;
    static constexpr size_t kFillEncoders = 4;
    void replaceBatch(const std::vector<Job*>& batch, std::string* received);
    std::mutex recordsLock_;
    // A job's record is null from a change until it is made again; `changes` counts the
    // changes, so that a record made meanwhile by a listing is kept only when none came.
    struct JobRecord {
        Record record;
        uint64_t changes = 0;
    };
    std::unordered_map<const Job*, JobRecord> records_;
    // Held for writing while a whole job list is put in place, and for reading by a listing
    // of every job: a listing waits for the list's end rather than answering with the part
    // of it placed so far.
    std::shared_mutex wholeListLock_;

    std::mutex orderLock_;
    std::condition_variable orderCv_;
    unsigned long nextTicket_ = 0;
    unsigned long serving_ = 0;
};

// 203 RmApiEvent: one job event of a scheduler daemon.
class RmdEventInboundTransaction : public InboundTransAction {
public:
    RmdEventInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// The part of an id before its first '@'.
string cutAtSign(const string& id);
