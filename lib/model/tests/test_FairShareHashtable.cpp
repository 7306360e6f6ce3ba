// The fair-share table: its shape when new, sums of usage, the locked operations and their
// traces, the store behind it, and the records on the wire.
#include <gtest/gtest.h>

#include <map>

#include "model/DispatchUsage.h"
#include "model/FairShareHashtable.h"
#include "model/Job.h"
#include "model/Step.h"
#include "tests/support/LogCapture.h"
#include "wire/BvStream.h"

namespace {

// The record's usage goes in whole, with no key: the tests look it up later as "USER:" or "GROUP:"
// plus the name, according to kind.
FairShareData rec(const char* name, int kind, double cpu, long long time = 100) {
    FairShareData d;
    d.name = name;
    d.kind = kind;
    d.cpu = cpu;
    d.time = time;
    return d;
}

// A store in memory, as the scheduler daemon's fair-share queue is on disk.
struct MemoryStore : FairShareStore {
    // One row per key, so storing a record again under the same key replaces its data instead of
    // adding a row.
    std::map<std::string, std::string> rows;
    int storeRecord(const std::string& k, const std::string& d, bool) override {
        rows[k] = d;
        return 0;
    }
    int removeRecord(const std::string& k, bool) override {
        rows.erase(k);
        return 0;
    }
    std::vector<std::pair<std::string, std::string>> records() override { return {rows.begin(), rows.end()}; }
};

TEST(FairShareTable, ANewTableHasItsNameBucketsAndThreshold) {
    brevtest::LogCapture log(D_FAIRSHARE);
    FairShareHashtable unnamed;
    EXPECT_EQ(unnamed.name(), "NewTable");
    EXPECT_EQ(unnamed.bucketCount(), 47u);
    // 35 is three quarters of 47 (35.25) rounded down; the growth test below goes well past it.
    EXPECT_EQ(unnamed.growthThreshold(), 35u);
    EXPECT_EQ(unnamed.size(), 0u);
    FairShareHashtable named("globalScheddFairShareHashtable");
    EXPECT_TRUE(log.has("FAIRSHARE: FairShareHashtable globalScheddFairShareHashtable has been created.\n"));
    // The bucket rule: the first prime not below the request; above the last, the last, which
    // is more than an array of bucket pointers may hold.
    EXPECT_EQ(fairShareBucketCount(19), 47u);
    // A request equal to a listed count is returned as it is. 19 is prime too, yet it gives 47, so
    // the rule picks from a list of primes and not from all of them.
    EXPECT_EQ(fairShareBucketCount(17), 17u);
    EXPECT_EQ(fairShareBucketCount(384), 743u);
    // The last count is still accepted when asked for exactly; one more, in the next check,
    // throws.
    EXPECT_EQ(fairShareBucketCount(811482053ULL), 811482053u);
    EXPECT_THROW(fairShareBucketCount(811482054ULL), std::bad_alloc);
}

TEST(FairShareTable, AdditionsSumPerUserAndGroupAndTheTableGrows) {
    FairShareHashtable global("g"), step("s");
    step.addRecord(rec("alice", FairShareData::User, 1.5, 10));
    step.addRecord(rec("staff", FairShareData::Group, 1.5, 10));
    global.addRecord(rec("alice", FairShareData::User, 2.0, 50));
    // Both tables hold alice, so her record is merged, whereas staff exists only in the step's
    // table and is created in the global one.
    global.add(&step, "test");
    ASSERT_NE(global.find("USER:alice"), nullptr);
    // 2.0 already in the global table plus 1.5 from the step gives 3.5.
    EXPECT_DOUBLE_EQ(global.find("USER:alice")->cpu, 3.5);
    // The times are not summed: of 50 and 10 the later one stays.
    EXPECT_EQ(global.find("USER:alice")->time, 50);
    EXPECT_DOUBLE_EQ(global.find("GROUP:staff")->cpu, 1.5);
    // A user and a group of one name are two records.
    global.addRecord(rec("staff", FairShareData::User, 1, 1));
    EXPECT_EQ(global.size(), 3u);
    // Past the threshold the table takes the next bucket count and keeps every record.
    for (int i = 0; i < 100; i++) global.addRecord(rec(("u" + std::to_string(i)).c_str(), 0, i));
    // The three records from before plus u0 to u99 make 103, so none was lost when the buckets
    // changed.
    EXPECT_EQ(global.size(), 103u);
    EXPECT_GT(global.bucketCount(), 47u);
    // The last user was added with cpu 99, which shows that records are still found by key after
    // growth.
    EXPECT_DOUBLE_EQ(global.find("USER:u99")->cpu, 99);
}

TEST(FairShareTable, LockedOperationsTraceTheirLabelAndTheDestructorItsName) {
    brevtest::LogCapture log(D_LOCKING);
    {
        FairShareHashtable t("T");
        // With a null label the trace names the function's own signature instead, as the expected
        // text shows.
        t.clear(nullptr);
        EXPECT_TRUE(log.has("FAIRSHARE: void FairShareHashtable::clear(const char*): Attempting to lock "
                            "FairShareHashtable T for write, value = 1\n"))
            << log.text();
        t.clear_db("caller");
        EXPECT_TRUE(log.has("FAIRSHARE: caller: Got FairShareHashtable write lock, value = 0\n")) << log.text();
        EXPECT_TRUE(log.has("FAIRSHARE: caller: Releasing lock on FairShareHashtable T , value = 0\n"));
    }
    // The table went out of scope at the brace above, so this line can only come from its
    // destructor, which uses the table's name as label.
    EXPECT_TRUE(log.has("FAIRSHARE: T Destructor: Attempting to lock FairShareHashtable T for write"));
}

TEST(FairShareTable, TheStoreFollowsAdditionsAndClearsAndFillsATableAgain) {
    MemoryStore store;
    FairShareHashtable global("g");
    global.setStore(&store);
    FairShareHashtable step("s");
    step.addRecord(rec("alice", 0, 4));
    // Added twice on purpose: the global sum becomes 4 + 4 = 8 and the store must hold that sum in
    // a single row, not two rows of 4.
    global.add(&step, "test");
    global.add(&step, "test");
    ASSERT_EQ(store.rows.size(), 1u);
    FairShareHashtable again("g2");
    again.setStore(&store);
    // The result is the number of records read, here the one row for alice.
    EXPECT_EQ(again.readFairShareQueue(), 1);
    EXPECT_DOUBLE_EQ(again.find("USER:alice")->cpu, 8);
    // clear() keeps what is stored; clear_db() removes it; clear_db_and_add leaves only the
    // received table, also in the store.
    again.clear("test");
    EXPECT_EQ(store.rows.size(), 1u);
    FairShareHashtable received("restore");
    received.addRecord(rec("bob", 0, 1));
    // alice was in both the table and the store; afterwards bob is alone in both, so the old row
    // was removed and the new one written.
    global.clear_db_and_add(&received, "test");
    EXPECT_EQ(global.size(), 1u);
    EXPECT_EQ(store.rows.size(), 1u);
    EXPECT_EQ(store.rows.count("USER:bob"), 1u);
    FairShareHashtable empty("empty");
    // Adding an empty table still performs the clearing, which leaves nothing in memory or in the
    // store.
    global.clear_db_and_add(&empty, "test");
    EXPECT_EQ(global.size(), 0u);
    EXPECT_TRUE(store.rows.empty());
    // A record that cannot be read is skipped.
    store.rows["USER:x"] = "garbage";
    FairShareHashtable third("g3");
    third.setStore(&store);
    // The only row is unreadable, so the count is 0 and reading goes on without an error.
    EXPECT_EQ(third.readFairShareQueue(), 0);
}

TEST(FairShareTable, RecordsTravelAndABadTableIsRefused) {
    FairShareHashtable t("t");
    t.addRecord(rec("alice", 0, 2.25, 7));
    t.addRecord(rec("staff", 1, 2.25, 7));
    datum buf{nullptr, 0};
    BvStream out(&buf, XDR_ENCODE);
    ASSERT_TRUE(t.encode(out));
    ASSERT_TRUE(out.endofrecord(TRUE));
    std::vector<char> bytes = out.memoryBytes();
    // The datum points into the vector's own storage, so bytes must stay alive and unchanged until
    // decoding is done.
    datum in{bytes.data(), (int)bytes.size()};
    BvStream dec(&in, XDR_DECODE);
    FairShareHashtable back("back");
    ASSERT_TRUE(back.decode(dec));
    EXPECT_EQ(back.records(), t.records());

    struct Bad {
        const char* what;
        int count, kind;
        double cpu;
        const char* name;
    } cases[] = {{"count too large", 1000001, 0, 1, "a"}, {"negative count", -1, 0, 1, "a"},
                 {"unknown kind", 1, 2, 1, "a"},          {"negative usage", 1, 0, -1, "a"},
                 {"no name", 1, 0, 1, ""}};
    // Each case spoils one value and keeps the others acceptable, so that a refusal can be put
    // down to that value.
    for (const Bad& c : cases) {
        datum b{nullptr, 0};
        BvStream o(&b, XDR_ENCODE);
        int n = c.count, k = c.kind;
        double cpu = c.cpu;
        long long tm = 1;
        string name = c.name;
        o.route(n);
        // The cases with a wrong count send the count alone. The others announce one record and
        // send it in the order name, kind, cpu, time.
        if (c.count == 1) {
            o.route(name);
            o.route(k);
            o.route(cpu);
            o.route(tm);
        }
        o.endofrecord(TRUE);
        std::vector<char> bb = o.memoryBytes();
        datum bi{bb.data(), (int)bb.size()};
        BvStream d(&bi, XDR_DECODE);
        FairShareHashtable x("x");
        EXPECT_FALSE(x.decode(d)) << c.what;
        // A refused table must stay empty, with no half-read record left behind.
        EXPECT_EQ(x.size(), 0u) << c.what;
    }
}

TEST(FairShareTable, AStepsDataIsTheCpuTimeOfItsJobUnderOwnerAndGroup) {
    Job* job = Job::createNew();
    job->get_ref("test");
    job->owner = "alice";
    job->group = "staff";
    Step* st = Step::createNew();
    job->addStep(st);
    MachineUsage* mu = st->findMachineUsage(string("m1"));
    // Each run uses 9.6 s of user time and 2.5 s of system time, 12.1 s together.
    for (int run = 0; run < 2; run++) {
        auto* d = new DispatchUsage();
        d->jobUsage.usage.ru_utime_sec = 9;
        d->jobUsage.usage.ru_utime_usec = 600000;
        d->jobUsage.usage.ru_stime_sec = 2;
        d->jobUsage.usage.ru_stime_usec = 500000;
        mu->addDispatchUsage(d);
    }
    FairShareHashtable* all = st->getFairShareData("test", 0);
    FairShareHashtable* last = st->getFairShareData("test", 1);
    ASSERT_NE(all, nullptr);
    // Two runs of 12.1 s give 24.2. The same total is booked for the owner and for the group, not
    // split between them.
    EXPECT_NEAR(all->find("USER:alice")->cpu, 24.2, 1e-9);
    EXPECT_NEAR(all->find("GROUP:staff")->cpu, 24.2, 1e-9);
    // With 1 as the second argument only one run counts, hence 12.1.
    EXPECT_NEAR(last->find("USER:alice")->cpu, 12.1, 1e-9);
    // The caller owns the tables that getFairShareData returns and has to delete them.
    delete all;
    delete last;
    job->owner = "";
    // Without an owner no table is made at all, so callers have to be ready for null.
    EXPECT_EQ(st->getFairShareData("test", 0), nullptr);
    job->rel_ref("test");
}

}  // namespace
