#pragma once
// Fair share at the scheduler daemon: the daemon's global table and its spool database, and
// the transfers of usage to the central manager (SendFairShareData).
#include <atomic>
#include <functional>

#include "daemon/TransAction.h"
#include "model/FairShareHashtable.h"
#include "schedd/SqTransactions.h"
#include "schedd/records/ScheddRecords.h"

class JobQueue;
class ScheddStep;

// The fair-share queue of the spool as the global table's store. It reaches the queue
// through the daemon's member, so a queue closed at shutdown (member null) is no longer
// written.
class FairShareQueueStore : public FairShareStore {
public:
    explicit FairShareQueueStore(JobQueue** q) : _q(q) {}
    int storeRecord(const std::string& key, const std::string& data, bool sync) override;
    int removeRecord(const std::string& key, bool sync) override;
    std::vector<std::pair<std::string, std::string>> records() override;

private:
    JobQueue** _q;
};

// SendFairShareData (153): one fair-share table to the central manager. A table of one step
// belongs to the transaction; the daemon's global table is only read. Sent again without
// limit until the central manager answers; the answer takes effect when the queue is done
// with the transaction (its destructor).
class SendFairShareDataOutboundTransaction : public SqOutbound {
public:
    SendFairShareDataOutboundTransaction(FairShareHashtable* table, int answer = -1);
    ~SendFairShareDataOutboundTransaction() override;
    void do_command() override;

    static std::atomic<int> cur_total_transactions;
    // The daemon's global table (never deleted by a transaction).
    static FairShareHashtable* globalTable;

    int answer() const { return _answer; }

private:
    FairShareHashtable* _table;
    int _answer;
};

// The daemon's fair share: its global table ("globalScheddFairShareHashtable") kept in the
// fair-share queue of the spool, the usage of the steps that end, and the transfers to the
// central manager. Owned by the daemon; it reaches the central manager only through the
// queueing it is handed.
class ScheddFairShare {
public:
    // `queueToCm` queues a transaction to the central manager; `queue` is the daemon's member
    // holding its fair-share queue (null while there is none).
    ScheddFairShare(std::function<int(OutboundTransAction*)> queueToCm, JobQueue** queue);
    ~ScheddFairShare();
    ScheddFairShare(const ScheddFairShare&) = delete;
    ScheddFairShare& operator=(const ScheddFairShare&) = delete;

    FairShareHashtable* table() const { return _table; }
    // The table kept in the fair-share queue and read back from it (the queue is open).
    void openStore();
    // Queues a transfer of `table` to the central manager (the count and its trace included).
    void queueData(FairShareHashtable* table);
    // The 19 answer: the central manager's fair-share interval (negative: none was read).
    void applyInterval(int interval, const char* fn);
    // A completed (or vacated) step's usage into the global table, and for a step of the own
    // scheduler, its table to the central manager.
    void addStep(ScheddStep* s, const char* label, int vacate);
    // After the daemon's jobs went to the central manager: the global table follows, or waits
    // to be sent while fair share is off.
    void sendAfterJobs();
    // Every user's and group's usage written back (reconfiguration, shutdown).
    void updateAll(const char* label);

private:
    std::function<int(OutboundTransAction*)> _queueToCm;
    JobQueue** _queue;
    FairShareHashtable* _table;
    FairShareQueueStore* _store = nullptr;
};
