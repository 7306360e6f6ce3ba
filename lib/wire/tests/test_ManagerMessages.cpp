// The bodies of the managers' reports and notices and of a job's submission: each encodes to
// the bytes the programs exchange and decodes to what was encoded; malformed bodies are
// refused without a crash.
#include <gtest/gtest.h>

#include <cstring>

#include "wire/Context.h"
#include "wire/Element.h"
#include "wire/tests/WireBytes.h"
#include "wire/ManagerMessages.h"
#include "wire/tests/ExpectBody.h"
#include "wire/tests/RoundTrip.h"

namespace bw = brev::wire;

namespace {
using wiretest::expectBody;

::wire::Xdr& hyper(::wire::Xdr& x, long long v) {
    // XDR sends a 64-bit integer as two 32-bit words, the upper first: 1LL << 34 becomes 4, 0 and
    // 1LL << 40 becomes 256, 0. The cast to unsigned keeps the shift from copying the sign bit
    // downwards.
    return x.i32((int32_t)((unsigned long long)v >> 32)).i32((int32_t)(v & 0xffffffff));
}

::wire::Xdr& real(::wire::Xdr& x, double v) {
    // The bit pattern is copied, not the value converted: 0.75 has the bits 0x3FE8000000000000 and
    // goes out as 0x3FE80000, 0.
    long long bits;
    std::memcpy(&bits, &v, sizeof bits);
    return hyper(x, bits);
}

// A plain context with one named field: an object that travels whole, as a job does.
Context* object(const char* text) {
    Context* c = new Context();
    // The caller owns this reference and ends the object's life with rel_ref("test").
    c->get_ref("test");
    c->do_insert(9001, Element::allocate_string(text));
    return c;
}

// The field of `object`; fetch gives a copy, which is given up again.
std::string fieldOf(Element* e) {
    // A null element, one that is not a context and a missing field all give an empty text, so a
    // wrong decoding shows up as a failed comparison and not as a crash.
    Context* c = e ? e->asContext() : nullptr;
    Element* f = c ? c->fetch(9001) : nullptr;
    if (!f) return std::string();
    string s;
    // Copied into a std::string before the element is given up.
    std::string text = f->to_string(s).str();
    disposeElement(f);
    return text;
}

// A job list decoded from hand-written bytes: accepted or not; what it took is given up.
bool jobListDecodes(const std::function<bool(BvStream&)>& write) {
    datum d{};
    BvStream enc(&d, XDR_ENCODE);
    if (!write(enc) || !enc.endofrecord(TRUE)) return false;
    BvStream dec(&d, XDR_DECODE);
    bw::JobListAnswer out;
    int ok = out.decode(dec);
    // Done whatever decode returned: a body with a job but no count fails only after the job has
    // been built, and that job would otherwise leak.
    for (Element* e : out.jobs) disposeElement(e);
    return ok != 0;
}

}  // namespace

TEST(ManagerMessages, EachBodyEncodesAsTheProgramsExchangeItAndDecodesToWhatWasSent) {
    bw::MachineReport report;
    report.machine = "node1";
    // One value of each of three kinds. In the bytes below, kind 1 is a real, 0 a whole number and
    // 2 a text.
    report.values = {bw::MachineValue::ofReal(25031, 0.75), bw::MachineValue::ofNumber(25059, 1LL << 40),
                     bw::MachineValue::ofText(25091, "Idle")};
    report.group = {"big.1", "big", "4.1.0.7", "x86_64", "Linux", 8, 1LL << 34};
    {
        ::wire::Xdr x;
        x.str("big.1").str("big").str("4.1.0.7").str("x86_64").str("Linux").i32(8);
        hyper(x, 1LL << 34);
        // After the machine group instance come the machine's name and the number of values, then
        // for each value its id, its kind and the value itself.
        x.str("node1").i32(3).i32(25031).i32(1);
        real(x, 0.75).i32(25059).i32(0);
        hyper(x, 1LL << 40).i32(25091).i32(2).str("Idle");
        expectBody("machine report", report, x);
    }
    {
        ::wire::Xdr x;
        // An instance that was not filled in is still sent, as five empty texts and two zeros;
        // leaving it out would shift the fields behind it.
        x.str("").str("").str("").str("").str("").i32(0);
        hyper(x, 0).str("node1").i32(0);
        expectBody("machine report without values", bw::MachineReport{"node1", {}, {}}, x);
    }

    bw::AdapterReport adapters;
    adapters.record = {9, 8, 7};
    // The record travels as counted bytes, its length first. The expected string is built with an
    // explicit length, so its size does not depend on where a zero byte would end it.
    expectBody("adapter report", adapters, ::wire::Xdr().str(std::string("\x09\x08\x07", 3)));
    bw::HeartbeatStatusReport hb;
    hb.record = {1, 2};
    expectBody("heartbeat status report", hb, ::wire::Xdr().str(std::string("\x01\x02", 2)));

    bw::ScheddReport schedd;
    schedd.record = {1, 2, 3, 4, 5};
    expectBody("scheduler daemon's report", schedd, ::wire::Xdr().str(std::string("\1\2\3\4\5", 5)));
    expectBody("its answer", bw::ScheddReportAnswer{30}, ::wire::Xdr().i32(30));

    expectBody("manager notice", bw::ManagerNotice{"cm2"}, ::wire::Xdr().str("cm2"));
    expectBody("manager's announcement", bw::ManagerAnnouncement{}, ::wire::Xdr());
    expectBody("region manager's notice", bw::RegionManagerNotice{"r1", 5, 3}, ::wire::Xdr().str("r1").i32(5).i32(3));

    expectBody("reset", bw::ResetRequest{}, ::wire::Xdr());
    expectBody("job-key range", bw::JobKeyRange{0x10000}, ::wire::Xdr().i32(0x10000));
    expectBody("send all jobs", bw::SendAllJobsRequest{}, ::wire::Xdr());
    expectBody("enable queue", bw::EnableQueueRequest{}, ::wire::Xdr());
    expectBody("its acknowledgement", bw::EnableQueueAnswer{1}, ::wire::Xdr().i32(1));

    expectBody("job id request", bw::JobIdRequest{}, ::wire::Xdr());
    // The reason is a trailing text that is sent only when there is one: with an empty reason the
    // body ends after the number, and the decoder has to accept that end.
    expectBody("job id", bw::JobIdAnswer{"node1", 42, ""}, ::wire::Xdr().str("node1").i32(42));
    expectBody("drained daemon's job id", bw::JobIdAnswer{"Drained", -1, ""}, ::wire::Xdr().str("Drained").i32(-1));
    expectBody("no job id, with the reason", bw::JobIdAnswer{"node1", -1, "no room"},
               ::wire::Xdr().str("node1").i32(-1).str("no room"));
    expectBody("arrival answer", bw::JobArrivalAnswer{bw::JobArrivalAnswer::Refused}, ::wire::Xdr().i32(2));
    expectBody("arrival reason", bw::JobArrivalReason{"not serial"}, ::wire::Xdr().str("not serial"));
    expectBody("command file flag", bw::CommandFileFlag{1}, ::wire::Xdr().i32(1));
}

TEST(ManagerMessages, AJobListCarriesItsObjectsWholeAndEndsWithTheCount) {
    // No jobs: the integer element alone.
    {
        datum d{};
        BvStream enc(&d, XDR_ENCODE);
        ASSERT_TRUE(bw::JobListAnswer::encodeEnd(enc, 0) && enc.endofrecord(TRUE));
        EXPECT_EQ(::wire::payload(enc.memoryBytes()), ::wire::Xdr().intElem(0).b);
    }
    bw::JobListAnswer in;
    Context* a = object("job a");
    Context* b = object("job b");
    in.jobs = {a, b};
    // The count is a field of its own, sent after the jobs, so it is set here to match the two
    // pointers.
    in.count = 2;
    bw::JobListAnswer out;
    ASSERT_TRUE(wiretest::roundTrip(in, out));
    EXPECT_EQ(out.count, 2);
    // An assertion that stops the test, because the next lines index the vector.
    ASSERT_EQ(out.jobs.size(), 2u);
    EXPECT_EQ(fieldOf(out.jobs[0]), "job a");
    EXPECT_EQ(fieldOf(out.jobs[1]), "job b");
    // The decoded jobs are objects separate from a and b and belong to the caller; a and b go by
    // the references taken when they were made.
    for (Element* e : out.jobs) disposeElement(e);
    a->rel_ref("test");
    b->rel_ref("test");
}

TEST(ManagerMessages, TheSchedulerDaemonsRecordTravelsInARecordOfItsOwn) {
    Context* machine = object("schedd1");
    bw::ScheddReport in, out;
    ASSERT_TRUE(in.fill(machine, BV_RESOURCE_MGR));
    // The record holds encoded bytes and no pointer to the context, so the context can go before
    // the record is sent and read.
    machine->rel_ref("test");
    ASSERT_TRUE(wiretest::roundTrip(in, out));
    // read fills a context that the caller supplies, so one is made first and stays the caller's
    // to release, also when reading fails.
    Context* read = new Context();
    read->get_ref("test");
    EXPECT_TRUE(out.read(*read));
    EXPECT_EQ(fieldOf(read), "schedd1");
    read->rel_ref("test");
    // A record that holds no element is refused.
    bw::ScheddReport junk;
    junk.record = {'j', 'u', 'n', 'k'};
    Context* none = new Context();
    none->get_ref("test");
    EXPECT_FALSE(junk.read(*none));
    none->rel_ref("test");
}

TEST(ManagerMessages, MalformedBodiesAreRefused) {
    using W = std::function<bool(BvStream&)>;
    auto name = [](BvStream& s) {
        string n("node1");
        return s.route(n) != 0;
    };
    // A machine group instance as a report starts with it, with its texts and figures given.
    auto instance = [](const std::string& text, int cpus, long long memory) {
        // Captures by copy, because the returned function runs after the arguments of this call
        // are gone.
        return [=](BvStream& s) {
            for (int i = 0; i < 5; ++i) {
                string t(text.c_str());
                if (!s.route(t)) return false;
            }
            // route takes its argument by reference and may write to it when decoding, so it needs
            // a variable that is not const; values captured by copy are const inside the lambda.
            int c = cpus;
            long long m = memory;
            return s.route(c) && s.route(m);
        };
    };
    W group = instance("g", 4, 2048);
    auto ints = [](std::initializer_list<int> list) {
        // The list is copied into a vector because the array behind an initializer_list does not
        // outlive the call.
        return [v = std::vector<int>(list)](BvStream& s) {
            for (int i : v) {
                int x = i;
                if (!s.route(x)) return false;
            }
            return true;
        };
    };
    // Joins two pieces of a body in order and stops at the first that cannot be written; nesting
    // it builds longer bodies.
    auto both = [](W a, W b) { return [a, b](BvStream& s) { return a(s) && b(s); }; };
    W nothing = [](BvStream&) { return true; };
    struct Case {
        const char* what;
        std::function<bool(const W&)> decoder;
        W body;
        bool accepted;
    };
    auto report = [](const W& w) { return wiretest::decodes<bw::MachineReport>(w); };
    // Job lists need their own helper, since the objects a decoding produced have to be released
    // afterwards.
    auto jobs = [](const W& w) { return jobListDecodes(w); };
    // A report exactly at the limit, with the number of values it announces really present, so
    // acceptance here and refusal at maxValues + 1 fix the boundary from both sides.
    W fullReport = both(both(group, name), [](BvStream& s) {
        int n = bw::MachineReport::maxValues;
        if (!s.route(n)) return false;
        for (int i = 0; i < n; ++i) {
            int id = 25000 + i, kind = 0;
            long long v = i;
            if (!s.route(id) || !s.route(kind) || !s.route(v)) return false;
        }
        return true;
    });
    W textElement = [](BvStream& s) {
        Element* e = Element::allocate_string("a job?");
        int ok = s.route(e);
        e->deallocate();
        return ok != 0;
    };
    W oneJob = [](BvStream& s) {
        Context* c = object("job");
        Element* e = c;
        int ok = s.route(e);
        c->rel_ref("test");
        return ok != 0;
    };
    // The integers spell out fields word by word. {1, 25059, 0, 7} is one value, its id, kind 0
    // and just the upper half of a 64-bit number. {2, 25059, 0, 0, 7} holds one whole number, 7,
    // where two values are announced. {1, 25155, 3, 64, 0} promises 64 bytes for an object and
    // brings 4. In the job lists, 29 introduces an integer element, so {29, 1} is a count of one
    // job.
    const Case cases[] = {
        {"report: nothing", report, nothing, false},
        {"report: name only", report, both(group, name), false},
        {"report: no instance", report, both(name, ints({0})), false},
        {"report: an instance text past its limit", report,
         both(both(instance(std::string(bw::MachineGroupInstanceRecord::maxText + 1, 'x'), 4, 2048), name), ints({0})),
         false},
        {"report: an instance text at its limit", report,
         both(both(instance(std::string(bw::MachineGroupInstanceRecord::maxText, 'x'), 4, 2048), name), ints({0})),
         true},
        {"report: an instance with negative processors", report, both(both(instance("g", -1, 2048), name), ints({0})),
         false},
        {"report: an instance with negative memory", report, both(both(instance("g", 4, -1), name), ints({0})), false},
        {"report: a negative count", report, both(both(group, name), ints({-1})), false},
        {"report: more values than a report holds", report,
         both(both(group, name), ints({bw::MachineReport::maxValues + 1})), false},
        {"report: as many values as a report holds", report, fullReport, true},
        {"report: a value of an unknown kind", report, both(both(group, name), ints({1, 25091, 4, 0})), false},
        {"report: an empty object value", report, both(both(group, name), ints({1, 25155, 3, 0})), true},
        {"report: an object value shorter than its length", report, both(both(group, name), ints({1, 25155, 3, 64, 0})),
         false},
        {"report: a number cut in half", report, both(both(group, name), ints({1, 25059, 0, 7})), false},
        {"report: fewer values than counted", report, both(both(group, name), ints({2, 25059, 0, 0, 7})), false},
        {"adapter report: shorter than announced", [](const W& w) { return wiretest::decodes<bw::AdapterReport>(w); },
         ints({100, 0}), false},
        {"scheduler report: nothing", [](const W& w) { return wiretest::decodes<bw::ScheddReport>(w); }, nothing, false},
        {"scheduler report: shorter than announced", [](const W& w) { return wiretest::decodes<bw::ScheddReport>(w); },
         ints({100, 0}), false},
        {"notice: nothing", [](const W& w) { return wiretest::decodes<bw::ManagerNotice>(w); }, nothing, false},
        {"region notice: region only",
         [](const W& w) { return wiretest::decodes<bw::RegionManagerNotice>(w); }, name, false},
        {"region notice: no retries",
         [](const W& w) { return wiretest::decodes<bw::RegionManagerNotice>(w); }, both(name, ints({5})), false},
        {"job id: host only", [](const W& w) { return wiretest::decodes<bw::JobIdAnswer>(w); }, name, false},
        {"job-key range: nothing", [](const W& w) { return wiretest::decodes<bw::JobKeyRange>(w); }, nothing, false},
        {"arrival answer: nothing", [](const W& w) { return wiretest::decodes<bw::JobArrivalAnswer>(w); }, nothing, false},
        {"arrival reason: nothing", [](const W& w) { return wiretest::decodes<bw::JobArrivalReason>(w); }, nothing, false},
        {"command file flag: nothing", [](const W& w) { return wiretest::decodes<bw::CommandFileFlag>(w); }, nothing, false},
        {"job list: nothing", jobs, nothing, false},
        {"job list: a job and no count", jobs, oneJob, false},
        {"job list: a job and its count", jobs, both(oneJob, ints({29, 1})), true},
        {"job list: a text where a job belongs", jobs, both(textElement, ints({29, 1})), false},
        {"job list: a null element", jobs, ints({0, 29, 0}), false},
        {"job list: an element of unknown type", jobs, ints({9999, 0}), false},
        {"job list: a negative count", jobs, both(oneJob, ints({29, -1})), false},
        {"job list: a count past the limit", jobs, ints({29, bw::JobListAnswer::maxJobs + 1}), false},
    };
    // The accepted bodies among the cases matter as much as the refused ones: a decoder that
    // turned everything away would fail on them.
    for (const Case& c : cases) EXPECT_EQ(c.decoder(c.body), c.accepted) << c.what;
}
