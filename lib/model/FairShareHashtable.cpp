/*
 * Keeps CPU usage per user and group in a chained hash table, merges tables into one another and
 * mirrors the changes into an optional record store. The named operations take the table's lock,
 * call their do_ counterpart and release it; everything else here works unlocked and relies on its
 * caller. Additions from another table, from the store or from the wire all end in addRecord,
 * which sums usage per key and may grow the buckets. A step builds a small table of its own from
 * its dispatches' usage, ready to be added to a larger one.
 */
#include "model/FairShareHashtable.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <new>

#include "core/Log.h"
#include "model/DispatchUsage.h"
#include "model/Job.h"
#include "model/Step.h"
#include "wire/BvStream.h"

std::atomic<bool> FairShare::isOn{false};
std::atomic<int> FairShare::fair_share_interval{0};
const char* const FairShare::fair_share_orders[2] = {"FAIR_SHARE_CLEAR", "FAIR_SHARE_RESTORE"};

const char* FairShare::orderName(int order) {
    // Any order other than 0 or 1 must be caught here, since it would index past the two names.
    return order == 0 || order == 1 ? fair_share_orders[order] : "UNKNOWN_ORDER";
}

void FairShare::printData(const char* label) {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Fair Share Scheduling is %s, FAIR_SHARE_INTERVAL = %d.\n",
             label ? label : "", isOn.load() ? "on" : "off", fair_share_interval.load());
}

namespace {
// Must stay in ascending order: the search takes the first prime that is large enough.
const unsigned long long kPrimes[] = {17,       47,        113,       383,       743,       1583,
                                      3191,     6113,      12281,     24499,     49019,     98507,
                                      190063,   394981,    787333,    1574393,   3148697,   6291431,
                                      12382907, 26165849,  50131667,  101131577, 203007929, 406572913,
                                      811482053, 1624299623, 3246913403ULL};
constexpr unsigned kRequestedBuckets = 19;
constexpr unsigned long long kMaxBuckets = 1073741823ULL;
}  // namespace

// A request of 19 gives 47, and one of 48 gives 113. The last two primes lie above kMaxBuckets, so
// any request over 811482053 ends in bad_alloc.
unsigned fairShareBucketCount(unsigned long long request) {
    unsigned long long n = kPrimes[sizeof kPrimes / sizeof kPrimes[0] - 1];
    for (unsigned long long p : kPrimes)
        if (p >= request) {
            n = p;
            break;
        }
    if (n > kMaxBuckets) throw std::bad_alloc();
    return (unsigned)n;
}

FairShareHashtable::FairShareHashtable(const char* name)
    : lock(1, 0), _name(name && *name ? name : "NewTable") {
    _buckets.resize(fairShareBucketCount(kRequestedBuckets));
    // With 47 buckets and a load of 0.75 the threshold is 35.25, cut to 35.
    _threshold = (unsigned)(_buckets.size() * _maxLoad);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareHashtable %s has been created.\n", _name.c_str());
}

// Clearing through the locked operation makes destruction wait for a current holder of the lock.
// The store, if set, keeps its records.
FairShareHashtable::~FairShareHashtable() {
    string label = _name + " Destructor";
    clear(label.c_str());
    removeAll();
}

std::list<FairShareHashtable::HashNode>& FairShareHashtable::bucketOf(const std::string& key) {
    return _buckets[std::hash<std::string>()(key) % _buckets.size()];
}

// Rehashes once the count exceeds the threshold: the 36th record takes 47 buckets to 113 and the
// threshold to 84. When no larger size is allowed the table stays valid and its chains simply get
// longer.
void FairShareHashtable::grow() {
    if (_count <= _threshold) return;
    unsigned n;
    try {
        // One more than the present size, because asking for the size itself would return the same
        // prime.
        n = fairShareBucketCount((unsigned long long)_buckets.size() + 1);
    } catch (std::bad_alloc&) {
        return;
    }
    if (n <= _buckets.size()) return;
    std::vector<std::list<HashNode>> old(n);
    // The swap comes before the moves, so that bucketOf already hashes over the new bucket count.
    // Moving a node hands on its value pointer, so pointers obtained from find survive growth.
    old.swap(_buckets);
    for (auto& b : old)
        for (auto& node : b) bucketOf(node.key).push_back(std::move(node));
    _threshold = (unsigned)(_buckets.size() * _maxLoad);
}

void FairShareHashtable::removeAll() {
    for (auto& b : _buckets) {
        // The table owns the values through raw pointers, so clearing a list alone would not free
        // them. The bucket count and threshold stay as grown.
        for (auto& node : b) delete node.value;
        b.clear();
    }
    _count = 0;
}

// The key is converted to std::string so that it hashes exactly as in bucketOf. The result still
// belongs to the table and dangles once the table is cleared.
const FairShareData* FairShareHashtable::find(const string& key) const {
    const auto& b = _buckets[std::hash<std::string>()(std::string(key.c_str())) % _buckets.size()];
    for (const auto& node : b)
        if (node.key == key.c_str()) return node.value;
    return nullptr;
}

// Failures are only logged, so the record in memory stays changed even when the store did not take
// it.
void FairShareHashtable::storeOne(const FairShareData& d, bool sync) {
    if (!_store) return;
    datum buf{nullptr, 0};
    BvStream enc(&buf, XDR_ENCODE);
    if (!d.encode(enc) || !enc.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: Cannot encode the fair-share record %s of %s.\n",
                 d.key().c_str(), _name.c_str());
        return;
    }
    std::vector<char> bytes = enc.memoryBytes();
    std::string data(bytes.data(), bytes.size());
    if (_store->storeRecord(d.key().c_str(), data, sync) != 0)
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: Cannot store the fair-share record %s of %s.\n",
                 d.key().c_str(), _name.c_str());
}

void FairShareHashtable::addRecord(const FairShareData& d) {
    std::string key = d.key().c_str();
    auto& b = bucketOf(key);
    for (auto& node : b)
        if (node.key == key) {
            // Usage of 10 at time 100 merged with usage of 5 at time 90 becomes 15 at time 100.
            node.value->cpu += d.cpu;
            node.value->time = std::max(node.value->time, d.time);
            return;
        }
    b.push_back(HashNode{key, new FairShareData(d)});
    _count++;
    // Growth comes last because it replaces the bucket vector, after which the reference b is no
    // longer valid.
    grow();
}

// Returns copies, so a caller can change the table while walking the result.
std::vector<FairShareData> FairShareHashtable::records() const {
    std::vector<FairShareData> out;
    out.reserve(_count);
    for (const auto& b : _buckets)
        for (const auto& node : b) out.push_back(*node.value);
    std::sort(out.begin(), out.end(),
              [](const FairShareData& a, const FairShareData& b) { return a.key() < b.key(); });
    return out;
}

// Holds no lock on the other table, so the caller must keep that one from changing meanwhile.
void FairShareHashtable::do_add(FairShareHashtable* other, const char* label) {
    if (!other || other == this) return;
    std::vector<FairShareData> added = other->records();
    // The changed records are written one after the other; the last waits for the disk, which
    // makes the earlier ones durable with it.
    for (size_t i = 0; i < added.size(); i++) {
        addRecord(added[i]);
        // Looks the record up again to store the merged total, not just the added part.
        if (const FairShareData* now = find(added[i].key())) storeOne(*now, i + 1 == added.size());
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Added %u records of %s to %s.\n", label ? label : "",
             other->size(), other->name().c_str(), _name.c_str());
}

void FairShareHashtable::do_clear_db(const char* label) {
    if (_store) {
        // Walks the store's own keys, so rows without a counterpart in memory are removed too.
        // Only the last removal asks for a sync.
        std::vector<std::pair<std::string, std::string>> rows = _store->records();
        for (size_t i = 0; i < rows.size(); i++) _store->removeRecord(rows[i].first, i + 1 == rows.size());
    }
    do_clear(label);
}

void FairShareHashtable::do_clear(const char* label) {
    removeAll();
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s has been cleared.\n", label ? label : "", _name.c_str());
}

int FairShareHashtable::update_all(const char* label, int) {
    if (!_store) return 0;
    std::vector<FairShareData> all = records();
    for (size_t i = 0; i < all.size(); i++) storeOne(all[i], i + 1 == all.size());
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %u records of %s written.\n", label ? label : "", _count,
             _name.c_str());
    return 0;
}

// Adds to what the table already holds, so reading the same store twice would double the usage.
// Nothing is written back.
int FairShareHashtable::readFairShareQueue() {
    if (!_store) return 0;
    int n = 0;
    for (auto& kv : _store->records()) {
        // The buffer points into the row's string, which lives until the end of this iteration.
        datum buf{(char*)kv.second.data(), (int)kv.second.size()};
        BvStream dec(&buf, XDR_DECODE);
        FairShareData d;
        // A record must also yield the key it was filed under; otherwise its usage would be
        // counted under a different key.
        if (!d.decode(dec) || d.key().c_str() != kv.first) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: The fair-share record %s cannot be read; skipped.\n",
                     kv.first.c_str());
            continue;
        }
        addRecord(d);
        n++;
    }
    return n;
}

void FairShareHashtable::lockFor(const char* label, const char* own) {
    const char* who = label ? label : own;
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for write, value = %d\n", who,
             _name.c_str(), lock.value());
    lock.p();
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Got FairShareHashtable write lock, value = %d\n", who, lock.value());
}

void FairShareHashtable::unlockFor(const char* label, const char* own) {
    const char* who = label ? label : own;
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Releasing lock on FairShareHashtable %s , value = %d\n", who,
             _name.c_str(), lock.value());
    lock.v();
}

void FairShareHashtable::clear_db_and_add(FairShareHashtable* other, const char* label) {
    static const char* own = "void FairShareHashtable::clear_db_and_add(FairShareHashtable*, const char*)";
    lockFor(label, own);
    // Both steps run under one hold of the lock, so no other locked operation can come between the
    // clear and the add. With a null table only the clear takes effect.
    do_clear_db(label);
    do_add(other, label);
    unlockFor(label, own);
}

void FairShareHashtable::clear_db(const char* label) {
    static const char* own = "void FairShareHashtable::clear_db(const char*)";
    lockFor(label, own);
    do_clear_db(label);
    unlockFor(label, own);
}

void FairShareHashtable::clear(const char* label) {
    static const char* own = "void FairShareHashtable::clear(const char*)";
    lockFor(label, own);
    do_clear(label);
    unlockFor(label, own);
}

void FairShareHashtable::add(FairShareHashtable* other, const char* label) {
    static const char* own = "void FairShareHashtable::add(FairShareHashtable*, const char*)";
    lockFor(label, own);
    do_add(other, label);
    unlockFor(label, own);
}

int FairShareHashtable::encode(BvStream& s) const {
    brev::wire::FairShareRecords r;
    r.records = records();
    return r.encode(s);
}

int FairShareHashtable::decode(BvStream& s) {
    brev::wire::FairShareRecords r;
    // Decoding goes into a local list first, so a failed read leaves the table untouched. Received
    // records are summed into existing ones and do not reach the store.
    if (!r.decode(s)) return 0;
    for (const FairShareData& d : r.records) addRecord(d);
    return 1;
}

// ---------------------------------------------------------------- a step's usage


FairShareHashtable* Step::getFairShareData(const char* label, int lastRunOnly) const {
    // The caller owns the returned table and must delete it. Without a job or an owner name there
    // is nobody to charge, and the result is null.
    Job* j = job();
    if (!j || j->owner.empty()) return nullptr;
    double cpu = 0;
    auto seconds = [](const rusage64& u) {
        // User and system time together: 2 s 500000 us plus 1 s 250000 us gives 3.75.
        return (double)u.ru_utime_sec + (double)u.ru_utime_usec / 1e6 + (double)u.ru_stime_sec +
               (double)u.ru_stime_usec / 1e6;
    };
    for (MachineUsage* mu : machineUsages()) {
        if (!mu) continue;
        // The last run means the latest dispatch on each machine, summed over the machines. Only
        // the job's usage counts, not the starter's.
        if (lastRunOnly) {
            if (DispatchUsage* d = mu->lastDispatch()) cpu += seconds(d->jobUsage.usage);
        } else {
            for (DispatchUsage* d : mu->dispatches)
                if (d) cpu += seconds(d->jobUsage.usage);
        }
    }
    FairShareHashtable* t = new FairShareHashtable(id().c_str());
    long long now = (long long)std::time(nullptr);
    FairShareData user;
    user.name = j->owner;
    user.kind = FairShareData::User;
    user.cpu = cpu;
    user.time = now;
    t->addRecord(user);
    if (!j->group.empty()) {
        // The group is charged the same full amount as the user, not a share of it. The differing
        // kind keeps the two records apart even when the names are equal.
        FairShareData group = user;
        group.name = j->group;
        group.kind = FairShareData::Group;
        t->addRecord(group);
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Step %s used %.2f CPU seconds for %s.\n", label ? label : "",
             id().c_str(), cpu, j->owner.c_str());
    return t;
}
