#pragma once
// A body's exact bytes, for the byte-exact tables of the wire tests.
#include <gtest/gtest.h>

#include "wire/BvStream.h"
#include "wire/tests/RoundTrip.h"
#include "wire/tests/WireBytes.h"

namespace wiretest {

// Encodes `in` into one record: its payload must be `bytes`, and it must decode to `in`.
template <class T>
void expectBody(const char* what, const T& in, const ::wire::Xdr& bytes) {
    SCOPED_TRACE(what);
    datum d{};
    BvStream enc(&d, XDR_ENCODE);
    ASSERT_TRUE(in.encode(enc) && enc.endofrecord(TRUE));
    EXPECT_EQ(::wire::payload(enc.memoryBytes()), bytes.b);
    T out;
    ASSERT_TRUE(roundTrip(in, out));
    EXPECT_TRUE(out == in);
}

}  // namespace wiretest
