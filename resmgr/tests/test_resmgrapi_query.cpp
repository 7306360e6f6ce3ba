// The resource manager's job mirror fed by job events (203) and its query answers (31, 32),
// each request served by its handler over a socket pair, as the listener would serve it.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "config/BvConfig.h"
#include "config/CmdParms.h"
#include "wire/Element.h"
#include "model/Job.h"
#include "model/JobStepsReadLock.h"
#include "model/MachineGroup.h"
#include "model/Node.h"
#include "model/QueryMachine.h"
#include "model/Step.h"
#include "wire/BvStream.h"
#include "daemon/CommandDriver.h"
#include "wire/RequestCredential.h"
#include "wire/FileDesc.h"
#include "resmgr/JobMirror.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/UserCmd.h"
#include "tests/support/FakePeer.h"
#include "wire/ResMgrMessages.h"

namespace {

// One request and its answer: `body` writes the request, the handler serves it, `reply`
// reads the answer.
template <class CMD>
bool exchange(int number, const std::function<bool(BvStream&)>& body,
              const std::function<bool(BvStream&)>& reply, Machine* peer) {
    FileDesc *a = nullptr, *b = nullptr;
    if (FileDesc::socketPair(a, b) != 0) return false;
    BvStream client(a, true), server(b, true);
    client.encode();
    client.setRouteWord(routeWord(BV_API_PROCESS, BV_RESOURCE_MGR, number));
    if (!(client.routeHeader() && body(client) && client.endofrecord(TRUE))) return false;
    server.decode();
    if (!server.routeHeader()) return false;
    // The handler answers on its own thread (with the sender's identity), while the answer
    // is read: a long answer does not fit the socket pair's buffers.
    brev::PeerIdentity who = brev::requestIdentity();
    std::thread handler([&] {
        brev::setRequestIdentity(who);
        CommandDriver<CMD>::run(server, peer, nullptr);
    });
    client.decode();
    bool ok = reply(client);
    handler.join();
    return ok;
}

Job* makeJob(int number, const char* owner, std::vector<int> states) {
    Job* job = Job::createNew();
    job->get_ref("test");
    job->number = number;
    job->submitHost = "s1";
    job->scheddHost = "s1";
    job->owner = owner;
    for (int i = 0; i < (int)states.size(); i++) {
        Step* s = Step::createNew();
        job->addStep(s);
        s->number(i);
        s->state((Step::state_code)states[i]);
    }
    return job;
}

bool sendEvent(Machine* peer, const brev::wire::RmApiEvent& event) {
    brev::wire::RmReply ack;
    ack.value = -1;
    bool ok = exchange<RmdEventInboundTransaction>(
        203, [&](BvStream& s) { return event.encode(s) != 0; }, [&](BvStream& s) { return ack.decode(s) != 0; },
        peer);
    return ok && ack.value == 0;
}

bool addJob(Machine* peer, Job* job) {
    brev::wire::RmApiEvent e = brev::wire::RmApiEvent::of(brev::wire::RmApiEvent::ADD_JOB);
    e.jobs.emplace_back(job);
    return sendEvent(peer, e);
}

bool deleteJob(Machine* peer, const char* id) {
    brev::wire::RmApiEvent e = brev::wire::RmApiEvent::of(brev::wire::RmApiEvent::DELETE_JOB);
    e.jobId = id;
    return sendEvent(peer, e);
}

bool changeState(Machine* peer, const string& id, int state, int flags = 0) {
    brev::wire::RmApiEvent e = brev::wire::RmApiEvent::of(brev::wire::RmApiEvent::STATE_CHANGE);
    e.change.stepId = id;
    e.change.state = state;
    e.change.flags = flags;
    return sendEvent(peer, e);
}

// The answer's records (held by the body) by kind.
struct Answer {
    brev::wire::QueryAnswer body;
    std::vector<Job*> jobs;
    std::vector<QueryMachine*> machines;
    int admin = -1;
};

// A query that names the administrator admin1, sent by the user `sender` (as its credential
// names it).
template <class CMD>
bool query(int number, unsigned flags, Answer& a, const std::vector<std::string>& owners = {},
           const std::vector<std::string>& stepIds = {}, const char* sender = "admin1") {
    brev::PeerIdentity who;
    who.known = true;
    who.uid = 4242;
    who.user = sender;
    brev::setRequestIdentity(who);
    QueryParms* p = new QueryParms(0);
    p->flags = flags;
    p->user = "admin1";
    for (auto& o : owners) p->lists[number == 31 ? 0 : 1].insert(string(o));
    for (auto& id : stepIds) p->stepIds().insert(string(id));
    brev::wire::QueryRequest request;
    request.parms = brev::wire::Held(p);
    a.body = brev::wire::QueryAnswer(number == 31 ? BV_TYPE_JOB : BV_TYPE_MACHINE);
    bool ok = exchange<CMD>(
        number, [&](BvStream& s) { return request.encode(s) != 0; },
        [&](BvStream& s) { return a.body.decode(s) != 0; }, nullptr);
    for (const brev::wire::Held& r : a.body.records) {
        if (Job* j = dynamic_cast<Job*>(r.get())) a.jobs.push_back(j);
        if (QueryMachine* m = dynamic_cast<QueryMachine*>(r.get())) a.machines.push_back(m);
    }
    a.admin = a.body.admin;
    return ok;
}

class ResMgrQuery : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        cluster = new brevtest::TestCluster();
        cluster->set("BREV_ADMIN", "admin1");
        cluster->set("RESOURCE_MGR_LIST", "rm");
        cluster->machine("rm", "127.0.0.1");
        cluster->machine("s1", "127.0.0.2");
        cluster->machine("s2", "127.0.0.3");
        cluster->write();
        setenv("BREV_CFG", cluster->masterFile().c_str(), 1);
        setenv("BREV_HOSTNAME", "rm", 1);
        string err;
        ASSERT_EQ(BvConfig::readConfiguration(err), 0) << err.c_str();
        Machine::_allocFcn = &ResMgrMachine::allocate;
        ContextFactory::add_context_allocator(BV_TYPE_MACHINE, &QueryMachine::allocate);
    }
    // The suite's configuration files go with the suite.
    static void TearDownTestSuite() {
        delete cluster;
        cluster = nullptr;
    }
    static inline brevtest::TestCluster* cluster = nullptr;
    Machine* peer() { return Machine::find_machine("s1"); }
};

}  // namespace

TEST_F(ResMgrQuery, EventsKeepTheMirrorAndTheJobQueryReadsIt) {
    Job* job = makeJob(5, "alice", {Step::IDLE, Step::IDLE});
    Job* other = makeJob(6, "bob", {Step::IDLE});
    ASSERT_TRUE(addJob(peer(), job));
    ASSERT_TRUE(addJob(peer(), other));
    // The same job again changes nothing.
    ASSERT_TRUE(addJob(peer(), job));
    EXPECT_EQ(JobMirror::the().jobpath.count(), 2);
    EXPECT_EQ(JobMirror::the().steppath.count(), 3);

    ASSERT_TRUE(changeState(peer(), "s1.5.0@s1", Step::RUNNING));
    {
        Answer a;
        ASSERT_TRUE(query<QueryJobs>(31, 0x08, a, {"alice"}));
        ASSERT_EQ(a.jobs.size(), 1u);
        EXPECT_EQ(a.jobs[0]->number, 5);
        EXPECT_EQ(a.jobs[0]->firstStep()->state(), Step::RUNNING);
        EXPECT_EQ(a.admin, 1);
    }
    {
        Answer a;
        ASSERT_TRUE(query<QueryJobs>(31, 0x01, a));
        EXPECT_EQ(a.jobs.size(), 2u);
    }
    {
        // Who is an administrator is the credential's user, not the one the query names.
        Answer a;
        ASSERT_TRUE(query<QueryJobs>(31, 0x01, a, {}, {}, "alice"));
        EXPECT_EQ(a.jobs.size(), 2u);
        EXPECT_EQ(a.admin, 0);
    }
    // A running step keeps its job; once it has completed the job goes.
    ASSERT_TRUE(deleteJob(peer(), "s1.5@s1"));
    EXPECT_EQ(JobMirror::the().jobpath.count(), 2);
    ASSERT_TRUE(changeState(peer(), "s1.5.0", Step::COMPLETED));
    ASSERT_TRUE(deleteJob(peer(), "s1.5@s1"));
    ASSERT_TRUE(deleteJob(peer(), "s1.6@s1"));
    EXPECT_EQ(JobMirror::the().jobpath.count(), 0);
    EXPECT_EQ(JobMirror::the().steppath.count(), 0);
    {
        Answer a;
        ASSERT_TRUE(query<QueryJobs>(31, 0x01, a));
        EXPECT_TRUE(a.jobs.empty());
        EXPECT_EQ(a.admin, 1);
    }
    job->rel_ref("test");
    other->rel_ref("test");
}

// A scheduler daemon killed before its last events left starts again and sends its whole job
// list: its jobs that are not in it leave the mirror, running steps or not; another daemon's
// jobs stay.
TEST_F(ResMgrQuery, ASchedulerDaemonsWholeJobListReplacesItsJobs) {
    Job* gone = makeJob(7, "alice", {Step::RUNNING});
    Job* kept = makeJob(8, "alice", {Step::IDLE});
    Job* foreign = makeJob(9, "bob", {Step::RUNNING});
    foreign->scheddHost = "s2";
    for (Job* j : {gone, kept}) ASSERT_TRUE(addJob(peer(), j));
    ASSERT_TRUE(addJob(Machine::find_machine("s2"), foreign));
    ASSERT_EQ(JobMirror::the().jobpath.count(), 3);
    Job* now = makeJob(8, "alice", {Step::RUNNING});
    brev::wire::RmApiEvent e = brev::wire::RmApiEvent::of(brev::wire::RmApiEvent::ALL_JOBS);
    e.jobs.emplace_back(now);
    ASSERT_TRUE(sendEvent(peer(), e));
    Answer a;
    ASSERT_TRUE(query<QueryJobs>(31, 0x01, a));
    std::vector<std::string> ids;
    for (Job* j : a.jobs) ids.push_back(j->id().str() + ":" + j->firstStep()->stateName());
    EXPECT_EQ(ids, (std::vector<std::string>{"s1.8:Running", "s1.9:Running"}));
    ASSERT_TRUE(changeState(peer(), "s1.8.0", Step::COMPLETED));
    ASSERT_TRUE(deleteJob(peer(), "s1.8@s1"));
    ASSERT_TRUE(changeState(peer(), "s1.9.0", Step::COMPLETED));
    ASSERT_TRUE(deleteJob(peer(), "s1.9@s2"));
    EXPECT_EQ(JobMirror::the().jobpath.count(), 0);
    for (Job* j : {gone, kept, foreign, now}) j->rel_ref("test");
}

// A scheduler daemon that starts again with an empty queue sends a list without jobs: the jobs
// mirrored for it leave, another daemon's stay.
TEST_F(ResMgrQuery, AnEmptyJobListTakesAwayTheJobsOfItsSender) {
    Job* gone = makeJob(7, "alice", {Step::COMPLETED});
    Job* foreign = makeJob(9, "bob", {Step::IDLE});
    foreign->scheddHost = "s2";
    ASSERT_TRUE(addJob(peer(), gone));
    ASSERT_TRUE(addJob(Machine::find_machine("s2"), foreign));
    ASSERT_TRUE(sendEvent(peer(), brev::wire::RmApiEvent::of(brev::wire::RmApiEvent::ALL_JOBS)));
    Answer a;
    ASSERT_TRUE(query<QueryJobs>(31, 0x01, a));
    std::vector<std::string> ids;
    for (Job* j : a.jobs) ids.push_back(j->id().str() + ":" + j->firstStep()->stateName());
    EXPECT_EQ(ids, (std::vector<std::string>{"s1.9:Idle"}));
    ASSERT_TRUE(deleteJob(peer(), "s1.9@s2"));
    EXPECT_EQ(JobMirror::the().jobpath.count(), 0);
    for (Job* j : {gone, foreign}) j->rel_ref("test");
}

// Holds and releases reach the mirror as state changes: the hold bits of the mirrored step
// follow the event's flag word, its other bits stay as the job brought them.
TEST_F(ResMgrQuery, AStateChangeCarriesTheHoldBitsOfTheStep) {
    Job* job = makeJob(11, "erin", {Step::IDLE});
    job->firstStep()->flags = 0x400;
    ASSERT_TRUE(addJob(peer(), job));
    struct Change {
        int state, flags;
        int wantFlags;
    } changes[] = {
        {Step::HOLD, 0x10, 0x410},            // user hold
        {Step::HOLD, 0x18, 0x418},            // user and system hold
        {Step::HOLD, 0x08, 0x408},            // the user's hold released, the system's kept
        {Step::IDLE, 0, 0x400},               // released
        {Step::HOLD, 0x8000000, 0x8000400},   // moved
        {Step::IDLE, 0x400 | 0x1, 0x400},     // released; bits that are no hold bits stay the job's
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.flags);
        ASSERT_TRUE(changeState(peer(), "s1.11.0", c.state, c.flags));
        Answer a;
        ASSERT_TRUE(query<QueryJobs>(31, 0, a, {}, {"s1.11.0"}));
        ASSERT_EQ(a.jobs.size(), 1u);
        EXPECT_EQ(a.jobs[0]->firstStep()->state(), c.state);
        EXPECT_EQ(a.jobs[0]->firstStep()->flags, c.wantFlags);
    }
    ASSERT_TRUE(deleteJob(peer(), "s1.11"));
    job->rel_ref("test");
}

// A started step's copy (203) brings the nodes the start made: their machines reach the
// query's answer, in place of the nodes the job arrived with.
TEST_F(ResMgrQuery, AStepUpdateBringsTheMachinesOfItsNodes) {
    Job* job = makeJob(12, "erin", {Step::IDLE});
    job->firstStep()->addNode(new Node())->name = "n0";
    ASSERT_TRUE(addJob(peer(), job));

    Job* started = makeJob(12, "erin", {Step::RUNNING});
    for (auto [name, machines] : {std::pair<const char*, std::vector<const char*>>{"n0", {"s1", "s2"}},
                                  {"n1", {"s2"}}}) {
        Node* n = started->firstStep()->addNode(new Node());
        n->name = name;
        for (const char* m : machines) n->addMachine(string(m));
    }
    brev::wire::RmApiEvent e = brev::wire::RmApiEvent::of(brev::wire::RmApiEvent::UPDATE_STEP);
    e.step = brev::wire::Held(started->firstStep());
    ASSERT_TRUE(sendEvent(peer(), e));

    Answer a;
    ASSERT_TRUE(query<QueryJobs>(31, 0, a, {}, {"s1.12.0"}));
    ASSERT_EQ(a.jobs.size(), 1u);
    std::vector<std::string> nodes;
    UiLink<Node>* c = nullptr;
    for (Node* n = a.jobs[0]->firstStep()->nodes().next(c); n; n = a.jobs[0]->firstStep()->nodes().next(c)) {
        std::string text = n->name.str() + ":";
        for (auto& u : n->machines()) text += " " + u.machineName.str();
        nodes.push_back(text);
    }
    EXPECT_EQ(nodes, (std::vector<std::string>{"n0: s1 s2", "n1: s2"}));
    EXPECT_EQ(a.jobs[0]->firstStep()->state(), Step::RUNNING);
    ASSERT_TRUE(changeState(peer(), "s1.12.0", Step::COMPLETED));
    ASSERT_TRUE(deleteJob(peer(), "s1.12"));
    job->rel_ref("test");
    started->rel_ref("test");
}

TEST_F(ResMgrQuery, StepIdsSelectTheirJobOnceAndAFilterWithAnEmptyListNothing) {
    Job* job = makeJob(7, "carol", {Step::IDLE, Step::IDLE});
    ASSERT_TRUE(addJob(peer(), job));
    {
        Answer a;
        ASSERT_TRUE(query<QueryJobs>(31, 0, a, {}, {"s1.7.1", "s1.7.0", "s1.99.0"}));
        ASSERT_EQ(a.jobs.size(), 1u);
    }
    {
        Answer a;
        ASSERT_TRUE(query<QueryJobs>(31, 0x08, a));
        EXPECT_TRUE(a.jobs.empty());
    }
    ASSERT_TRUE(deleteJob(peer(), "s1.7"));
    job->rel_ref("test");
}

// Queries answer while job events add, change and delete the jobs they send: every answer is
// whole, and the jobs it carries are the ones that were mirrored.
TEST_F(ResMgrQuery, QueriesAnswerWhileEventsDeleteTheJobsTheySend) {
    const int rounds = 2000;
    std::atomic<bool> eventsOk{true};
    std::thread events([&] {
        for (int i = 0; i < rounds && eventsOk; i++) {
            int n = 1000 + i;
            Job* job = makeJob(n, "dave", {Step::IDLE, Step::COMPLETED});
            string id = string("s1.") + string(n);
            eventsOk = addJob(peer(), job) && changeState(peer(), id + ".0", Step::COMPLETED) &&
                       deleteJob(peer(), id.c_str());
            job->rel_ref("test");
        }
    });
    int answered = 0;
    for (int i = 0; i < rounds; i++) {
        Answer a;
        std::string near = "s1." + std::to_string(1000 + i) + ".0";
        bool ok = i % 2 ? query<QueryJobs>(31, 0x01, a) : query<QueryJobs>(31, 0, a, {}, {near});
        ASSERT_TRUE(ok) << "query " << i;
        for (Job* j : a.jobs) EXPECT_EQ(std::string(j->owner.c_str()), "dave");
        answered += a.admin == 1;
    }
    events.join();
    EXPECT_TRUE(eventsOk);
    EXPECT_EQ(answered, rounds);
    Answer left;
    ASSERT_TRUE(query<QueryJobs>(31, 0x01, left));
    EXPECT_TRUE(left.jobs.empty());
}

// Job events change a mirrored step while a reader holds the step for reading, as the query
// handlers hold the steps of a job they write out: each change is made under the step's write
// lock, and a reader sees a step that is whole. (The build with the thread checker runs this
// test, label "tsan": it reports a change made without the lock.)
TEST_F(ResMgrQuery, StateChangesWaitForTheReadersOfTheStep) {
    Job* job = makeJob(40, "erin", {Step::IDLE});
    ASSERT_TRUE(addJob(peer(), job));
    Step* mirrored = JobMirror::the().findStep("s1.40.0");
    ASSERT_NE(mirrored, nullptr);
    const int rounds = 300;
    std::atomic<bool> eventsOk{true}, eventsDone{false};
    std::thread events([&] {
        for (int i = 1; i <= rounds && eventsOk; i++) {
            brev::wire::RmApiEvent e = brev::wire::RmApiEvent::of(brev::wire::RmApiEvent::STATE_CHANGE);
            e.change.stepId = "s1.40.0@s1";
            e.change.state = i % 2 ? Step::RUNNING : Step::IDLE;
            e.change.exitStatus = i;
            e.change.completionTime = 1000 + i;
            eventsOk = sendEvent(peer(), e);
        }
        eventsDone = true;
    });
    int seen = 0, torn = 0;
    while (!eventsDone) {
        JobStepsReadLock held(mirrored);
        int state = mirrored->state(), code = mirrored->completionCode, when = mirrored->completionTime;
        // One event's values, all of them, or none yet.
        if (code == 0 ? when != 0 : (when != 1000 + code || state != (code % 2 ? Step::RUNNING : Step::IDLE))) ++torn;
        ++seen;
    }
    events.join();
    EXPECT_TRUE(eventsOk);
    EXPECT_GT(seen, 0);
    EXPECT_EQ(torn, 0);
    {
        JobStepsReadLock held(mirrored);
        EXPECT_EQ(mirrored->completionCode, rounds);
    }
    mirrored->rel_ref(nullptr);
    ASSERT_TRUE(changeState(peer(), "s1.40.0", Step::COMPLETED));
    ASSERT_TRUE(deleteJob(peer(), "s1.40@s1"));
    job->rel_ref("test");
}

TEST_F(ResMgrQuery, EventsApplyInTheOrderTheyWereRead) {
    JobMirror& m = JobMirror::the();
    unsigned long first = m.takeTicket();
    unsigned long second = m.takeTicket();
    std::vector<int> order;
    std::mutex mu;
    std::thread later([&] {
        m.waitTurn(second);
        {
            std::lock_guard<std::mutex> g(mu);
            order.push_back(2);
        }
        m.doneTurn();
    });
    m.waitTurn(first);
    {
        std::lock_guard<std::mutex> g(mu);
        order.push_back(1);
    }
    m.doneTurn();
    later.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(ResMgrQuery, MachinesAreReportedOnlyWhenCurrentAndTalked) {
    ResMgrMachine* s1 = dynamic_cast<ResMgrMachine*>(Machine::find_machine("s1"));
    ResMgrMachine* s2 = dynamic_cast<ResMgrMachine*>(Machine::find_machine("s2"));
    ASSERT_NE(s1, nullptr);
    ASSERT_NE(s2, nullptr);
    s1->setFlag(ResMgrMachine::HAS_TALKED, true);
    s1->schedd_state = ResMgrMachine::SCHEDD_AVAIL;
    s1->set_startd_state(string("Idle"));
    // The scheduler daemon's counts as its record gave them (running ... total jobs), and the
    // execution daemon's starters in use, which count as its running tasks.
    for (int i = 0; i < ResMgrMachine::SCHEDD_FIGURES; i++) s1->schedd_figures[i] = 10 + i;
    s1->set_startd_running(3);
    s1->setFlag(ResMgrMachine::STARTD_AVAILABLE, true);
    s2->setFlag(ResMgrMachine::HAS_TALKED, false);
    {
        Answer a;
        ASSERT_TRUE(query<QueryMachines>(32, 0x01, a));
        ASSERT_EQ(a.machines.size(), 1u);
        EXPECT_EQ(a.machines[0]->name(), "s1");
        EXPECT_EQ(a.machines[0]->figures.state, 0);
        for (int i = 0; i < 10; i++) EXPECT_EQ(a.machines[0]->figures.counts[i], 10 + i) << i;
        EXPECT_EQ(a.machines[0]->figures.runningTasks, 3);
        EXPECT_EQ(a.machines[0]->get_startd_state(), "Idle");
        EXPECT_EQ(a.admin, 0);  // the machine query carries no user
    }
    // An execution daemon that is down runs no tasks, whatever it last reported.
    s1->setFlag(ResMgrMachine::STARTD_AVAILABLE, false);
    {
        Answer a;
        ASSERT_TRUE(query<QueryMachines>(32, 0x01, a));
        ASSERT_EQ(a.machines.size(), 1u);
        EXPECT_EQ(a.machines[0]->figures.runningTasks, 0);
    }
    // Which machines each flag word answers: named hosts that never talked or are unknown are
    // passed over; neither bit gives an empty set; 0x41 takes the all-machines branch but
    // judges each machine by the machine set's own rule (every member of its groups).
    struct Case {
        unsigned flags;
        std::vector<std::string> hosts;
        std::vector<std::string> want;
    } cases[] = {
        {0x40, {"s2", "nosuch"}, {}},
        {0x40, {"s2", "s1", "s1"}, {"s1"}},
        {0x02, {}, {}},
        {0x41, {}, {"rm", "s1", "s2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        Answer a;
        ASSERT_TRUE(query<QueryMachines>(32, c.flags, a, c.hosts));
        std::vector<std::string> names;
        for (QueryMachine* m : a.machines) names.push_back(m->name().str());
        EXPECT_EQ(names, c.want);
        EXPECT_EQ(a.admin, 0);
    }
}

TEST_F(ResMgrQuery, TheAllMachinesQueryListsTheMembersOfEveryMachineGroup) {
    // s2 in a group of its own; rm and s1 in the default group.
    {
        std::ofstream c(cluster->configFile(), std::ios::app);
        c << "\n[machine_group even]\nMACHINE_LIST = s2\n";
    }
    string err;
    ASSERT_EQ(BvConfig::readConfiguration(err), 0) << err.c_str();
    BvMachineGroup* even = BvMachineGroup::find_machine_group(string("even"));
    BvMachineGroup* def = BvMachineGroup::find_machine_group(string("default"));
    ASSERT_NE(even, nullptr);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(even->member_names(), std::vector<string>{string("s2")});
    EXPECT_EQ(def->member_names(), (std::vector<string>{string("rm"), string("s1")}));

    for (const char* n : {"s1", "s2"}) {
        ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(Machine::find_machine(n));
        ASSERT_NE(m, nullptr);
        m->setFlag(ResMgrMachine::HAS_TALKED, true);
    }
    {
        Answer a;
        ASSERT_TRUE(query<QueryMachines>(32, 0x01, a));
        std::vector<std::string> names;
        for (QueryMachine* m : a.machines) names.push_back(m->name().str());
        EXPECT_EQ(names, (std::vector<std::string>{"s1", "s2"}));
    }

    // A traversal locks each member as its locking type says while the functor runs, and
    // refuses other types.
    struct Seen {
        std::vector<std::string> states;
        void operator()(BvMachine* m) { states.push_back(m->machineLock()->state()); }
    };
    struct Case {
        int how;
        int result;
        const char* state;
    } cases[] = {{0, 1, "Unlocked"}, {1, 1, "Shared Lock"}, {2, 1, "Locked Exclusive"}, {3, 0, nullptr}, {-1, 0, nullptr}};
    for (const Case& c : cases) {
        Seen seen;
        EXPECT_EQ(def->traverseMemberMachines(seen, c.how), c.result) << c.how;
        if (c.state) {
            EXPECT_EQ(seen.states, (std::vector<std::string>{c.state, c.state})) << c.how;
        } else {
            EXPECT_TRUE(seen.states.empty()) << c.how;
        }
    }
    std::vector<BvMachine*> list;
    MachineListFunctor collect(&list);
    def->traverseMemberMachines(collect, BvMachineGroup::NO_LOCK);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->name(), "s1");  // each member goes to the head
    for (BvMachine* m : list) m->rel_ref("MachineListFunctor");
    even->rel_ref("test");
    def->rel_ref("test");
    cluster->write();
    ASSERT_EQ(BvConfig::readConfiguration(err), 0) << err.c_str();
}

namespace {

// The bytes of a job query's answer as the client reads them (record marks taken off).
bool rawQuery(unsigned flags, std::string& bytes, const std::vector<std::string>& owners = {}) {
    QueryParms* p = new QueryParms(0);
    p->flags = flags;
    p->user = "admin1";
    for (auto& o : owners) p->lists[0].insert(string(o));
    brev::wire::QueryRequest request;
    request.parms = brev::wire::Held(p);
    bytes.clear();
    return exchange<QueryJobs>(
        31, [&](BvStream& s) { return request.encode(s) != 0; },
        [&](BvStream& s) {
            char word[4];
            while (xdr_opaque(s.xdr(), word, 4)) bytes.append(word, 4);
            return true;
        },
        nullptr);
}

// What the answer of every job must hold: each mirrored job encoded now, in the order of its
// first step, then the closing integer element.
std::string freshAnswerPrefix() {
    std::string out;
    std::vector<Job*> jobs;
    for (Step* s : JobMirror::the().allSteps(&jobs)) s->rel_ref(nullptr);
    for (Job* j : jobs) {
        out += JobMirror::encodeRecord(j);
        j->rel_ref("JobMirror: query");
    }
    return out;
}

}  // namespace

// The listing of every job writes the records kept from each job's last change: after every
// kind of job event it is, byte for byte, the jobs encoded as they now are (and a selection
// of whole jobs writes the same bytes).
TEST_F(ResMgrQuery, TheListingOfEveryJobIsItsJobsAsTheLastEventLeftThem) {
    Job* a = makeJob(60, "alice", {Step::IDLE, Step::IDLE});
    Job* b = makeJob(61, "bob", {Step::IDLE});
    Job* a2 = makeJob(60, "alice", {Step::RUNNING, Step::IDLE});
    Job* started = makeJob(61, "bob", {Step::RUNNING});
    started->firstStep()->addNode(new Node())->addMachine(string("s2"));
    using Event = brev::wire::RmApiEvent;
    struct Case {
        const char* what;
        std::function<bool()> event;
    };
    const Case cases[] = {
        {"two jobs added", [&] { return addJob(peer(), a) && addJob(peer(), b); }},
        {"a state change", [&] { return changeState(peer(), "s1.60.1@s1", Step::RUNNING); }},
        {"a hold", [&] { return changeState(peer(), "s1.61.0", Step::IDLE, 0x10); }},
        {"a step update with machines",
         [&] {
             Event e = Event::of(Event::UPDATE_STEP);
             e.step = brev::wire::Held(started->firstStep());
             return sendEvent(peer(), e);
         }},
        {"a new job manager",
         [&] {
             Event e = Event::of(Event::JOB_ID_CHANGED);
             e.jobId = "s1.61@s1";
             e.newJobId = "s1.61";
             e.newJobMgr = "s2";
             return sendEvent(peer(), e);
         }},
        {"the whole job list of s1",
         [&] {
             Event e = Event::of(Event::ALL_JOBS);
             e.jobs.emplace_back(a2);
             return sendEvent(peer(), e);
         }},
        {"a job deleted",
         [&] { return changeState(peer(), "s1.60.0", Step::COMPLETED) && changeState(peer(), "s1.60.1", Step::COMPLETED) &&
                      deleteJob(peer(), "s1.60"); }},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.event()) << c.what;
        std::string all, chosen;
        ASSERT_TRUE(rawQuery(0x01, all)) << c.what;
        std::string expected = freshAnswerPrefix();
        // The records, then the closing integer element (its tag and value).
        ASSERT_EQ(all.size(), expected.size() + 8) << c.what;
        EXPECT_TRUE(all.compare(0, expected.size(), expected) == 0) << c.what;
        ASSERT_TRUE(rawQuery(0x08, chosen, {"alice", "bob"})) << c.what;
        EXPECT_EQ(chosen, all) << c.what;
    }
    ASSERT_TRUE(changeState(peer(), "s1.61.0", Step::COMPLETED));
    ASSERT_TRUE(deleteJob(peer(), "s1.61"));
    EXPECT_EQ(JobMirror::the().jobpath.count(), 0);
    for (Job* j : {a, b, a2, started}) j->rel_ref("test");
}

// A scheduler daemon's whole job list puts its jobs in place of the mirrored ones in batches:
// a listing made meanwhile has every job, each once, and after it every job is the new copy.
// Into an empty mirror (after a restart of the resource manager or of the scheduler daemon) a
// listing made meanwhile has no job or all of them, never the part put in place so far.
// (The lists are given to the mirror directly: one this long does not fit the socket pair's
// buffers of a request written before it is served.)
TEST_F(ResMgrQuery, AWholeJobListReplacesTheJobsWithoutAListingMissingOne) {
    const int n = 2500;
    for (bool intoEmpty : {false, true}) {
        SCOPED_TRACE(intoEmpty ? "into an empty mirror" : "in place of the mirrored jobs");
        std::vector<Job*> first, second;
        for (int i = 0; i < n; i++) {
            first.push_back(makeJob(3000 + i, "frank", {Step::IDLE}));
            second.push_back(makeJob(3000 + i, "frank", {Step::IDLE}));
            second.back()->firstStep()->flags = 0x10;
        }
        JobMirror& m = JobMirror::the();
        if (!intoEmpty) {
            ASSERT_EQ(m.replaceJobsOf(first), 0);
        }
        std::atomic<bool> done{false};
        std::thread events([&] {
            m.replaceJobsOf(second);
            done = true;
        });
        int listings = 0, partial = 0;
        do {
            Answer a;
            bool ok = query<QueryJobs>(31, 0x01, a);
            EXPECT_TRUE(ok);
            partial += !ok || (a.jobs.size() != (size_t)n && !(intoEmpty && a.jobs.empty()));
            listings++;
        } while (!done);
        events.join();
        EXPECT_EQ(partial, 0) << "of " << listings << " listings";
        Answer after;
        ASSERT_TRUE(query<QueryJobs>(31, 0x01, after));
        ASSERT_EQ(after.jobs.size(), (size_t)n);
        for (Job* j : after.jobs) EXPECT_EQ(j->firstStep()->flags & 0x10, 0x10) << j->id().c_str();
        EXPECT_EQ(m.steppath.count(), n);
        for (int i = 0; i < n; i++) ASSERT_EQ(m.deleteJob(string::format("s1.%d", 3000 + i)), 0);
        EXPECT_EQ(m.jobpath.count(), 0);
        EXPECT_EQ(m.steppath.count(), 0);
        for (Job* j : first) j->rel_ref("test");
        for (Job* j : second) j->rel_ref("test");
    }
}

// The job index orders the jobs by the bytes of their ids: every job of numbers of each width
// and sign, and of hosts one the prefix of the other, is found by its id, and an id between
// them is not.
TEST_F(ResMgrQuery, EveryJobIsFoundByItsIdInTheJobIndex) {
    std::vector<Job*> jobs;
    for (int number : {0, 9, 10, 100, 2147483647, -5, -2147483647 - 1}) jobs.push_back(makeJob(number, "gina", {Step::IDLE}));
    jobs.push_back(makeJob(7, "gina", {Step::IDLE}));
    jobs.back()->submitHost = "s10";
    JobMirror& m = JobMirror::the();
    ASSERT_EQ(m.replaceJobsOf(jobs), 0);
    for (Job* j : jobs) {
        Job* found = m.findJob(j->id());
        EXPECT_EQ(found, j) << j->id().c_str();
        if (found) found->rel_ref(nullptr);
    }
    for (const char* absent : {"s1.1", "s1.99", "s1.-4", "s10.70", "s1"}) EXPECT_EQ(m.findJob(string(absent)), nullptr) << absent;
    for (Job* j : jobs) {
        ASSERT_EQ(m.deleteJob(j->id()), 0) << j->id().c_str();
        j->rel_ref("test");
    }
    EXPECT_EQ(m.jobpath.count(), 0);
}

// A job's record is encoded again at each event of its steps, and a step's record holds the
// machines it runs on: the machines' reports replace their adapter lists meanwhile, under
// each machine's lock. The encode takes those locks (after the steps'), so it never reads a
// list being replaced; the listing and a selection of one step (encoded at the query) come
// whole all along, and at the end the listing is the job as it now is.
TEST_F(ResMgrQuery, JobEventsEncodeTheStepsMachinesWhileReportsReplaceTheirAdapters) {
    ResMgrMachine* s2 = dynamic_cast<ResMgrMachine*>(Machine::find_machine("s2"));
    ASSERT_NE(s2, nullptr);
    auto adapter = [](const char* name, const char* address) {
        BvAdapter* a = new BvAdapter();
        a->get_ref("test");
        a->setAdapterName(string(name));
        a->setInterfaceName(string(name));
        a->setInterfaceAddress(string(address));
        a->setInterfaceNetmask(string("255.255.255.0"));
        return a;
    };
    std::vector<BvAdapter*> one = {adapter("eth0", "10.1.0.1")};
    std::vector<BvAdapter*> three = {adapter("eth0", "10.1.0.1"), adapter("eth1", "10.1.0.2"),
                                     adapter("eth2", "10.1.0.3")};
    Job* job = makeJob(70, "carol", {Step::IDLE, Step::IDLE});
    ASSERT_TRUE(addJob(peer(), job));
    Job* started = makeJob(70, "carol", {Step::RUNNING, Step::IDLE});
    started->firstStep()->addMachine(s2);
    brev::wire::RmApiEvent update = brev::wire::RmApiEvent::of(brev::wire::RmApiEvent::UPDATE_STEP);
    update.step = brev::wire::Held(started->firstStep());
    ASSERT_TRUE(sendEvent(peer(), update));

    std::atomic<bool> stop{false};
    std::atomic<int> reports{0};
    // The execution daemon's adapter lists as the report applies them: every adapter not
    // current, the list taken over, the ones it did not bring back scrubbed.
    std::thread machineReports([&] {
        for (int i = 0; !stop; i++) {
            WriteLock g(s2->lock, "test: SendAllAdapters");
            for (BvAdapter* a : s2->adapters()) a->setCurrent(false);
            s2->receiveAdapters(i % 2 ? one : three);
            s2->scrubAdapterList();
            reports++;
            g.release();
            std::this_thread::yield();
        }
    });
    int broken = 0;
    for (int i = 0; i < 200; i++) {
        broken += !changeState(peer(), "s1.70.0", Step::RUNNING, i % 2 ? 0x10 : 0);
        Answer all, chosen;
        broken += !query<QueryJobs>(31, 0x01, all) || all.jobs.size() != 1;
        broken += !query<QueryJobs>(31, 0, chosen, {}, {"s1.70.0"}) || chosen.jobs.size() != 1 ||
                  chosen.jobs[0]->firstStep()->machineCount() != 1;
    }
    stop = true;
    machineReports.join();
    EXPECT_EQ(broken, 0);
    EXPECT_GT(reports.load(), 0);
    // Settled: the stored record is the job encoded now.
    ASSERT_TRUE(changeState(peer(), "s1.70.0", Step::RUNNING));
    std::string listed;
    ASSERT_TRUE(rawQuery(0x01, listed));
    std::string now = freshAnswerPrefix();
    ASSERT_EQ(listed.size(), now.size() + 8);
    EXPECT_EQ(listed.compare(0, now.size(), now), 0);

    ASSERT_TRUE(changeState(peer(), "s1.70.0", Step::COMPLETED));
    ASSERT_TRUE(deleteJob(peer(), "s1.70"));
    {
        WriteLock g(s2->lock, "test");
        s2->setAdapters({});
    }
    for (BvAdapter* a : one) a->rel_ref("test");
    for (BvAdapter* a : three) a->rel_ref("test");
    job->rel_ref("test");
    started->rel_ref("test");
    s2->rel_ref("find_machine");
}
