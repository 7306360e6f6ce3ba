#pragma once
// Fair share at the scheduler daemon: the daemon's global table and its spool database, the
// transfers of usage to the central manager (SendFairShareData) and the central manager's
// orders (FairShareOrder).
#include <atomic>

#include "daemon/TransAction.h"
#include "model/FairShareHashtable.h"
#include "schedd/SqTransactions.h"

class JobQueue;
class SqDaemon;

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

// FairShareOrder (155) from the central manager: 0 clears the daemon's fair-share data, 1
// replaces it with the table that follows.
class FairShareOrderInboundTransaction : public InboundTransAction {
public:
    FairShareOrderInboundTransaction(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

namespace sq {
// Queues a transfer of `table` to the central manager (the count and its trace included).
void queueFairShareData(SqDaemon* d, FairShareHashtable* table);
// The 19 answer: the central manager's fair-share interval (negative: none was read).
void applyFairShareInterval(SqDaemon* d, int interval, const char* fn);
// A completed (or vacated) step's usage into the global table, and for a step of the own
// scheduler, its table to the central manager.
void addStepFairShare(SqDaemon* d, ScheddStep* s, const char* label, int vacate);
}  // namespace sq
