// The step message bodies: each type writes the bytes of its body's layout (the fields in the
// order the two ends have always exchanged them), reads them back to the same body, and refuses
// a short body, a count past its limit and an element of the wrong type without a crash.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "model/HierarchicalData.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Status.h"
#include "model/Step.h"
#include "tests/support/MinimalJob.h"
#include "wire/BvStream.h"
#include "wire/StepMessages.h"

namespace {

using namespace brev::wire;
using Writer = std::function<bool(BvStream&)>;

// The bytes of one record that `write` fills under the route word `word`; empty on failure.
std::vector<char> record(const Writer& write, unsigned word = 0) {
    datum d{nullptr, 0};
    BvStream s(&d, XDR_ENCODE);
    // The route word is set before anything is written, and readFrom does the same before reading,
    // so both directions of a case run under one word.
    s.setRouteWord(word);
    // Failure is reported as an empty vector, which is why the tests check for emptiness before
    // they compare or decode.
    if (!write(s) || !s.endofrecord(TRUE)) return {};
    return s.memoryBytes();
}

// Runs `read` on a decoding stream over `bytes` (under the route word `word`).
bool readFrom(std::vector<char> bytes, const Writer& read, unsigned word = 0) {
    // The vector was passed by value, so the stream works on a private copy that lives until read
    // returns, and the caller's bytes can be used again.
    datum d{bytes.data(), static_cast<int>(bytes.size())};
    BvStream s(&d, XDR_DECODE);
    s.setRouteWord(word);
    return read(s);
}

BvMachine* machine(const char* name) {
    auto* m = new BvMachine(string(name));
    // adopt may return a machine that is already known under this name. In that case the new
    // object is surplus and is deleted here; otherwise it is the one returned and must not be
    // deleted.
    Machine* known = Machine::adopt(m);
    if (known != m) delete m;
    return static_cast<BvMachine*>(known);
}

// One job of one step on one machine, whose status carries a message and usage.
struct StepFixture {
    // job has to be declared before step: members are initialised in order of declaration, and
    // step is looked up in job.
    Job* job = brevtest::minimalJob({.submitHost = "", .number = 7, .owner = "alice", .machine = nullptr});
    Step* step = brevtest::firstStep(job);
    Status* status = nullptr;
    StepFixture() {
        job->scheddHost = "schedd1";
        step->dispatchTime = 1700000000;
        // addMachine hands back the status, and the fixture keeps the pointer so that cases can
        // send the status on its own.
        status = step->addMachine(machine("node1"), new Status(Status::STATE_RUNNING));
        status->setMessage(string("running"), Status::MSG_INFO);
        // The 12 seconds are a marker that the AcctUpdate case looks for after decoding.
        status->jobUsage.usage.ru_utime_sec = 12;
    }
    // Only the job's reference is released; step and status are reached through the job and must
    // not be used after this.
    ~StepFixture() { job->rel_ref("test"); }
};

// A fresh object of each kind a body carries, to decode into.
struct Targets {
    Job* job = new Job();
    Step* step = new Step();
    Status status;
    // A reference is taken on the job and on the step, each given back in the destructor. The
    // status is a plain member and needs none.
    Targets() {
        job->get_ref("test");
        step->get_ref("test");
    }
    ~Targets() {
        step->rel_ref("test");
        job->rel_ref("test");
    }
};

const unsigned kToStartd = routeWord(BV_SCHEDD, BV_STARTD, Trans::JobStart);

}  // namespace

// For every body: the type writes the same bytes as the layout written field by field, and
// what it reads back from them writes the same bytes again.
TEST(StepMessages, EachBodyKeepsItsLayoutAndReadsBackEqual) {
    StepFixture f;
    auto* cmd = new HierJobCmd();
    // The test keeps its own reference because the command is sent by several writers; it is
    // released at the end of the test.
    cmd->get_ref("test");
    cmd->stepId = "schedd1.7.0";
    cmd->command = 53;
    cmd->dispatchTime = 1700000000;
    string id("schedd1.7.0");

    // The starter's status buffer as the starter has always built it.
    std::vector<char> stepBuffer = record([&](BvStream& s) {
        Element* e = f.step;
        // This inner record is built once and used in two ways: as the opaque bytes of the
        // hand-written report and as the expected result of packStep.
        return s.route(e) != 0;
    }, routeWord(BV_STARTER, BV_STARTD, Trans::JobStatus));
    ASSERT_FALSE(stepBuffer.empty());

    // byHand is the yardstick, byType must give the same bytes, and again decodes those bytes and
    // encodes what it got. A change in layout therefore shows even if encoder and decoder change
    // together.
    struct Case {
        const char* body;
        unsigned word;      // the route word of the transaction's stream
        Writer byHand;      // the fields one by one
        Writer byType;      // the type's encoder
        // Decodes into a fresh type (and fresh objects) and encodes that again.
        std::function<bool(BvStream& in, BvStream& out, Targets& t)> again;
    } cases[] = {
        {"one-int answer", 0, [](BvStream& s) { int v = 99; return s.route(v) != 0; },
         [](BvStream& s) { return StepAnswer{99}.encode(s) != 0; },
         [](BvStream& in, BvStream& out, Targets&) {
             StepAnswer a;
             return a.decode(in) && a.value == 99 && a.encode(out);
         }},
        {"JobStart from the central manager", routeWord(BV_NEGOTIATOR, BV_SCHEDD, Trans::JobStart),
         [&](BvStream& s) {
             // The step identifier goes ahead of the step, which lets the receiver read it
             // separately.
             Element* e = f.step;
             return s.route(id) && s.route(e);
         },
         [&](BvStream& s) {
             JobStartRequest r;
             r.stepId = id;
             r.step = f.step;
             return r.encode(s) != 0;
         },
         [&](BvStream& in, BvStream& out, Targets& t) {
             JobStartRequest r;
             // The step is decoded into an object supplied beforehand, so r.step must be set
             // before decodeStep runs.
             r.step = t.step;
             // The order of the && chain matters: the id is read and checked first, then the step
             // from the rest of the same stream, and only then is the request encoded.
             return r.decodeId(in) && r.stepId == id && r.decodeStep(in) && r.encode(out);
         }},
        {"JobStart to an execution daemon", kToStartd,
         [&](BvStream& s) {
             Element* e = f.job;
             return s.route(e) != 0;
         },
         [&](BvStream& s) {
             DirectJobStart r;
             r.job = f.job;
             return r.encode(s) != 0;
         },
         [](BvStream& in, BvStream& out, Targets& t) {
             DirectJobStart r;
             // The caller supplies the job to decode into, as with the step above.
             r.job = t.job;
             return r.decode(in) && r.encode(out);
         }},
        {"hierarchical message", routeWord(BV_SCHEDD, BV_STARTD, Trans::HierarchicalMessage),
         [&](BvStream& s) {
             // n is the count of names that follow, so it has to match the two names a and b; the
             // payload comes last.
             int from = BV_SCHEDD, to = BV_STARTD, flag = 1, level = 1, fanout = 2, n = 2;
             string orig("schedd1"), sender("node1"), a("node2"), b("node3");
             Element* e = cmd;
             return s.route(from) && s.route(to) && s.route(flag) && s.route(orig) && s.route(sender) &&
                    s.route(level) && s.route(fanout) && s.route(n) && s.route(a) && s.route(b) && s.route(e);
         },
         [&](BvStream& s) {
             HierarchicalMessage m;
             m.from = BV_SCHEDD;
             m.to = BV_STARTD;
             m.flag = 1;
             m.originator = "schedd1";
             m.senderNode = "node1";
             m.level = 1;
             m.fanout = 2;
             // The type has no separate count to set: these two names must produce the same count
             // of 2 that the hand-written body sends.
             m.destinations = {string("node2"), string("node3")};
             m.data = cmd;
             return m.encode(s) != 0;
         },
         [](BvStream& in, BvStream& out, Targets&) {
             HierarchicalMessage m;
             // The message is encoded again before its data is disposed of, since the encoding
             // still needs it.
             bool ok = m.decode(in) && m.destinations.size() == 2 && m.encode(out);
             // Here decode produces the payload itself instead of filling a supplied object, so
             // the receiver has to dispose of it.
             disposeElement(m.data);
             return ok;
         }},
        {"JobStatus from an execution daemon", routeWord(BV_STARTD, BV_SCHEDD, Trans::JobStatus),
         [&](BvStream& s) {
             int dt = 1700000000;
             Element* e = f.status;
             return s.route(id) && s.route(dt) && s.route(e);
         },
         [&](BvStream& s) {
             StatusReport r;
             r.stepId = id;
             r.dispatchTime = 1700000000;
             r.status = f.status;
             return r.encode(s) != 0;
         },
         [](BvStream& in, BvStream& out, Targets& t) {
             StatusReport r;
             r.status = &t.status;
             // The three fields are the step identifier, the dispatch time and the status, so 3
             // means that the body was read to its end.
             return r.decode(in) && r.fieldsRouted == 3 && t.status.state() == Status::STATE_RUNNING &&
                    r.encode(out);
         }},
        {"number of networks", 0, [](BvStream& s) { int n = 2; return s.route(n) != 0; },
         [](BvStream& s) {
             NetworkCount c;
             c.networks = 2;
             return c.encode(s) != 0;
         },
         [](BvStream& in, BvStream& out, Targets&) {
             NetworkCount c;
             return c.decode(in) && c.networks == 2 && c.encode(out);
         }},
        {"JobStatus from the starter", routeWord(BV_STARTER, BV_STARTD, Trans::JobStatus),
         [&](BvStream& s) {
             // The packed step travels as a block of bytes with a length, not as an element, so
             // the outer stream does not look inside it.
             datum d{stepBuffer.data(), static_cast<int>(stepBuffer.size())};
             return s.route(id) && s.route(d);
         },
         [&](BvStream& s) {
             StarterStatusReport r;
             r.stepId = id;
             // packStep fills the buffer that encode sends, so it has to come first.
             return r.packStep(f.step) && r.buffer == stepBuffer && r.encode(s);
         },
         [&](BvStream& in, BvStream& out, Targets& t) {
             StarterStatusReport r;
             // decode only delivers the raw buffer; the step is not filled until unpackStep
             // decodes that buffer as a record of its own.
             if (!r.decode(in) || r.buffer != stepBuffer || !r.unpackStep(t.step)) return false;
             Status* got = t.step->findStatus(string("node1"));
             // A second report is packed from the decoded step. Encoding r again would only copy
             // the received buffer and prove nothing about the step.
             StarterStatusReport again;
             again.stepId = r.stepId;
             return got && got->state() == Status::STATE_RUNNING && again.packStep(t.step) &&
                    again.buffer == stepBuffer && again.encode(out);
         }},
        {"AcctUpdate", routeWord(BV_STARTD, BV_SCHEDD, Trans::AcctUpdate),
         [&](BvStream& s) {
             Element* e = f.status;
             return s.route(id) && s.route(e);
         },
         [&](BvStream& s) {
             AcctUpdate r;
             r.stepId = id;
             r.status = f.status;
             return r.encode(s) != 0;
         },
         [](BvStream& in, BvStream& out, Targets& t) {
             AcctUpdate r;
             r.status = &t.status;
             // The usage is checked by value as well as by bytes, so that the 12 seconds are known
             // to have reached the target status.
             return r.decode(in) && t.status.jobUsage.usage.ru_utime_sec == 12 && r.encode(out);
         }},
        {"SendJobStep and SendExecutable requests", 0, [&](BvStream& s) { return s.route(id) != 0; },
         [&](BvStream& s) {
             SendJobStepRequest r;
             r.stepId = id;
             return r.encode(s) != 0;
         },
         [&](BvStream& in, BvStream& out, Targets&) {
             // The bytes were written as a SendJobStepRequest and are read as a
             // SendExecutableRequest: both consist of the step identifier alone.
             SendExecutableRequest r;
             return r.decode(in) && r.stepId == id && r.encode(out);
         }},
        {"the job of SendJobStep from the scheduler daemon", 0,
         [&](BvStream& s) {
             // The writer sets the route word itself because the case passes 0. The type is told
             // only its sender and must arrive at the same bytes.
             s.setRouteWord(routeWord(BV_SCHEDD, BV_STARTER, Trans::SendJobStep));
             Element* e = f.job;
             return s.route(e) != 0;
         },
         [&](BvStream& s) {
             SendJobStepJob r;
             r.sender = BV_SCHEDD;
             r.job = f.job;
             return r.encode(s) != 0;
         },
         [](BvStream& in, BvStream& out, Targets& t) {
             SendJobStepJob r;
             r.sender = BV_SCHEDD;
             r.job = t.job;
             // firstStep shows that the steps came along with the job, not just the job's own
             // fields.
             return r.decode(in) && t.job->firstStep() && r.encode(out);
         }},
        {"the job of SendJobStep from the execution daemon", 0,
         [&](BvStream& s) {
             // The same job is sent here with the execution daemon as sender, so r.sender must
             // lead to the layout that belongs to this word.
             s.setRouteWord(routeWord(BV_STARTD, BV_STARTER, Trans::SendJobStep));
             Element* e = f.job;
             return s.route(e) != 0;
         },
         [&](BvStream& s) {
             SendJobStepJob r;
             r.sender = BV_STARTD;
             r.job = f.job;
             return r.encode(s) != 0;
         },
         [](BvStream& in, BvStream& out, Targets& t) {
             SendJobStepJob r;
             r.sender = BV_STARTD;
             r.job = t.job;
             return r.decode(in) && r.encode(out);
         }},
        {"a starter's job after a restart", 0,
         [&](BvStream& s) {
             s.setRouteWord(routeWord(BV_STARTER, BV_STARTD, Trans::SendJobStep));
             Element* e = f.job;
             int pid = 4321;
             // The process id follows the job, so a reader has the complete job before it finds
             // out whether an id was sent.
             return s.route(e) && s.route(pid);
         },
         [&](BvStream& s) {
             SendJobReply r;
             r.job = f.job;
             r.starterPid = 4321;
             return r.encode(s) != 0;
         },
         [](BvStream& in, BvStream& out, Targets& t) {
             SendJobReply r;
             r.job = t.job;
             return r.decode(in) && r.starterPid == 4321 && r.encode(out);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        std::vector<char> hand = record(c.byHand, c.word);
        std::vector<char> typed = record(c.byType, c.word);
        // Two failed writers would both give empty vectors and compare as equal, so the
        // hand-written bytes are checked first.
        ASSERT_FALSE(hand.empty());
        EXPECT_EQ(typed, hand);
        // Each case gets new targets; otherwise data left by an earlier case could hide a field
        // that was not decoded.
        Targets t;
        std::vector<char> again;
        // The encoding runs inside the reading callback, while the decoding stream is still open,
        // because again takes both streams at once. Its bytes are kept outside for the comparison
        // below.
        EXPECT_TRUE(readFrom(hand, [&](BvStream& in) {
            again = record([&](BvStream& out) { return c.again(in, out, t); }, c.word);
            return !again.empty();
        }, c.word));
        EXPECT_EQ(again, hand);
    }
    cmd->rel_ref("test");
}

// A starter that cannot give its process id has it read as -1; the job still counts.
TEST(StepMessages, StarterJobWithoutItsProcessIdReadsMinusOne) {
    StepFixture f;
    // The body stops after the job, as if the starter had left the process id out.
    std::vector<char> bytes = record([&](BvStream& s) {
        s.setRouteWord(routeWord(BV_STARTER, BV_STARTD, Trans::SendJobStep));
        Element* e = f.job;
        return s.route(e) != 0;
    });
    Targets t;
    SendJobReply r;
    r.job = t.job;
    // 99 is preset so that the -1 checked below can only have been put there by decode.
    r.starterPid = 99;
    EXPECT_TRUE(readFrom(bytes, [&](BvStream& in) { return r.decode(in) != 0; }));
    EXPECT_EQ(r.starterPid, -1);
    ASSERT_NE(t.job->firstStep(), nullptr);
    EXPECT_EQ(t.job->firstStep()->id(), f.step->id());
}

// Short bodies, counts past their limit and elements of the wrong type are refused; where a
// receiver names the field that failed, the type says how far it got.
TEST(StepMessages, MalformedBodiesAreRefused) {
    StepFixture f;
    string id("schedd1.7.0");
    auto withStatus = [&](BvStream& s) {
        Element* e = f.status;
        return s.route(e) != 0;
    };
    auto withStep = [&](BvStream& s) {
        Element* e = f.step;
        return s.route(e) != 0;
    };
    auto withJob = [&](BvStream& s) {
        Element* e = f.job;
        return s.route(e) != 0;
    };
    // Writing a null element succeeds and leaves bytes in the record, so the refusal has to come
    // from the reader.
    auto nullElement = [](BvStream& s) {
        Element* e = nullptr;
        return s.route(e) != 0;
    };
    // The start of a hierarchical message, up to its count of names.
    auto hierHead = [](int level, int count) {
        // The parameters are captured by value because the returned writer runs long after
        // hierHead has returned.
        return [=](BvStream& s) {
            // Each call routes local copies, since what a lambda captures by value is const inside
            // it and route needs variables it can change.
            int from = BV_SCHEDD, to = BV_STARTD, flag = 1, lv = level, fanout = 2, n = count;
            string orig("schedd1"), sender("schedd1");
            return s.route(from) && s.route(to) && s.route(flag) && s.route(orig) && s.route(sender) &&
                   s.route(lv) && s.route(fanout) && s.route(n);
        };
    };
    auto names = [](int n) {
        return [n](BvStream& s) {
            for (int i = 0; i < n; i++) {
                // The names are node0, node1 and so on, all different.
                string m("node" + string(i));
                if (!s.route(m)) return false;
            }
            return true;
        };
    };
    // A single name, for the cases whose count is 1.
    auto name = names(1);
    auto* cmd = new HierJobCmd();
    cmd->get_ref("test");
    auto payload = [&](BvStream& s) {
        Element* e = cmd;
        return s.route(e) != 0;
    };
    // The payload is disposed of whether decode succeeded or not, so a message refused late does
    // not leak what it had already read.
    auto hier = [](BvStream& s) {
        HierarchicalMessage m;
        int ok = m.decode(s);
        disposeElement(m.data);
        return ok != 0;
    };
    // routed is taken and captured by reference, so the returned reader writes to the variable of
    // the test itself, which the loop checks later.
    auto statusReport = [](int& routed) {
        return [&routed](BvStream& s) {
            Status st;
            StatusReport r;
            r.status = &st;
            int ok = r.decode(s);
            routed = r.fieldsRouted;
            return ok != 0;
        };
    };

    // One variable serves the whole table. It has to be declared before the cases because their
    // readers hold a reference to it.
    int routed = -1;
    // body lists writers that run one after another into a single record, so a case is cut short
    // by leaving writers out or spoiled by swapping one.
    struct Case {
        const char* what;
        std::vector<Writer> body;
        Writer decode;
        int fieldsRouted;  // -1 when the type does not say
    } cases[] = {
        {"an empty status report", {}, statusReport(routed), 0},
        {"a status report that ends after its step id", {[&](BvStream& s) { return s.route(id) != 0; }},
         statusReport(routed), 1},
        {"a status report without its status",
         {[&](BvStream& s) { return s.route(id) != 0; }, [](BvStream& s) { int dt = 5; return s.route(dt) != 0; }},
         statusReport(routed), 2},
        {"a status report carrying a step",
         {[&](BvStream& s) { return s.route(id) != 0; }, [](BvStream& s) { int dt = 5; return s.route(dt) != 0; },
          withStep},
         statusReport(routed), 2},
        {"a status report carrying a null element",
         {[&](BvStream& s) { return s.route(id) != 0; }, [](BvStream& s) { int dt = 5; return s.route(dt) != 0; },
          nullElement},
         statusReport(routed), 2},
        {"an accounting update carrying a step", {[&](BvStream& s) { return s.route(id) != 0; }, withStep},
         [](BvStream& s) {
             Status st;
             AcctUpdate r;
             r.status = &st;
             return r.decode(s) != 0;
         },
         -1},
        {"a start order carrying a status", {[&](BvStream& s) { return s.route(id) != 0; }, withStatus},
         [](BvStream& s) {
             Step* st = new Step();
             JobStartRequest r;
             r.step = st;
             // The result is saved first because the step can be disposed of only after decode has
             // finished with it.
             int ok = r.decode(s);
             disposeElement(st);
             return ok != 0;
         },
         -1},
        {"a start order without its step", {[&](BvStream& s) { return s.route(id) != 0; }},
         [](BvStream& s) {
             Step* st = new Step();
             JobStartRequest r;
             r.step = st;
             int ok = r.decode(s);
             disposeElement(st);
             return ok != 0;
         },
         -1},
        {"a direct start order carrying a step instead of a job", {withStep},
         [](BvStream& s) {
             Job* j = new Job();
             DirectJobStart r;
             r.job = j;
             int ok = r.decode(s);
             disposeElement(j);
             return ok != 0;
         },
         -1},
        {"a hierarchical message naming more machines than allowed",
         {hierHead(0, HierarchicalMessage::maxDestinations + 1), names(HierarchicalMessage::maxDestinations + 1),
          payload},
         hier, -1},
        {"a hierarchical message with a negative count", {hierHead(0, -1), payload}, hier, -1},
        {"a hierarchical message at a negative level", {hierHead(-1, 1), name, payload}, hier, -1},
        {"a hierarchical message that ends inside its names", {hierHead(0, 3), name}, hier, -1},
        {"a hierarchical message whose payload is a status", {hierHead(0, 1), name, withStatus}, hier, -1},
        {"a hierarchical message without a payload", {hierHead(0, 1), name, nullElement}, hier, -1},
        {"a starter's report whose buffer is longer than a stream takes",
         {[&](BvStream& s) { return s.route(id) != 0; },
          [](BvStream& s) {
              // One byte more than a stream takes. The length and the bytes go out through plain
              // XDR calls, so the stream's own route has no part in writing the oversized item.
              std::vector<char> big(NetStream::maxItemBytes + 1, 'x');
              u_int n = static_cast<u_int>(big.size());
              return xdr_u_int(s.xdr(), &n) && xdr_opaque(s.xdr(), big.data(), n);
          }},
         [](BvStream& s) {
             StarterStatusReport r;
             return r.decode(s) != 0;
         },
         -1},
        {"a starter's report without its buffer", {[&](BvStream& s) { return s.route(id) != 0; }},
         [&](BvStream& s) {
             // This reader captures routed directly: the step identifier was read and the buffer
             // was not, so 1 is expected.
             StarterStatusReport r;
             int ok = r.decode(s);
             routed = r.fieldsRouted;
             return ok != 0;
         },
         1},
        {"a requested job that is a status", {withStatus},
         [](BvStream& s) {
             Job* j = new Job();
             SendJobStepJob r;
             r.sender = BV_SCHEDD;
             r.job = j;
             int ok = r.decode(s);
             disposeElement(j);
             return ok != 0;
         },
         -1},
        {"a starter's answer to a restarted daemon without its job", {},
         [](BvStream& s) {
             // An empty body is refused because the job is required; only the process id after it
             // may be missing.
             Job* j = new Job();
             SendJobReply r;
             r.job = j;
             int ok = r.decode(s);
             disposeElement(j);
             return ok != 0;
         },
         -1},
        {"an empty step request", {}, [](BvStream& s) { return SendJobStepRequest().decode(s) != 0; }, -1},
        {"an empty answer", {}, [](BvStream& s) { return StepAnswer().decode(s) != 0; }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset for each case, so that a number left by the previous one cannot satisfy the check
        // below.
        routed = -1;
        std::vector<char> bytes = record([&](BvStream& s) {
            // With an empty list nothing is routed, yet the record still succeeds and holds bytes
            // from its end mark, so empty bodies pass the check below too.
            for (const Writer& w : c.body)
                if (!w(s)) return false;
            return true;
        });
        // Without this check a writer that failed would also make the reader fail, and the case
        // would seem to pass.
        ASSERT_FALSE(bytes.empty());
        EXPECT_FALSE(readFrom(bytes, c.decode));
        // Types that do not report their progress carry -1 and are checked for refusal only.
        if (c.fieldsRouted >= 0) {
            EXPECT_EQ(routed, c.fieldsRouted);
        }
    }
    // The longest destination list is taken.
    std::vector<char> longest = record([&](BvStream& s) {
        // Exactly maxDestinations names must pass, while the case above with one more is refused;
        // together they fix the limit on both sides.
        return hierHead(0, HierarchicalMessage::maxDestinations)(s) &&
               names(HierarchicalMessage::maxDestinations)(s) && payload(s);
    });
    EXPECT_TRUE(readFrom(longest, hier));
    // The payload writer still used the command for the longest list, so the reference is given up
    // only now.
    cmd->rel_ref("test");

    // The starter's buffer itself: a job where its step belongs, or cut short.
    StarterStatusReport r;
    ASSERT_TRUE(r.packStep(f.step));
    std::vector<char> full = r.buffer;
    // The record is well formed and has the route word of a status buffer, so the wrong element
    // type is the only reason to refuse it.
    r.buffer = record(withJob, routeWord(BV_STARTER, BV_STARTD, Trans::JobStatus));
    Targets t;
    EXPECT_FALSE(r.unpackStep(t.step));
    // Half of a valid buffer begins correctly and breaks off inside the step.
    r.buffer.assign(full.begin(), full.begin() + full.size() / 2);
    EXPECT_FALSE(r.unpackStep(t.step));
    r.buffer = full;
    // The same step takes the full buffer after two failed attempts, so a refusal leaves it
    // usable.
    EXPECT_TRUE(r.unpackStep(t.step));
}
