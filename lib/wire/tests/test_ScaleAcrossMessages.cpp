// The bodies of a scale-across step's exchange (173, 108, 109, 110): the bytes both ends
// write, the two-part reading of the requests that carry a step, and what a decoder refuses.
#include <gtest/gtest.h>

#include <functional>

#include "wire/Context.h"
#include "wire/Element.h"
#include "wire/ScaleAcrossMessages.h"
#include "wire/tests/ExpectBody.h"
#include "wire/tests/RoundTrip.h"
#include "wire/tests/WireBytes.h"

namespace bw = brev::wire;
using wiretest::expectBody;

namespace {

Context* object(const char* text) {
    Context* c = new Context();
    c->get_ref("test");
    c->do_insert(9001, Element::allocate_string(text));
    return c;
}

std::string fieldOf(Context* c) {
    Element* f = c->fetch(9001);
    if (!f) return std::string();
    string s;
    std::string text = f->to_string(s).str();
    disposeElement(f);
    return text;
}

}  // namespace

TEST(ScaleAcrossMessages, BodiesWriteTheirFieldsInWireOrder) {
    using ::wire::Xdr;
    // 173: the job id, then the names as one element (an array of strings: tag 14, item type
    // 55, the count, the bodies).
    expectBody("distribute job", bw::DistributeJobRequest{string("m1.4"), {string("B"), string("C")}},
               Xdr().str("m1.4").i32(14).i32(55).i32(2).str("B").str("C"));
    expectBody("distribute job, no cluster", bw::DistributeJobRequest{string("m1.4"), {}},
               Xdr().str("m1.4").i32(14).i32(55).i32(0));
    expectBody("distribute answer", bw::DistributeJobAnswer{bw::DistributeJobAnswer::NoClusterRecord}, Xdr().i32(2));
    // 108: each buffer after a flag, only when the flag is set.
    bw::SendJobMapRequest both{string("B"), string("m1.4"), 1, string("jm\x01", 3), 1, string("cm")};
    expectBody("job map and cred map", both,
               Xdr().str("B").str("m1.4").i32(1).str(std::string("jm\x01", 3)).i32(1).str("cm"));
    bw::SendJobMapRequest none{string("C"), string("m1.4"), 0, string(), 0, string()};
    expectBody("no buffers", none, Xdr().str("C").str("m1.4").i32(0).i32(0));
    bw::SendJobMapRequest credOnly{string("C"), string("m1.4"), 0, string(), 1, string("cm")};
    expectBody("cred map alone", credOnly, Xdr().str("C").str("m1.4").i32(0).i32(1).str("cm"));
    expectBody("job map answer", bw::SendJobMapAnswer{1}, Xdr().i32(1));
    expectBody("local resources answer", bw::LocalResourcesAnswer{bw::LocalResourcesAnswer::Refused}, Xdr().i32(-1));
}

// 109 and 110 carry the step after a head the receiver reads first; the step is read into the
// object the receiver names.
TEST(ScaleAcrossMessages, RequestsWithAStepAreReadHeadFirstThenTheStepIntoTheReceiversObject) {
    Context* sent = object("machines of B");
    Context* into = object("");
    {
        bw::LocalResourcesRequest in{string("m1.4.0"), string("B"), 1700000000, sent};
        brevtest::WireRecord r({bw::kLocalResourcesRoute});
        ASSERT_TRUE(in.encode(r.out()) && r.close());
        bw::LocalResourcesRequest out;
        ASSERT_TRUE(out.decodeHead(r.in()));
        EXPECT_EQ(out.stepId, string("m1.4.0"));
        EXPECT_EQ(out.cluster, string("B"));
        EXPECT_EQ(out.dispatchTime, 1700000000);
        out.step = into;
        ASSERT_TRUE(out.decodeStep(r.in()));
        EXPECT_EQ(fieldOf(into), "machines of B");
    }
    {
        bw::ScaleAcrossDispatchRequest in{string("m1.4.0"), {string("B"), string("C")}, sent};
        brevtest::WireRecord r;
        ASSERT_TRUE(in.encode(r.out()) && r.close());
        bw::ScaleAcrossDispatchRequest out;
        ASSERT_TRUE(out.decodeHead(r.in()));
        EXPECT_EQ(out.stepId, string("m1.4.0"));
        EXPECT_EQ(out.clusters, (std::vector<string>{string("B"), string("C")}));
        out.step = into;
        ASSERT_TRUE(out.decodeStep(r.in()));
        EXPECT_EQ(fieldOf(into), "machines of B");
    }
    sent->rel_ref("test");
    into->rel_ref("test");
}

TEST(ScaleAcrossMessages, MalformedRequestsAreRefusedNamingTheFieldThatFailed) {
    using ::wire::Xdr;
    struct Case {
        const char* what;
        std::function<bool(BvStream&)> write;
    };
    const Case cases[] = {
        // An array of ints where the names belong.
        {"names that are numbers",
         [](BvStream& s) {
             string id("m1.4");
             int tag = 14, item = 29, n = 1, v = 7;
             return s.route(id) && s.route(tag) && s.route(item) && s.route(n) && s.route(v);
         }},
        // More names than a request may carry.
        {"too many names",
         [](BvStream& s) {
             string id("m1.4");
             int tag = 14, item = 55, n = bw::kMaxScaleAcrossClusters + 1;
             if (!s.route(id) || !s.route(tag) || !s.route(item) || !s.route(n)) return false;
             for (int i = 0; i < n; i++) {
                 string c("B");
                 if (!s.route(c)) return false;
             }
             return true;
         }},
        {"no list at all",
         [](BvStream& s) {
             string id("m1.4");
             return s.route(id) != 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(wiretest::decodes<bw::DistributeJobRequest>(c.write));
    }

    // A job map announced and missing: the fourth field is the one that failed.
    {
        brevtest::WireRecord r;
        string cluster("B"), job("m1.4");
        int flag = 1;
        ASSERT_TRUE(r.out().route(cluster) && r.out().route(job) && r.out().route(flag) && r.close());
        bw::SendJobMapRequest out;
        EXPECT_FALSE(out.decode(r.in()));
        EXPECT_EQ(out.fieldsRouted, 3);
    }
    // A start order whose name count exceeds the limit is refused in its head.
    {
        brevtest::WireRecord r;
        string id("m1.4.0");
        int n = bw::kMaxScaleAcrossClusters + 1;
        ASSERT_TRUE(r.out().route(id) && r.out().route(n) && r.close());
        bw::ScaleAcrossDispatchRequest out;
        EXPECT_FALSE(out.decodeHead(r.in()));
        EXPECT_EQ(out.fieldsRouted, 1);
    }
}
