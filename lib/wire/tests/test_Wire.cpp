// The shared bound check of the message bodies.
#include <gtest/gtest.h>

#include "wire/Wire.h"
#include "wire/tests/RoundTrip.h"

namespace {
struct Counted {
    int n = 0;
    int encode(BvStream& s) const {
        int c = n;
        return brev::wire::routeCount(s, c, 10, "a test count");
    }
    int decode(BvStream& s) { return brev::wire::routeCount(s, n, 10, "a test count"); }
};
}  // namespace

TEST(Wire, CountsAreRefusedOutsideTheirLimit) {
    struct Case {
        int count;
        bool accepted;
    } cases[] = {{0, true}, {10, true}, {11, false}, {-1, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(wiretest::decodes<Counted>([&](BvStream& s) {
                      int v = c.count;
                      return s.route(v) != 0;
                  }),
                  c.accepted)
            << c.count;
    }
    Counted in, out;
    in.n = 7;
    ASSERT_TRUE(wiretest::roundTrip(in, out));
    EXPECT_EQ(out.n, 7);
    // A body with nothing in it is short.
    EXPECT_FALSE(wiretest::decodes<Counted>([](BvStream&) { return true; }));
}
