// The bodies of the resource manager's interface: each comes back equal from its own
// decoder, no body cut short is taken, and counts past their limits and objects of the
// wrong type are refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/CmdParms.h"
#include "model/Job.h"
#include "model/QueryMachine.h"
#include "model/Step.h"
#include "wire/QueryRecords.h"
#include "wire/ResMgrMessages.h"
#include "wire/tests/RoundTrip.h"

using namespace brev::wire;

namespace {

// Sample bodies are built by small factories, encoded into an in-memory record and decoded again,
// then compared through text summaries or fields. Refusal is tested by writing damaged records
// word by word or element by element and asking the decoder whether it takes them. Each test first
// registers the model types along with the machine and region allocators, so that the decoder can
// create the objects a record names. The factories are shared, so a field added to one should also
// be added to its text summary, or the round trip will not check it.
void registerTypes() {
    brev::registerModelTypes();
    ContextFactory::add_context_allocator(BV_TYPE_MACHINE, &QueryMachine::allocate);
    ContextFactory::add_context_allocator(BV_TYPE_REGION_RECORD, &RegionRecord::allocate);
}

// A job with one step per entry (the step numbers), held by the caller's Held.
Held job(int number, const char* owner, int steps) {
    Job* j = Job::createNew();
    j->number = number;
    j->submitHost = "s1";
    j->scheddHost = "s1";
    j->owner = owner;
    for (int i = 0; i < steps; i++) {
        Step* s = Step::createNew();
        j->addStep(s);
        // Steps are numbered from 0, so a job of 3 steps holds 0, 1 and 2.
        s->number(i);
    }
    return Held(j);
}

std::string jobText(Context* c) {
    Job* j = dynamic_cast<Job*>(c);
    // A wrong or null object yields a text instead of a crash, so the comparison fails with
    // something readable. The summary holds the id, owner and number of steps, not the steps'
    // contents.
    if (!j) return "not a job";
    return j->id().str() + " " + j->owner.str() + " " + std::to_string(j->stepCount());
}

Held machine(const char* name, int state, int total, int tasks) {
    QueryMachine* m = new QueryMachine();
    m->init(string(name));
    m->set_startd_state(string("Idle"));
    m->figures.state = state;
    // Index 9 is the entry that recordText prints; change both together or the total goes
    // unchecked.
    m->figures.counts[9] = total;
    m->figures.runningTasks = tasks;
    return Held(m);
}

Held region(const char* name, const char* mgr) {
    RegionRecord* r = new RegionRecord();
    r->name = name;
    r->activeRegMgr = mgr;
    return Held(r);
}

// The body's bytes as its encoder writes them, without the record's fragment marks.
template <class T>
std::vector<char> bytesOf(const T& body) {
    datum d{};
    BvStream s(&d, XDR_ENCODE);
    // Ending the record writes out what is still buffered, so memoryBytes must come after it.
    EXPECT_TRUE(body.encode(s) && s.endofrecord(TRUE));
    std::vector<char> record = s.memoryBytes(), out;
    // Record marking puts a 4-byte big-endian word before each fragment: the top bit marks the
    // last fragment, the other 31 bits give its length. A mark of 0x80000014 means a last fragment
    // of 20 bytes. The marks depend on buffering and are no part of the body, so they are cut out
    // here.
    for (size_t at = 0; at + 4 <= record.size();) {
        uint32_t mark = 0;
        std::memcpy(&mark, record.data() + at, 4);
        mark = ntohl(mark);
        size_t len = mark & 0x7fffffffu;
        out.insert(out.end(), record.begin() + at + 4, record.begin() + at + 4 + len);
        at += 4 + len;
        if (mark & 0x80000000u) break;
    }
    return out;
}

// Offers what `write` puts in one record to a decoder starting from `into` (a copy, so the
// target object of a request is shared); true when it accepted.
template <class T>
bool accepts(T into, const std::function<bool(BvStream&)>& write) {
    datum d{};
    BvStream enc(&d, XDR_ENCODE);
    if (!write(enc) || !enc.endofrecord(TRUE)) {
        ADD_FAILURE() << "the malformed body could not be written";
        // The callers mostly expect a refusal, so answering true on a failed write cannot pass for
        // one.
        return true;
    }
    BvStream dec(&d, XDR_DECODE);
    return into.decode(dec) != 0;
}

// The first `words` XDR words of a body.
std::function<bool(BvStream&)> prefix(const std::vector<char>& bytes, size_t words) {
    // The bytes are captured by reference, so the vector must outlive the returned function. The
    // word count is copied.
    return [&bytes, words](BvStream& s) {
        for (size_t i = 0; i < words; i++) {
            uint32_t w = 0;
            std::memcpy(&w, bytes.data() + 4 * i, 4);
            // The word is turned to host order because route writes it big-endian again; the bytes
            // therefore reach the record unchanged.
            unsigned v = ntohl(w);
            if (!s.route(v)) return false;
        }
        return true;
    };
}

// Every body cut short, at each word, is refused.
template <class T>
void everyPrefixIsRefused(const T& body, const T& into, const char* what) {
    std::vector<char> b = bytesOf(body);
    // XDR pads every item to 4 bytes, which is what makes cutting by whole words cover the body
    // without a remainder.
    ASSERT_EQ(b.size() % 4, 0u) << what;
    // A body of 20 bytes is tried with 0 to 4 words, the empty record included, and each must be
    // refused.
    for (size_t n = 0; n < b.size() / 4; n++)
        EXPECT_FALSE(accepts(into, prefix(b, n))) << what << ", " << n << " words";
    // The whole body must be taken through the same path; otherwise the refusals above could come
    // from the sample and not from the cut.
    EXPECT_TRUE(accepts(into, prefix(b, b.size() / 4))) << what << ", whole";
}

SchedulerRegistrationCmd registrations210() {
    SchedulerRegistrationCmd c;
    c.list.registrations = {{"", "rm", 9618, 0, 1}, {"ext1", "hostx", 7000, 1700000000, 0}};
    c.action = SchedulerRegistrationCmd::REPLACE;
    return c;
}

// Serves both directions: with filled parameters it is the request to send, with fresh ones it is
// the target to decode into. The Held takes the object passed in.
RegisterSchedulerRequest registration202(CmdParms* into) {
    RegisterSchedulerRequest r;
    r.parms = Held(into);
    r.registration = {"ext1", "hostx", 7000, 5, 1};
    return r;
}

CmdParms* registrationParms() {
    CmdParms* p = new CmdParms(0);
    p->user = "root";
    p->uid = 0;
    p->flags = 1;
    return p;
}

// Fills two of the lists as well as the step ids, so that entries landing in the wrong list would
// show.
QueryParms* queryParms() {
    QueryParms* p = new QueryParms(0);
    p->flags = 0x48;
    p->user = "alice";
    p->lists[0].insert(string("alice"));
    p->lists[1].insert(string("s1"));
    p->stepIds().insert(string("s1.5.0"));
    return p;
}

// One event of each object type the mirror reads, and one it does not.
std::vector<RmApiEvent> events() {
    std::vector<RmApiEvent> out;
    RmApiEvent add = RmApiEvent::of(RmApiEvent::ADD_JOB);
    add.addressee = "ext1";
    add.jobs.push_back(job(5, "alice", 2));
    out.push_back(add);
    RmApiEvent del = RmApiEvent::of(RmApiEvent::DELETE_JOB);
    del.jobId = "s1.5@s1";
    out.push_back(del);
    RmApiEvent change = RmApiEvent::of(RmApiEvent::STATE_CHANGE);
    change.change = {"s1.5.0@s1", 4, 1797847500, 256, 0x18};
    out.push_back(change);
    RmApiEvent all = RmApiEvent::of(RmApiEvent::ALL_JOBS);
    all.jobs = {job(6, "bob", 1), job(7, "carol", 3)};
    out.push_back(all);
    // A list with no jobs is a valid event too, and its count of 0 must survive the trip.
    RmApiEvent none = RmApiEvent::of(RmApiEvent::ALL_JOBS);
    out.push_back(none);
    RmApiEvent step = RmApiEvent::of(RmApiEvent::UPDATE_STEP);
    static Held stepsJob = job(8, "dave", 1);  // the step's job outlives the events
    step.step = Held(static_cast<Job*>(stepsJob.get())->firstStep());
    out.push_back(step);
    RmApiEvent moved = RmApiEvent::of(RmApiEvent::JOB_ID_CHANGED);
    moved.jobId = "s1.9@s1";
    moved.newJobId = "s2.1@s2";
    moved.newJobMgr = "s2";
    out.push_back(moved);
    RmApiEvent other = RmApiEvent::of(192);  // a machine event: nothing the mirror reads
    // The event type is set by hand here, so the trip also shows that an unread object type keeps
    // its number.
    other.eventType = 5;
    out.push_back(other);
    return out;
}

// Puts the fields of all event kinds into one list, whatever the kind. A value decoded into a
// field that does not belong to the event therefore shows as a difference, and the test output
// prints the two lists side by side.
std::vector<std::string> eventText(const RmApiEvent& e) {
    std::vector<std::string> t = {std::to_string(e.objectType), std::to_string(e.eventType), e.addressee.str(),
                                  e.jobId.str(), e.newJobId.str(), e.newJobMgr.str(), e.change.stepId.str(),
                                  std::to_string(e.change.state), std::to_string(e.change.completionTime),
                                  std::to_string(e.change.exitStatus), std::to_string(e.change.flags)};
    for (const Held& j : e.jobs) t.push_back(jobText(j.get()));
    // The cast gives null both for an event without a step and for an object of another type; both
    // become "no step".
    Step* s = dynamic_cast<Step*>(e.step.get());
    t.push_back(s ? s->id().str() : "no step");
    return t;
}

std::vector<QueryAnswer> answers() {
    QueryAnswer jobs(BV_TYPE_JOB);
    jobs.records = {job(5, "alice", 2), job(6, "bob", 1)};
    jobs.admin = 1;
    QueryAnswer machines(BV_TYPE_MACHINE);
    machines.records = {machine("s1", 0, 4, 2), machine("s2", 7, 0, 0)};
    QueryAnswer regions(BV_TYPE_REGION_RECORD);
    // The second region has an empty manager name, so an empty string is carried inside a record
    // as well.
    regions.records = {region("r1", "s2"), region("r2", "")};
    // An answer without records still carries its admin value, which has to come back though no
    // element precedes it.
    QueryAnswer nothing(BV_TYPE_JOB);
    nothing.admin = 1;
    return {jobs, machines, regions, nothing};
}

// Tries the machine and region types in turn and leaves the rest to jobText. The first sample
// region gives "r1:s2", the second "r2:".
std::string recordText(Context* c) {
    if (QueryMachine* m = dynamic_cast<QueryMachine*>(c))
        return m->name().str() + " " + m->get_startd_state().str() + " " + std::to_string(m->figures.state) + " " +
               std::to_string(m->figures.counts[9]) + " " + std::to_string(m->figures.runningTasks);
    if (RegionRecord* r = dynamic_cast<RegionRecord*>(c)) return r->name.str() + ":" + r->activeRegMgr.str();
    return jobText(c);
}

std::vector<std::string> answerText(const QueryAnswer& a) {
    std::vector<std::string> t = {std::to_string(a.recordType), std::to_string(a.admin)};
    for (const Held& r : a.records) t.push_back(recordText(r.get()));
    return t;
}

}  // namespace

TEST(ResMgrMessages, RegistrationBodiesComeBackEqual) {
    registerTypes();
    SchedulerRegistrationCmd in = registrations210(), out;
    ASSERT_TRUE(wiretest::roundTrip(in, out));
    EXPECT_TRUE(out == in);

    // The plain pointer is kept to look into the decoded parameters; back.parms holds the object,
    // which lives as long as back does.
    CmdParms* got = new CmdParms(0);
    RegisterSchedulerRequest req = registration202(registrationParms()), back;
    back.parms = Held(got);
    ASSERT_TRUE(wiretest::roundTrip(req, back));
    EXPECT_TRUE(back.registration == req.registration);
    EXPECT_EQ(got->user, "root");
    EXPECT_EQ(got->uid, 0);
    EXPECT_EQ(got->flags, 1u);

    RmReply reply, replyBack;
    reply.value = 3;
    ASSERT_TRUE(wiretest::roundTrip(reply, replyBack));
    EXPECT_EQ(replyBack.value, 3);
}

TEST(ResMgrMessages, EveryJobEventComesBackEqual) {
    registerTypes();
    for (const RmApiEvent& in : events()) {
        RmApiEvent out;
        ASSERT_TRUE(wiretest::roundTrip(in, out)) << in.objectType;
        EXPECT_EQ(eventText(out), eventText(in)) << in.objectType;
    }
    // The numbers are written out because a round trip alone cannot notice a changed event type:
    // sender and reader would agree on the wrong one.
    EXPECT_EQ(RmApiEvent::of(RmApiEvent::UPDATE_STEP).eventType, 12);
    EXPECT_EQ(RmApiEvent::of(RmApiEvent::ALL_JOBS).eventType, 10);
}

// The bytes of one element alone (tag and body), as one record of a memory stream carries
// them without its fragment marks.
static std::string elementBytes(Context* c) {
    brevtest::WireRecord r;
    // The stream routes an Element pointer by reference, so the object needs a variable of exactly
    // that type.
    Element* e = c;
    // The text returned on failure matches no real element, so the caller's comparison fails.
    if (!r.out().route(e) || !r.close()) return "not written";
    std::vector<char> all = r.out().memoryBytes();
    std::string out;
    for (size_t at = 0; at + 4 <= all.size();) {
        uint32_t mark;
        std::memcpy(&mark, all.data() + at, 4);
        // The top bit is only the last-fragment flag and must be masked off before the word is
        // used as a length. The loop runs to the end of the bytes, as the stream holds a single
        // record.
        size_t n = ntohl(mark) & 0x7fffffffu;
        out.append(all.data() + at + 4, n);
        at += 4 + n;
    }
    return out;
}

// A job list's reader keeps each job as the bytes it came in: every job's element exactly,
// where the jobs cross the record stream's buffers and a long text is read in pieces.
TEST(ResMgrMessages, AJobListKeepsEachJobAsTheBytesItWasReadFrom) {
    registerTypes();
    RmApiEvent in = RmApiEvent::of(RmApiEvent::ALL_JOBS);
    // The second job's owner has 9000 characters, which makes one text far longer than those
    // around it.
    in.jobs = {job(1, "alice", 1), job(2, std::string(9000, 'b').c_str(), 1), job(3, "carol", 3)};
    // Forty more jobs, numbered 10 to 49 and alternating between 1 and 2 steps, bring the list to
    // 43 and spread the job boundaries over the record.
    for (int i = 0; i < 40; i++) in.jobs.push_back(job(10 + i, "dave", 1 + i % 2));
    brevtest::WireRecord r;
    ASSERT_TRUE(in.encode(r.out()) && r.close());
    RmApiEvent out;
    std::vector<std::string> kept;
    // Keeping the bytes is asked for by this pointer, which must be set before decoding; the
    // vector has to outlive the decode.
    out.jobBytes = &kept;
    ASSERT_TRUE(out.decode(r.in()));
    ASSERT_EQ(out.jobs.size(), in.jobs.size());
    // Both sizes are asserted, not just expected, because the loop below indexes all three lists
    // by the same number.
    ASSERT_EQ(kept.size(), in.jobs.size());
    for (size_t i = 0; i < in.jobs.size(); i++) {
        EXPECT_EQ(jobText(out.jobs[i].get()), jobText(in.jobs[i].get())) << i;
        // The encoding of the job on its own is the yardstick: one byte too many or too few at
        // either end makes the strings differ. Comparing inside EXPECT_TRUE keeps thousands of raw
        // bytes out of the failure text, which gives the size instead.
        EXPECT_TRUE(kept[i] == elementBytes(in.jobs[i].get())) << "job " << i << ": " << kept[i].size() << " bytes kept";
    }
}

TEST(ResMgrMessages, QueriesAndTheirAnswersComeBackEqual) {
    registerTypes();
    QueryRequest in, out;
    in.parms = Held(queryParms());
    // As with the registration, the plain pointer reads what the decoder put into the object that
    // out holds.
    QueryParms* got = new QueryParms(0);
    out.parms = Held(got);
    ASSERT_TRUE(wiretest::roundTrip(in, out));
    EXPECT_EQ(got->flags, 0x48u);
    EXPECT_EQ(got->user, "alice");
    ASSERT_EQ(got->lists[1].size(), 1);
    EXPECT_EQ(got->lists[1][0], "s1");
    ASSERT_EQ(got->stepIds().size(), 1);
    EXPECT_EQ(got->stepIds()[0], "s1.5.0");

    for (const QueryAnswer& a : answers()) {
        // The reader is told beforehand which record type it expects, as that type decides which
        // elements it takes.
        QueryAnswer back(a.recordType);
        ASSERT_TRUE(wiretest::roundTrip(a, back)) << a.recordType;
        EXPECT_EQ(answerText(back), answerText(a));
    }
}

TEST(ResMgrMessages, NoBodyCutShortIsTaken) {
    registerTypes();
    everyPrefixIsRefused(registrations210(), SchedulerRegistrationCmd(), "210");
    // The target has parameters of its own, so nothing decoded can land in the object being sent.
    everyPrefixIsRefused(registration202(registrationParms()), registration202(new CmdParms(0)), "202");
    for (const RmApiEvent& e : events())
        everyPrefixIsRefused(e, RmApiEvent(), ("203 of object type " + std::to_string(e.objectType)).c_str());
    QueryRequest request, into;
    request.parms = Held(queryParms());
    // The decoder fills an existing parameter object, so one must be in place before the first
    // try.
    into.parms = Held(new QueryParms(0));
    everyPrefixIsRefused(request, into, "query");
    for (const QueryAnswer& a : answers())
        everyPrefixIsRefused(a, QueryAnswer(a.recordType), ("answer of type " + std::to_string(a.recordType)).c_str());
}

namespace {

// A 210 list of `n` registrations, written as the resource manager writes one, with the
// type and merge mode given.
std::function<bool(BvStream&)> list210(int n, int type = SchedulerRegistration::TYPE, int merge = 1) {
    // All values are captured by copy, since the function runs after list210 has returned.
    return [=](BvStream& s) {
        // The route calls take references they may write to, so even constants need variables.
        int locate = 0, owner = 0, m = merge, action = 1;
        if (!(s.route(locate) && s.route(owner) && s.route(m))) return false;
        for (int i = 0; i < n; i++) {
            // Each entry is a key element, the type number and the registration's body. No count
            // goes ahead of them: for n = 2 the record holds the three head numbers, two such
            // entries, the end string and the action.
            Element* key = Element::allocate_int(0);
            int t = type;
            SchedulerRegistration r{"ext", "h", i, 0, 1};
            bool ok = s.route(key) && s.route(t) && r.encode(s);
            // Released before the result is looked at, so a failed write does not leak the key.
            key->deallocate();
            if (!ok) return false;
        }
        // This string in the place of a key is what ends the list, so its text must match what the
        // reader looks for exactly.
        Element* end = Element::allocate_string(".end of context list.");
        bool ok = s.route(end) && s.route(action);
        end->deallocate();
        return ok;
    };
}

// An event's head (object type, event type, empty addressee) and then `rest`.
std::function<bool(BvStream&)> event203(int objectType, const std::function<bool(BvStream&)>& rest) {
    return [=](BvStream& s) {
        // The event type is derived from the object type, so the head is consistent and a refusal
        // comes from what follows it.
        int type = objectType, ev = RmApiEvent::eventTypeOf(objectType);
        string to;
        return s.route(type) && s.route(ev) && s.route(to) && rest(s);
    };
}

std::function<bool(BvStream&)> element(Held h) {
    // Capturing the Held by copy keeps the object alive until the body is written, even when the
    // caller's own is gone.
    return [h](BvStream& s) {
        Element* e = h.get();
        return s.route(e) != 0;
    };
}

std::function<bool(BvStream&)> then(std::function<bool(BvStream&)> a, std::function<bool(BvStream&)> b) {
    // The second part is written only if the first succeeded, so a failed write is reported and
    // not covered up.
    return [=](BvStream& s) { return a(s) && b(s); };
}

std::function<bool(BvStream&)> count(int n) {
    return [n](BvStream& s) {
        int v = n;
        return s.route(v) != 0;
    };
}

}  // namespace

TEST(ResMgrMessages, CountsPastTheirLimitsAndObjectsOfTheWrongTypeAreRefused) {
    registerTypes();
    Held aJob = job(5, "alice", 1);
    // The step is borrowed from aJob, which therefore has to stay alive for the whole test.
    Held aStep(static_cast<Job*>(aJob.get())->firstStep());
    Held aMachine = machine("s1", 0, 0, 0);
    Held cmd(registrationParms());
    Held query(queryParms());
    // Builds the closing part of an answer, so that the wrong record before it is the only thing
    // amiss in the body.
    auto end = [](int admin) { return [admin](BvStream& s) { return QueryAnswer::encodeEnd(s, admin) != 0; }; };
    auto null = [](BvStream& s) {
        // The tag of a null element stands alone, with no body after it.
        int tag = BV_NULL_ELEMENT;
        return s.route(tag) != 0;
    };
    auto reg = [](BvStream& s) { return SchedulerRegistration{"ext1", "h", 1, 0, 1}.encode(s) != 0; };

    SchedulerRegistrationCmd list;
    RmApiEvent event;
    RegisterSchedulerRequest request = registration202(new CmdParms(0));
    QueryRequest queryRequest;
    queryRequest.parms = Held(new QueryParms(0));
    QueryAnswer jobs(BV_TYPE_JOB), machines(BV_TYPE_MACHINE);

    auto aString = [](BvStream& s) {
        Element* e = Element::allocate_string("s1.5");
        bool ok = s.route(e) != 0;
        e->deallocate();
        return ok;
    };
    auto allJobs = [](std::function<bool(BvStream&)> rest) { return event203(RmApiEvent::ALL_JOBS, rest); };
    // The decoders run while this table is being filled, each on its own copy of the target body.
    // The first two rows pin the limit from both sides: exactly kMaxRegistrations entries are
    // taken, one more is refused. The first row also shows that list210 writes a valid list, so
    // the refusals in the rows after it come from the changed count, type or merge mode.
    struct Case {
        const char* what;
        bool accepted;
        bool expected;
    } cases[] = {
        {"210 with the most registrations a list holds", accepts(list, list210(kMaxRegistrations)), true},
        {"210 with one registration more", accepts(list, list210(kMaxRegistrations + 1)), false},
        {"210 with an element of type 187", accepts(list, list210(1, 187)), false},
        {"210 with merge mode 3", accepts(list, list210(1, SchedulerRegistration::TYPE, 3)), false},
        {"203 all jobs, a count past the limit", accepts(event, allJobs(count(kMaxEventJobs + 1))), false},
        {"203 all jobs, a count below 0", accepts(event, allJobs(count(-1))), false},
        {"203 all jobs, a machine among them", accepts(event, allJobs(then(count(1), element(aMachine)))), false},
        {"203 add job carrying a step", accepts(event, event203(RmApiEvent::ADD_JOB, element(aStep))), false},
        {"203 add job carrying nothing", accepts(event, event203(RmApiEvent::ADD_JOB, null)), false},
        {"203 update step carrying a job", accepts(event, event203(RmApiEvent::UPDATE_STEP, element(aJob))), false},
        {"202 with query parameters", accepts(request, then(element(query), reg)), false},
        {"202 with no parameters", accepts(request, then(null, reg)), false},
        {"query with registration parameters", accepts(queryRequest, element(cmd)), false},
        {"job answer holding a machine", accepts(jobs, then(element(aMachine), end(0))), false},
        {"machine answer holding a job", accepts(machines, then(element(aJob), end(0))), false},
        {"job answer holding a null element", accepts(jobs, then(null, end(0))), false},
        {"job answer holding a string", accepts(jobs, then(aString, end(0))), false},
    };
    // Expecting, not asserting, lets each wrong row be reported by its name in a single run.
    for (const Case& c : cases) EXPECT_EQ(c.accepted, c.expected) << c.what;
}
