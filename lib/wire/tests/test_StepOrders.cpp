// The orders one step receives and the MPICH starter's messages: each encodes to the bytes
// the two ends have always exchanged, a short record is read as far as it goes, and the
// request-then-answer exchange reports how far it got.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "wire/Exchange.h"
#include "wire/FileDesc.h"
#include "wire/StepOrders.h"
#include "wire/tests/ExpectBody.h"
#include "wire/tests/RoundTrip.h"
#include "wire/tests/WireBytes.h"

namespace bw = brev::wire;

namespace {
using wiretest::expectBody;

// Decodes T from the fields `write` puts in one record; `ok` says whether decode succeeded.
template <class T>
T decodeWritten(const std::function<bool(BvStream&)>& write, bool& ok) {
    datum d{};
    BvStream enc(&d, XDR_ENCODE);
    T out;
    ok = false;
    if (!write(enc) || !enc.endofrecord(TRUE)) return out;
    BvStream dec(&d, XDR_DECODE);
    ok = out.decode(dec) != 0;
    return out;
}

// Writes the ints and strings of a short record.
bool putInt(BvStream& s, int v) { return s.route(v); }
bool putStr(BvStream& s, const char* v) {
    string t(v);
    return s.route(t);
}

}  // namespace

TEST(StepOrderBodies, EachOrderEncodesToTheBytesBothEndsExchange) {
    bw::StepOrder order;
    order.stepId = "node1.12.0";
    expectBody("kill, vacate or complete", order, ::wire::Xdr().str("node1.12.0"));
    expectBody("verify", bw::VerifyOrder{string("node1.12.0"), 1700000000},
               ::wire::Xdr().str("node1.12.0").i32(1700000000));
    expectBody("signal", bw::SignalOrder{15, string("why"), 53, 3, 1},
               ::wire::Xdr().i32(15).str("why").i32(53).i32(3).i32(1));
    expectBody("mpich ready", bw::MpichReady{string("node1.12.0"), 40123}, ::wire::Xdr().str("node1.12.0").i32(40123));
    expectBody("mpich terminate", bw::MpichTerminate{string("node1.12.0"), string("task 3 failed")},
               ::wire::Xdr().str("node1.12.0").str("task 3 failed"));
}

TEST(StepOrderBodies, AShortRecordIsReadAsFarAsItGoes) {
    bool ok = false;
    // A signal order of an older sender ends after the order it belongs to.
    bw::SignalOrder sig = decodeWritten<bw::SignalOrder>(
        [](BvStream& s) { return putInt(s, 9) && putStr(s, "") && putInt(s, 219); }, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(sig.signal, 9);
    EXPECT_EQ(sig.command, 219);
    EXPECT_EQ(sig.mode, 2);
    EXPECT_EQ(sig.first, 0);
    decodeWritten<bw::SignalOrder>([](BvStream& s) { return putInt(s, 9) && putStr(s, ""); }, ok);
    EXPECT_FALSE(ok);

    auto idOnly = [](BvStream& s) { return putStr(s, "node1.1.0"); };
    bw::VerifyOrder v = decodeWritten<bw::VerifyOrder>(idOnly, ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(v.fieldsRouted, 1);
    bw::MpichReady r = decodeWritten<bw::MpichReady>(idOnly, ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(r.fieldsRouted, 1);
    bw::MpichTerminate t = decodeWritten<bw::MpichTerminate>([](BvStream&) { return true; }, ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(t.fieldsRouted, 0);
}

TEST(StepOrderBodies, AnExchangeSendsTheRequestAndReadsTheAnswerOrSaysWhichFailed) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    BvStream asker(new FileDesc(sv[0]), true);
    BvStream peer(new FileDesc(sv[1]), true);
    // The peer's answer waits in the socket before the request is made.
    peer.encode();
    ASSERT_TRUE(bw::StepAnswer{2}.encode(peer) && peer.endofrecord(TRUE));

    bw::StepOrder order;
    order.stepId = "node1.7.0";
    bw::StepAnswer answer{-1};
    EXPECT_EQ(bw::exchange(asker, order, answer), bw::Exchanged::Answered);
    EXPECT_EQ(answer.value, 2);

    peer.decode();
    bw::StepOrder got;
    ASSERT_TRUE(got.decode(peer));
    EXPECT_TRUE(got == order);
    peer.skiprecord();

    // No answer: the peer's end is closed after the request.
    ::shutdown(sv[1], SHUT_WR);
    EXPECT_EQ(bw::exchange(asker, order, answer), bw::Exchanged::NoAnswer);
}
