#pragma once
// Fair-share usage of users and groups, as the scheduler daemon keeps it and sends it to the
// central manager.
//
// `FairShareData` is one user's or one group's usage; `FairShareHashtable` a named table of
// them keyed by "USER:<name>" / "GROUP:<name>", with a lock of its own. Every change through
// the locked operations (add, clear, clear_db, clear_db_and_add) holds the lock for its whole
// length; the do_* operations are the unlocked work they call. A table may be backed by a
// store of records (the scheduler daemon's "fair_share_queue"): additions and clears then
// reach the store too, and readFairShareQueue fills the table from it.
//
// `FairShare` holds the process-wide switch and interval: written by the threads that take
// the central manager's answers, read by every other thread.
#include <atomic>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "core/String.h"
#include "thread/Semaphore.h"
#include "wire/FairShareMessages.h"

class BvStream;

using FairShareData = brev::wire::FairShareRecord;

// Where a table keeps its records across restarts.
class FairShareStore {
public:
    virtual ~FairShareStore() = default;
    // 0 when the record is written; with `sync` once it, and every write before it, is on disk.
    virtual int storeRecord(const std::string& key, const std::string& data, bool sync) = 0;
    virtual int removeRecord(const std::string& key, bool sync) = 0;
    virtual std::vector<std::pair<std::string, std::string>> records() = 0;
};

class FairShareHashtable {
public:
    explicit FairShareHashtable(const char* name = nullptr);
    virtual ~FairShareHashtable();
    FairShareHashtable(const FairShareHashtable&) = delete;
    FairShareHashtable& operator=(const FairShareHashtable&) = delete;

    const string& name() const { return _name; }

    // ---- locked operations (label: the caller, for the traces; may be null) -------------
    void clear_db_and_add(FairShareHashtable* other, const char* label);
    void clear_db(const char* label);
    void clear(const char* label);
    void add(FairShareHashtable* other, const char* label);

    // ---- the work they do (the caller holds the lock) ------------------------------------
    // Adds every record of `other` to this table (usage summed, the later time kept), and
    // writes the changed records to the store.
    void do_add(FairShareHashtable* other, const char* label);
    // Empties the table and removes its records from the store.
    void do_clear_db(const char* label);
    // Empties the table (the store keeps its records).
    void do_clear(const char* label);
    // Writes every record to the store; 0 when all were written.
    int update_all(const char* label, int unused);
    // Fills the table from the store; the number of records read.
    int readFairShareQueue();

    // Adds one record's usage (unlocked; for the table's builders).
    void addRecord(const FairShareData& d);
    // The records in key order (unlocked).
    std::vector<FairShareData> records() const;
    const FairShareData* find(const string& key) const;
    unsigned size() const { return _count; }
    unsigned bucketCount() const { return (unsigned)_buckets.size(); }
    unsigned growthThreshold() const { return _threshold; }

    // The records on the wire (a count, then each record).
    int encode(BvStream& s) const;
    int decode(BvStream& s);

    // The store behind the table (not owned; null: none). The scheduler daemon sets it once
    // its database is open and clears it at shutdown.
    void setStore(FairShareStore* s) { _store = s; }
    FairShareStore* store() const { return _store; }

    Semaphore lock;
    // Set when the table could not be sent because fair share was off.
    std::atomic<bool> wait_to_be_sent{false};

private:
    struct HashNode {
        std::string key;
        FairShareData* value;
    };
    std::vector<std::list<HashNode>> _buckets;
    unsigned _count = 0;
    float _maxLoad = 0.75f;
    unsigned _threshold = 0;
    FairShareStore* _store = nullptr;
    string _name;

    std::list<HashNode>& bucketOf(const std::string& key);
    void grow();
    void removeAll();
    void storeOne(const FairShareData& d, bool sync);
    void lockFor(const char* label, const char* own);
    void unlockFor(const char* label, const char* own);
};

struct FairShare {
    static std::atomic<bool> isOn;
    static std::atomic<int> fair_share_interval;
    // The names of the orders of FairShareOrder (0 and 1).
    static const char* const fair_share_orders[2];
    static const char* orderName(int order);
    // Logs the switch and interval (under D_FAIRSHARE).
    static void printData(const char* label);
};

// The bucket count for a requested size: the first of the table's primes not below it.
unsigned fairShareBucketCount(unsigned long long request);
