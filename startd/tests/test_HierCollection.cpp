// The collection of a step's statuses and accounting on its way up the tree of execution
// daemons, in process, with a scripted clock and a recorder in place of the queues: this
// machine is A, its children are B and C (C passes on its child D).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/BvConfig.h"
#include "daemon/HierarchicalCommunique.h"
#include "model/HierarchicalData.h"
#include "model/Job.h"
#include "startd/tree/HierStatus.h"
#include "startd/tree/HierTransactions.h"
#include "startd/steps/StartdStep.h"
#include "tests/support/FakePeer.h"

using namespace startd;

namespace {

// Feeds a step reports of its own and of its children by direct calls and checks when a collected
// list leaves, for whom and with which entries. The fixture replaces the hooks of hierLinks(), so
// an outgoing transaction ends as a Sent record, a forwarded command as a list of names, and the
// time is a plain field. A test builds a step at some level of the tree, reports in a chosen
// order, then looks at the records and at the step's counters, which must be back at their idle
// values once a list has gone.
struct Sent {
    int number;
    std::string host;
    bool toSchedd;
    std::vector<std::string> entries;  // "machine code" or "machine code exit" (accounting)
};

class HierCollection : public ::testing::Test {
protected:
    // The hooks are shared by the whole process and capture this fixture, so each test installs
    // its own. The environment has to be set before the configuration is read, and the
    // configuration read before a test looks up a machine.
    void SetUp() override {
        for (auto [name, addr] : std::vector<std::pair<const char*, const char*>>{
                 {"A", "127.0.0.11"}, {"B", "127.0.0.12"}, {"C", "127.0.0.13"}, {"D", "127.0.0.14"},
                 {"P", "127.0.0.15"}, {"schedd1", "127.0.0.6"}})
            tc.machine(name, addr);
        tc.write();
        setenv("BREV_CFG", tc.masterFile().c_str(), 1);
        setenv("BREV_HOSTNAME", "A", 1);
        string err;
        BvConfig::readConfiguration(err);
        HierLinks& l = hierLinks();
        l.now = [this] { return clock; };
        l.localMachine = [] { return machine("A"); };
        l.shuttingDown = [] { return false; };
        l.queue = [this](const string& host, bool toSchedd, OutboundTransAction* tx) {
            record(host, toSchedd, tx);
            return 1;
        };
        l.removeEntry = [this](StartdStep*) { ++removed; };
        l.removeHicEntry = [](StartdStep*) {};
        l.decrShutdownActiveCount = [] {};
        l.removeJob = [](const std::string&) {};
        // Owns the communique it is given and deletes it on both paths, so names, command and
        // fanout are copied out first. A command of -1 means the data was no HierJobCmd.
        l.forward = [this](void* hc) {
            auto* c = static_cast<HierarchicalCommunique*>(hc);
            if (!forwardWorks) {
                delete c;
                return false;
            }
            for (const string& d : c->destinations()) forwarded.push_back(d.c_str());
            auto* cmd = dynamic_cast<HierJobCmd*>(c->data());
            forwardedCommand = cmd ? cmd->command : -1;
            forwardedFanout = c->fanout();
            delete c;
            return true;
        };
    }
    void TearDown() override {
        // Gives back the reference step() took under the same label.
        for (Job* j : jobs) j->rel_ref("test");
        unsetenv("BREV_HOSTNAME");
    }

    static BvMachine* machine(const char* name) { return dynamic_cast<BvMachine*>(Machine::get_machine(name)); }

    // Keeps the order of the list, so the expected vectors check positions too. A running A gives
    // "A 4", and with exit status 2 "A 4 2".
    static void entries(HierList& l, std::vector<std::string>& out, bool withExit) {
        HierList::cursor_t c = nullptr;
        while (auto* a = l.next(c)) {
            std::string e = std::string(a->object->name().c_str()) + " " + std::to_string(a->attribute->state());
            if (withExit) e += " " + std::to_string(a->attribute->exitStatus);
            out.push_back(e);
        }
    }

    // The casts choose the list by the transaction's real type; one that is neither status nor
    // accounting is recorded with its number and no entries.
    void record(const string& host, bool toSchedd, OutboundTransAction* tx) {
        Sent s{tx->number, host.c_str(), toSchedd, {}};
        if (auto* st = dynamic_cast<HierarchicalStatusOutboundTransaction*>(tx)) entries(st->statusList, s.entries, false);
        if (auto* ac = dynamic_cast<HierarchicalAcctOutboundTransaction*>(tx)) {
            entries(ac->acctList, s.entries, true);
            // Every entry of an outgoing list has a dispatch usage of its own.
            HierList::cursor_t c = nullptr;
            while (auto* a = ac->acctList.next(c)) usages.push_back(a->attribute->dispatchUsage());
        }
        sent.push_back(s);
    }

    // A step on this machine at `level` with the given children (the first `children` names
    // are direct ones).
    StartdStep* step(int level, int children, std::vector<const char*> names = {"B", "C"}) {
        // The test's own reference keeps the job alive when a collection gives up its reference,
        // so display_ref can still be read afterwards.
        Job* job = Job::createNew();
        job->get_ref("test");
        job->scheddHost = "schedd1";
        jobs.push_back(job);
        auto* s = new StartdStep();
        job->addStep(s);
        s->id(string("schedd1.1.0"));
        s->dispatchTime = 1700002000;
        s->addMachine(machine("A"), new Status(Status::STATE_RUNNING));
        s->treeLevel = level;
        s->childCount = children;
        // Level 0 is the top of the tree, whose list goes to the scheduler daemon; a deeper step
        // reports to P.
        s->parentName = level == 0 ? "schedd1" : "P";
        for (const char* n : names) s->allChildren(string(n));
        return s;
    }

    // A child's list: (machine, code) pairs.
    static void childList(HierList& l, const std::vector<std::pair<const char*, int>>& e, int exitStatus = 0) {
        // One cursor serves the whole loop, and the entries end up in the order of the pairs.
        HierList::cursor_t c = nullptr;
        for (auto [m, code] : e) {
            auto* st = new Status(static_cast<Status::state_code>(code));
            st->exitStatus = exitStatus;
            l.insert_last(*machine(m), st, c);
        }
    }
    // The reporter is the machine that sent the list, and its list may name others: C reports for
    // C and D, yet counts as one child.
    void fromChild(StartdStep* s, const char* reporter, const std::vector<std::pair<const char*, int>>& e) {
        HierList l;
        childList(l, e);
        s->mergeChildStatus(l, string(reporter));
    }
    // The status is gone when this returns, yet its code appears in lists sent later, so the step
    // has to keep a copy.
    void own(StartdStep* s, int code) {
        Status st(static_cast<Status::state_code>(code));
        s->updateHierarchicalStatus(st);
    }
    void ownAcct(StartdStep* s, int exitStatus) {
        Status st(Status::STATE_RUNNING);
        st.exitStatus = exitStatus;
        st.dispatchUsage(new DispatchUsage());
        // Remembered only to compare addresses with the usage that is sent.
        ownUsage = st.dispatchUsage();
        s->updateHierarchicalAcct(st);
    }

    brevtest::TestCluster tc;
    // Collections open at 1000 by this clock; the timer check is given its own time as an
    // argument.
    int clock = 1000;
    std::vector<Job*> jobs;
    std::vector<Sent> sent;
    std::vector<DispatchUsage*> usages;
    DispatchUsage* ownUsage = nullptr;
    int removed = 0;
    // False makes the forward hook fail, as when no thread can be had to send the command.
    bool forwardWorks = true;
    std::vector<std::string> forwarded;
    int forwardedCommand = 0, forwardedFanout = 0;
};

constexpr int kRun = Status::STATE_RUNNING;
constexpr int k158 = 158, k160 = 160;

// With two children a list needs three reporters: this machine, B and C. The same sequence runs at
// the top and one level down, where only the destination differs.
TEST_F(HierCollection, OneListGoesUpOnceThisMachineAndEveryChildReported) {
    struct Case {
        int level;
        const char* host;
        bool toSchedd;
    } cases[] = {{0, "schedd1", true}, {1, "P", false}};
    for (const Case& k : cases) {
        sent.clear();
        StartdStep* s = step(k.level, 2);
        // The baseline for the reference check: a collection takes one reference however many
        // reports it merges, and must drop it on sending.
        int refs = s->job()->display_ref();
        s->sendHierarchicalStatus(false);  // nothing collected: nothing sent
        fromChild(s, "B", {{"B", kRun}});
        own(s, kRun);
        // If reports were counted without regard to the reporter, this third one would complete
        // the collection and the list would leave without C and D.
        fromChild(s, "B", {{"B", kRun}});  // again: merged, not counted
        EXPECT_TRUE(sent.empty()) << k.level;
        EXPECT_EQ(s->job()->display_ref(), refs + 1) << "the collection holds one reference";
        fromChild(s, "C", {{"C", kRun}, {"D", kRun}});
        ASSERT_EQ(sent.size(), 1u) << k.level;
        EXPECT_EQ(sent[0].number, k158);
        EXPECT_EQ(sent[0].host, k.host);
        EXPECT_EQ(sent[0].toSchedd, k.toSchedd);
        // A stands first although B reported before it.
        EXPECT_EQ(sent[0].entries, (std::vector<std::string>{"A 4", "B 4", "C 4", "D 4"}));
        EXPECT_EQ(s->hierStatus, Status::STATE_NONE);
        // -1 means no collection is open; 0 already stands for one report received.
        EXPECT_EQ(s->statusReportCount, -1);
        EXPECT_EQ(s->hierStatusList.count(), 0);
        EXPECT_EQ(s->job()->display_ref(), refs);
    }
    // A leaf sends its own status at once.
    sent.clear();
    // No children, so its own report alone completes the collection.
    StartdStep* leaf = step(1, 0, {});
    own(leaf, kRun);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].entries, (std::vector<std::string>{"A 4"}));
}

// Both collections open at 1000 and C never reports. At 1030 exactly 30 seconds have passed and
// nothing goes; at 1031 the limit is exceeded and each list goes out with what it has.
TEST_F(HierCollection, StalledCollectionsAreSentAfterThirtySeconds) {
    StartdStep* s = step(1, 1, {"C"});
    own(s, kRun);
    ownAcct(s, 0);
    s->checkHierTimers(1030);
    EXPECT_TRUE(sent.empty());
    s->checkHierTimers(1031);
    // Status goes to the scheduler daemon although there is a parent; accounting to the parent.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].number, k158);
    EXPECT_TRUE(sent[0].toSchedd);
    EXPECT_EQ(sent[0].entries, (std::vector<std::string>{"A 4"}));
    EXPECT_EQ(sent[1].number, k160);
    EXPECT_EQ(sent[1].host, "P");
    EXPECT_EQ(s->hierStatus, Status::STATE_NONE);
    EXPECT_EQ(s->acctReportCount, -1);
    // Sending closed both collections, so a later check finds nothing to time out.
    s->checkHierTimers(1100);
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(HierCollection, FailedChildrenCompleteTheCollection) {
    std::vector<string> failedC{string("C")};
    // Named before the collection opens: counted when it opens.
    StartdStep* before = step(0, 2);
    // No collection is open yet, so the failure has to be remembered. Otherwise the collection
    // would stay at two reporters of three, waiting for C.
    before->anyChildrenFailed(&failedC);
    own(before, kRun);
    EXPECT_TRUE(sent.empty());
    fromChild(before, "B", {{"B", kRun}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].entries, (std::vector<std::string>{"A 4", "B 4"}));
    // Named during a collection: counted at once.
    sent.clear();
    StartdStep* during = step(0, 2);
    own(during, kRun);
    fromChild(during, "B", {{"B", kRun}});
    EXPECT_TRUE(sent.empty());
    // A and B are in and only C is awaited, so naming it failed sends the list from within this
    // call. C gets no entry.
    during->anyChildrenFailed(&failedC);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].entries, (std::vector<std::string>{"A 4", "B 4"}));
    // More children counted than the list names: only the names there are examined.
    StartdStep* shortList = step(0, 3, {"B"});
    std::vector<string> failedX{string("X")};
    // childCount is 3 but one name is listed, so a loop up to childCount would run past the end. X
    // is no child and must not be remembered as failed.
    shortList->anyChildrenFailed(&failedX);
    EXPECT_EQ(shortList->allChildrenList.size(), 1u);
    EXPECT_TRUE(shortList->failedChildren.empty());
}

TEST_F(HierCollection, CleaningEndsTheCollectionAndKeepsItsEntriesForTheNext) {
    StartdStep* s = step(0, 2);
    int refs = s->job()->display_ref();
    own(s, kRun);
    fromChild(s, "B", {{"B", kRun}});
    s->cleanHierarchicalStatus();
    EXPECT_EQ(s->hierStatus, Status::STATE_NONE);
    EXPECT_EQ(s->statusReportCount, -1);
    EXPECT_TRUE(s->statusReportedChildren.empty());
    EXPECT_EQ(s->job()->display_ref(), refs);
    // The entries of A and B outlive the cleaning, but their reports no longer count.
    EXPECT_EQ(s->hierStatusList.count(), 2);
    own(s, Status::STATE_COMPLETED);
    fromChild(s, "C", {{"C", Status::STATE_COMPLETED}});
    // The list already names A, B and C, but only A and C have reported since the cleaning.
    // Completion goes by reporters, not by entries.
    EXPECT_TRUE(sent.empty());
    fromChild(s, "B", {{"B", Status::STATE_COMPLETED}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].entries, (std::vector<std::string>{"A 11", "B 11", "C 11"}));
}

TEST_F(HierCollection, RepeatedOwnAccountingChangesTheEntryNotTheCount) {
    StartdStep* s = step(0, 1, {"B"});
    ownAcct(s, 1);
    ownAcct(s, 2);
    // Counting the second report would give 1, the number of children, and send the list without
    // B.
    EXPECT_EQ(s->acctReportCount, 0);
    EXPECT_TRUE(sent.empty());
    HierList l;
    childList(l, {{"B", kRun}}, 7);
    s->mergeChildAcct(l, string("B"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].number, k160);
    EXPECT_EQ(sent[0].host, "schedd1");
    // The later exit status 2 has replaced 1. Here, unlike in the status list, the child's entry
    // comes before this machine's.
    EXPECT_EQ(sent[0].entries, (std::vector<std::string>{"B 4 7", "A 4 2"}));
    ASSERT_EQ(usages.size(), 2u);
    EXPECT_NE(usages[1], nullptr);
    // usages follows the order of the entries, so index 1 is A's: a usage separate from the one
    // passed in.
    EXPECT_NE(usages[1], ownUsage);
    EXPECT_EQ(s->acctReportCount, -1);
    EXPECT_EQ(s->hierAcctList.count(), 0);
}

TEST_F(HierCollection, ReCollectionAsksTheChildrenWithAVerify) {
    // B and C are direct children and D is further down, so the destinations can show that the
    // whole subtree is asked.
    StartdStep* s = step(0, 2, {"B", "C", "D"});
    EXPECT_EQ(s->reCollectHierStatus(), 0);  // nothing was being collected
    EXPECT_TRUE(forwarded.empty());
    // Set by hand to look like a collection under way, without any report.
    s->hierStatus = kRun;
    EXPECT_EQ(s->reCollectHierStatus(), 1);
    EXPECT_EQ(forwarded, (std::vector<std::string>{"A", "B", "C", "D"}));
    EXPECT_EQ(forwardedCommand, 55);
    EXPECT_EQ(forwardedFanout, 2);
    EXPECT_EQ(s->hierStatus, Status::STATE_NONE);
    // No thread to send it: the caller is told nothing went, and reports the status itself.
    forwardWorks = false;
    // The successful call reset this to STATE_NONE. Without setting it again, 0 would come back
    // because nothing was being collected, and the failed forward would go untested.
    s->hierStatus = kRun;
    EXPECT_EQ(s->reCollectHierStatus(), 0);
}

}  // namespace
