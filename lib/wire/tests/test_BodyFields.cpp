// Bodies whose layout depends on the peer's version take that version from their caller in
// both directions, whatever the stream itself was told; a short body names the first field
// it could not read.
#include <gtest/gtest.h>

#include "wire/CmJobMessages.h"
#include "wire/ScheddAdminMessages.h"
#include "wire/tests/WireBytes.h"

namespace bw = brev::wire;

namespace {

// The payload `encode` writes into one record of a stream set to peer version 203.
template <class Encode>
std::vector<unsigned char> written(Encode encode) {
    datum d{};
    BvStream enc(&d, XDR_ENCODE);
    enc.setPeerVersion(203);
    EXPECT_TRUE(encode(enc) && enc.endofrecord(TRUE));
    return ::wire::payload(enc.memoryBytes());
}

}  // namespace

TEST(BodyFields, VersionedFieldsFollowTheVersionPassedInNotTheStreams) {
    const bw::JobFlagsRequest flags{string("node1.12.0"), 0x10, 111, 222, 333};
    struct Row {
        int version;
        ::wire::Xdr bytes;
    } rows[] = {
        {159, ::wire::Xdr().str("node1.12.0").i32(0x10)},
        {160, ::wire::Xdr().str("node1.12.0").i32(0x10).i32(111).i32(222)},
        {161, ::wire::Xdr().str("node1.12.0").i32(0x10).i32(111).i32(222).i32(333)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.version);
        EXPECT_EQ(written([&](BvStream& s) { return flags.encode(s, r.version); }), r.bytes.b);
        // Read back for the same version (the stream says 203): the times not sent keep
        // what the receiver had.
        datum d{};
        BvStream enc(&d, XDR_ENCODE);
        ASSERT_TRUE(flags.encode(enc, r.version) && enc.endofrecord(TRUE));
        BvStream dec(&d, XDR_DECODE);
        dec.setPeerVersion(203);
        bw::JobFlagsRequest got{string(), 0, -1, -1, -1};
        ASSERT_EQ(got.decodeHead(dec), 2);
        EXPECT_EQ(got.decodeTimes(dec, r.version), 0);
        EXPECT_EQ(got.userHoldTime, r.version >= 160 ? 111 : -1);
        EXPECT_EQ(got.lastSystemHoldTime, r.version >= 161 ? 333 : -1);
    }
    for (int version : {89, 90}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(written([&](BvStream& s) { return bw::HistoryRequest{1}.encode(s, version); }),
                  version < 90 ? ::wire::Xdr().b : ::wire::Xdr().i32(1).b);
    }
}

TEST(BodyFields, AShortJobFlagsRequestNamesTheFirstHoldTimeItLacks) {
    for (int sent = 0; sent <= 3; sent++) {
        SCOPED_TRACE(sent);
        datum d{};
        BvStream enc(&d, XDR_ENCODE);
        string id("node1.12.0");
        int f = 0x10;
        bool ok = enc.route(id) && enc.route(f);
        for (int i = 0; ok && i < sent; i++) {
            int v = 111 * (i + 1);
            ok = enc.route(v);
        }
        ASSERT_TRUE(ok && enc.endofrecord(TRUE));
        BvStream dec(&d, XDR_DECODE);
        bw::JobFlagsRequest got;
        ASSERT_EQ(got.decodeHead(dec), 2);
        EXPECT_EQ(got.decodeTimes(dec, 161), sent == 3 ? 0 : sent + 1);
    }
}
