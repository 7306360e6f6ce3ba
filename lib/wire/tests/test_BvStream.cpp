// Record streams: values in both directions over memory and over a socket pair, the
// record discipline, the vector wire form, and refusal of bad input.
#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "containers/Vector.h"
#include "core/Log.h"
#include "core/Printer.h"
#include "wire/Element.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/tests/WireBytes.h"
#include "wire/Transactions.h"
#include "tests/support/LogCapture.h"

namespace {

// Writes a record of every kind of value; readBack checks them.
void writeAll(BvStream& s) {
    int i = -7;
    unsigned u = 0xdeadbeef;
    long long ll = -(1LL << 40);
    double d = 2.5;
    string str("a string longer than the inline buffer of twenty-four");
    char bytes[5] = {0, 1, 2, 3, 4};
    datum dt = {bytes, 5};
    Vector<int> vi(0, 5);
    vi[0] = 10;
    vi[1] = 20;
    Vector<string> vs(0, 3);
    vs[0] = "x";
    vs[1] = "";
    vs[2] = "zz";
    ArrayElement* arr = new ArrayElement(BV_INTEGER);
    arr->append(Element::allocate_int(1));
    arr->append(Element::allocate_int(2));
    Element* e1 = arr;
    Element* e2 = Element::allocate_string("el");
    Element* e3 = Element::allocate_int64(1LL << 50);
    Element* e4 = nullptr;
    s.encode();
    ASSERT_TRUE(s.route(i) && s.route(u) && s.route(ll) && s.route(d) && s.route(str) &&
                s.route(dt) && s.route(vi) && s.route(vs) && s.route(e1) && s.route(e2) &&
                s.route(e3) && s.route(e4));
    ASSERT_TRUE(s.endofrecord(TRUE));
    delete e1;
    delete e2;
    delete e3;
}

void readBack(BvStream& s) {
    int i = 0;
    unsigned u = 0;
    long long ll = 0;
    double d = 0;
    string str;
    datum dt = {nullptr, 0};
    Vector<int> vi(0, 5);
    Vector<string> vs(0, 5);
    Element *e1 = nullptr, *e2 = nullptr, *e3 = nullptr, *e4 = nullptr;
    s.decode();
    ASSERT_TRUE(s.route(i) && s.route(u) && s.route(ll) && s.route(d) && s.route(str) &&
                s.route(dt) && s.route(vi) && s.route(vs) && s.route(e1) && s.route(e2) &&
                s.route(e3) && s.route(e4));
    EXPECT_EQ(i, -7);
    EXPECT_EQ(u, 0xdeadbeefu);
    EXPECT_EQ(ll, -(1LL << 40));
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(str, "a string longer than the inline buffer of twenty-four");
    ASSERT_EQ(dt.dsize, 5);
    EXPECT_EQ(dt.dptr[4], 4);
    free(dt.dptr);
    ASSERT_EQ(vi.size(), 2);
    EXPECT_EQ(vi[1], 20);
    EXPECT_EQ(vi.increment(), 5);
    ASSERT_EQ(vs.size(), 3);
    EXPECT_EQ(vs[2], "zz");
    EXPECT_EQ(vs.increment(), 3);
    ASSERT_NE(e1, nullptr);
    ASSERT_EQ(e1->type(), BV_ARRAY);
    string t;
    EXPECT_EQ(e1->to_string(t), "1 2");
    ASSERT_NE(e2, nullptr);
    EXPECT_EQ(e2->to_string(t), "el");
    long long big = 0;
    ASSERT_TRUE(e3 && e3->to_int64(big));
    EXPECT_EQ(big, 1LL << 50);
    EXPECT_EQ(e4, nullptr);
    delete e1;
    delete e2;
    delete e3;
}

}  // namespace

TEST(BvStream, ValuesRoundTripThroughMemory) {
    datum d = {nullptr, 0};
    BvStream out(&d, XDR_ENCODE);
    writeAll(out);
    std::vector<char> bytes(out.memoryBytes());
    datum in = {bytes.data(), (int)bytes.size()};
    BvStream r(&in, XDR_DECODE);
    readBack(r);
}

TEST(BvStream, ValuesRoundTripThroughSocketPair) {
    FileDesc *a, *b;
    ASSERT_EQ(FileDesc::socketPair(a, b), 0);
    BvStream sa(a, true), sb(b, true);
    std::thread writer([&] { writeAll(sa); });
    readBack(sb);
    writer.join();
}

TEST(BvStream, VectorTravelsAsCountIncrementElements) {
    datum d = {nullptr, 0};
    BvStream s(&d, XDR_ENCODE);
    Vector<int> v(0, 7);
    v.insert(3);
    v.insert(-1);
    ASSERT_TRUE(s.route(v));
    ASSERT_TRUE(s.endofrecord(TRUE));
    wire::Xdr want;
    want.i32(2).i32(7).i32(3).i32(-1);
    EXPECT_EQ(wire::payload(s.memoryBytes()), want.b);
}

namespace {
// A vector element that counts how many of it were ever made.
struct Counted {
    static inline int made = 0;
    int v = 0;
    Counted() { made++; }
};
}  // namespace

// A count is only a claim until the elements arrive: a count far past what the record holds
// makes no elements for it, and a vector that arrives whole ends with exactly its elements.
TEST(BvStream, VectorElementsAreMadeAsTheyArrive) {
    brev::VectorItem<Counted>::route = [](BvStream& s, Counted& c) { return s.route(c.v); };
    auto record = [](const wire::Xdr& x) {
        std::vector<char> raw(4);
        uint32_t mark = htonl(0x80000000u | (uint32_t)x.b.size());
        memcpy(raw.data(), &mark, 4);
        raw.insert(raw.end(), x.b.begin(), x.b.end());
        return raw;
    };
    std::vector<char> claim = record(wire::Xdr().i32(brev::VectorWire::maxCount).i32(5).i32(1).i32(2));
    datum in = {claim.data(), (int)claim.size()};
    BvStream r(&in, XDR_DECODE);
    Vector<Counted> v(0, 5);
    Counted::made = 0;
    EXPECT_EQ(r.route(v), 0);
    EXPECT_LE(Counted::made, 8);

    std::vector<char> whole = record(wire::Xdr().i32(2).i32(0).i32(7).i32(8));
    datum in2 = {whole.data(), (int)whole.size()};
    BvStream r2(&in2, XDR_DECODE);
    Vector<Counted> w(0, 5);
    ASSERT_EQ(r2.route(w), 1);
    ASSERT_EQ(w.size(), 2);
    EXPECT_EQ(w.capacity(), 2);
    EXPECT_EQ(w.increment(), 0);
    EXPECT_EQ(w[1].v, 8);
}

// Long texts are read in pieces: every length around the pieces' bounds comes back whole, and
// a length past the record's bytes is refused.
TEST(BvStream, LongStringsRoundTripAndShortRecordsAreRefused) {
    for (int n : {255, 256, 257, 65535, 65536, 65537, 131075}) {
        SCOPED_TRACE(n);
        std::string text(n, 'a');
        for (int i = 0; i < n; i++) text[i] = (char)('a' + i % 23);
        datum d = {nullptr, 0};
        BvStream out(&d, XDR_ENCODE);
        string sent(text);
        int after = 77;
        ASSERT_TRUE(out.route(sent) && out.route(after) && out.endofrecord(TRUE));
        std::vector<char> bytes(out.memoryBytes());
        datum in = {bytes.data(), (int)bytes.size()};
        BvStream r(&in, XDR_DECODE);
        string got;
        int next = 0;
        ASSERT_TRUE(r.route(got) && r.route(next));
        EXPECT_EQ(got.str(), text);
        EXPECT_EQ(next, 77);

        // The same record cut in the middle of the text.
        std::vector<char> cut(bytes.begin(), bytes.begin() + 4 + n / 2);
        uint32_t mark = htonl(0x80000000u | (uint32_t)(cut.size() - 4));
        memcpy(cut.data(), &mark, 4);
        datum cin = {cut.data(), (int)cut.size()};
        BvStream rc(&cin, XDR_DECODE);
        string partial;
        EXPECT_EQ(rc.route(partial), 0);
    }
}

TEST(BvStream, SkipRecordMovesToTheNextMessage) {
    datum d = {nullptr, 0};
    BvStream s(&d, XDR_ENCODE);
    int a = 1, b = 2, c = 3;
    ASSERT_TRUE(s.route(a) && s.route(b) && s.endofrecord(TRUE));
    ASSERT_TRUE(s.route(c) && s.endofrecord(TRUE));
    std::vector<char> bytes(s.memoryBytes());
    datum in = {bytes.data(), (int)bytes.size()};
    BvStream r(&in, XDR_DECODE);
    int x = 0;
    ASSERT_TRUE(r.route(x));
    EXPECT_EQ(x, 1);
    ASSERT_TRUE(r.skiprecord());  // leaves b unread
    ASSERT_TRUE(r.route(x));
    EXPECT_EQ(x, 3);
    ASSERT_TRUE(r.skiprecord());  // at the end of a fully read record: returns at once
    EXPECT_FALSE(r.route(x));     // nothing more
}

TEST(BvStream, TransactionHeaderCarriesRouteWordAndVersion) {
    datum d = {nullptr, 0};
    BvStream s(&d, XDR_ENCODE);
    s.setRouteWord(0x2300001fu);
    ASSERT_TRUE(s.routeHeader());
    ASSERT_TRUE(s.endofrecord(TRUE));
    wire::Xdr want;
    want.i32(0x2300001f).i32(203);
    EXPECT_EQ(wire::payload(s.memoryBytes()), want.b);

    std::vector<char> bytes(s.memoryBytes());
    datum in = {bytes.data(), (int)bytes.size()};
    BvStream r(&in, XDR_DECODE);
    r.setPeerVersion(0);
    ASSERT_TRUE(r.routeHeader());
    EXPECT_EQ(r.routeWord(), 0x2300001fu);
    EXPECT_EQ(r.peerVersion(), 203);

    // A version below 1 is refused and changes nothing.
    wire::Xdr bad;
    bad.i32(0x2300001f).i32(0);
    std::vector<char> raw(4);
    uint32_t mark = htonl(0x80000000u | (uint32_t)bad.b.size());
    memcpy(raw.data(), &mark, 4);
    raw.insert(raw.end(), bad.b.begin(), bad.b.end());
    datum bin = {raw.data(), (int)raw.size()};
    BvStream rb(&bin, XDR_DECODE);
    EXPECT_FALSE(rb.routeHeader());
    EXPECT_EQ(rb.peerVersion(), 203);
    EXPECT_EQ(rb.routeWord(), 0u);
}

TEST(BvStream, StreamWithoutDescriptorAnswersMinusOne) {
    datum d = {nullptr, 0};
    BvStream s(&d, XDR_ENCODE);
    char buf[4] = {};
    EXPECT_EQ(s.get_fd(), -1);
    EXPECT_EQ(s.read(buf, 4), -1);
    EXPECT_EQ(s.write(buf, 4), -1);
    EXPECT_EQ(s.send(buf, 4), -1);
    EXPECT_EQ(s.recvfrom(buf, 4), -1);
    EXPECT_EQ(s.sendto(buf, 4), -1);
}

// Bad input from a peer: each message is refused (0) without a crash.
// Strings of every length from 0 to 40, each followed by an int and a 64-bit int, enough of
// them to fill several of the stream's buffers, so that strings and ints meet the buffer's end
// at every offset: written, they are the XDR form (length, bytes, zero padding; the int; the
// high word, then the low word); read back, they are the same values. A string, an int or a
// 64-bit int whose bytes a fragment mark splits is read whole.
TEST(BvStream, StringsAndIntsKeepTheirFormAcrossBufferAndFragmentEnds) {
    std::vector<std::string> texts;
    for (int k = 0; k < 600; k++) texts.push_back(std::string(k % 41, (char)('a' + k % 26)));
    auto big = [](int k) { return (long long)(0x8000000000000000ull | (unsigned long long)k << 33 | 0x80000001u); };
    datum d{nullptr, 0};
    BvStream out(&d, XDR_ENCODE);
    wire::Xdr want;
    int k = 0;
    for (const std::string& t : texts) {
        string v(t);
        long long b = big(k);
        int n = -1000 * k++;
        ASSERT_EQ(out.route(v), 1);
        ASSERT_EQ(out.route(n), 1);
        ASSERT_EQ(out.route(b), 1);
        want.str(t).i32(n).i32((int32_t)((unsigned long long)b >> 32)).i32((int32_t)b);
    }
    ASSERT_TRUE(out.endofrecord(TRUE));
    std::vector<char> raw = out.memoryBytes();
    ASSERT_GT(raw.size(), 3u * 4096);
    EXPECT_EQ(wire::payload(raw), want.b);
    BvStream in(&d, XDR_DECODE);
    k = 0;
    for (const std::string& t : texts) {
        string v("left over");
        int n = 1;
        long long b = 2;
        ASSERT_EQ(in.route(v), 1);
        ASSERT_EQ(in.route(n), 1);
        ASSERT_EQ(in.route(b), 1);
        EXPECT_EQ(v.str(), t);
        EXPECT_EQ(b, big(k));
        EXPECT_EQ(n, -1000 * k++);
    }

    // "abcdefghij", the int 0x01020304 and the 64-bit int 0x0506070809101112 as four
    // fragments: the length and "abc"; the rest, the padding and half the int; the other half
    // and the high word with a byte of the low one; the rest.
    wire::Xdr whole;
    whole.str("abcdefghij").i32(0x01020304).i32(0x05060708).i32(0x09101112);
    std::vector<std::vector<unsigned char>> frags = {{whole.b.begin(), whole.b.begin() + 7},
                                                     {whole.b.begin() + 7, whole.b.begin() + 18},
                                                     {whole.b.begin() + 18, whole.b.begin() + 25},
                                                     {whole.b.begin() + 25, whole.b.end()}};
    std::vector<char> split;
    for (size_t f = 0; f < frags.size(); f++) {
        uint32_t mark = htonl((f + 1 == frags.size() ? 0x80000000u : 0u) | (uint32_t)frags[f].size());
        split.insert(split.end(), (char*)&mark, (char*)&mark + 4);
        split.insert(split.end(), frags[f].begin(), frags[f].end());
    }
    datum sd{split.data(), (int)split.size()};
    BvStream r(&sd, XDR_DECODE);
    string v;
    int n = 0;
    unsigned long long b = 0;
    ASSERT_EQ(r.route(v), 1);
    ASSERT_EQ(r.route(n), 1);
    ASSERT_EQ(r.route(b), 1);
    EXPECT_EQ(v, "abcdefghij");
    EXPECT_EQ(n, 0x01020304);
    EXPECT_EQ(b, 0x0506070809101112ull);
}

TEST(BvStream, DecodersRefuseBadInput) {
    struct Case {
        const char* what;
        wire::Xdr msg;
        int kind;  // 0 element, 1 Vector<int>, 2 string
    };
    std::vector<Case> cases = {
        {"unknown element tag", wire::Xdr().i32(9999).i32(1), 0},
        {"truncated int element", wire::Xdr().i32(29), 0},
        {"array with negative count", wire::Xdr().i32(BV_ARRAY).i32(BV_INTEGER).i32(-1), 0},
        {"array with a huge count", wire::Xdr().i32(BV_ARRAY).i32(BV_INTEGER).i32(0x7fffffff), 0},
        {"array item of the wrong type",
         wire::Xdr().i32(BV_ARRAY).i32(BV_CONTEXT).i32(1).i32(BV_INTEGER).i32(5), 0},
        {"vector with negative count", wire::Xdr().i32(-1).i32(5), 1},
        {"vector with a huge count", wire::Xdr().i32(0x7fffffff).i32(5), 1},
        {"vector count beyond the data", wire::Xdr().i32(3).i32(5).i32(1), 1},
        {"string length beyond the data", wire::Xdr().i32(1000).i32(0x41414141), 2},
        {"string length over the limit", wire::Xdr().i32(0x7ffffff0), 2},
    };
    // A deep nest of arrays of arrays.
    wire::Xdr deep;
    deep.i32(BV_ARRAY);
    for (int k = 0; k < 200; k++) deep.i32(BV_ARRAY).i32(1);
    cases.push_back({"nesting deeper than the limit", deep, 0});

    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Frame the message as one record.
        std::vector<char> raw(4);
        uint32_t mark = htonl(0x80000000u | (uint32_t)c.msg.b.size());
        memcpy(raw.data(), &mark, 4);
        raw.insert(raw.end(), c.msg.b.begin(), c.msg.b.end());
        datum in = {raw.data(), (int)raw.size()};
        BvStream r(&in, XDR_DECODE);
        if (c.kind == 0) {
            Element* e = nullptr;
            EXPECT_EQ(r.route(e), 0);
            EXPECT_EQ(e, nullptr);
        } else if (c.kind == 1) {
            Vector<int> v(0, 5);
            EXPECT_EQ(r.route(v), 0);
        } else {
            string s;
            EXPECT_EQ(r.route(s), 0);
        }
    }
}

TEST(BvStream, RecordMarksAreTracedWithTheDescriptor) {
    char* text = nullptr;
    size_t len = 0;
    FILE* mem = open_memstream(&text, &len);
    Printer* p = new Printer(new PrinterToFile(mem, "trace"), D_XDR);
    Printer* saved = Printer::defPrinter();
    Printer::setDefPrinter(p);
    uint64_t savedMask = dprintf_get_mask();
    dprintf_set_mask(D_XDR);
    FileDesc *a, *b;
    ASSERT_EQ(FileDesc::socketPair(a, b), 0);
    {
        BvStream sa(a, true), sb(b, true);
        int v = 1;
        sa.encode();
        ASSERT_TRUE(sa.route(v) && sa.endofrecord(TRUE));
        ASSERT_TRUE(sb.route(v));
        ASSERT_TRUE(sb.skiprecord());
        fflush(mem);
        std::string log(text, len);
        EXPECT_NE(log.find("bool_t NetStream::endofrecord(bool_t), fd = " + std::to_string(a->fd()) + "."),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("bool_t NetStream::skiprecord(), fd = " + std::to_string(b->fd()) + "."),
                  std::string::npos)
            << log;
    }
    dprintf_set_mask(savedMask);
    Printer::setDefPrinter(saved);
    delete p;
    fclose(mem);
    free(text);
}

// A header whose sender kind the transaction list does not give its number is still written,
// and logged once per number and kind; a listed sender, the end of a batch and the job-queue
// record kind are not.
TEST(BvStream, AHeaderFromASenderOutsideTheListIsLoggedOnce) {
    brevtest::LogCapture log(D_ALWAYS);
    auto write = [](unsigned word) {
        datum d = {nullptr, 0};
        BvStream s(&d, XDR_ENCODE);
        s.setRouteWord(word);
        return s.routeHeader() && s.endofrecord(TRUE);
    };
    const char* line = "Transaction 34 (JobArrived) is sent as startd, which the transaction list does not name";
    EXPECT_TRUE(write(routeWord(BV_STARTD, BV_SCHEDD, Trans::JobArrived)));
    EXPECT_TRUE(write(routeWord(BV_STARTD, BV_SCHEDD, Trans::JobArrived)));
    EXPECT_EQ(log.count(line), 1) << log.text();
    EXPECT_TRUE(write(routeWord(BV_API_PROCESS, BV_SCHEDD, Trans::JobArrived)));
    EXPECT_TRUE(write(routeWord(BV_STARTD, BV_SCHEDD, Trans::EndOfTransmission)));
    EXPECT_TRUE(write(BvStream::JobQueueRouteWord));
    EXPECT_EQ(log.count("which the transaction list does not name"), 1) << log.text();
}

// A peer that stops in the middle of a message costs one time-out: once a read of the stream
// waited its time-out out, the fields and the skip of the record after it fail without reading
// (without that, each waited again, and bytes that came late were taken as the fields').
TEST(BvStream, AReadThatTimedOutFailsEveryLaterReadOfTheStream) {
    FileDesc *a, *b;
    ASSERT_EQ(FileDesc::socketPair(a, b), 0);
    b->setReadTimeout(1);
    {
        BvStream s(b, false);
        s.decode();
        int x = 0;
        errno = 0;
        EXPECT_FALSE(s.route(x));
        EXPECT_EQ(errno, ETIMEDOUT);
        // The rest of the message comes late: this stream no longer reads it.
        BvStream w(a, false);
        w.encode();
        int seven = 7;
        string text("late");
        ASSERT_TRUE(w.route(seven) && w.route(seven) && w.route(text) && w.endofrecord(TRUE));
        int y = 0;
        string got;
        EXPECT_FALSE(s.route(y));
        EXPECT_FALSE(s.route(got));
        EXPECT_FALSE(s.skiprecord());
        EXPECT_EQ(y, 0);
        EXPECT_TRUE(got.empty());
    }
    // The descriptor itself still reads: what came late is waiting there.
    char buf[4];
    EXPECT_GT(b->read(buf, sizeof buf), 0);
    delete a;
    delete b;
}

// The same for writes: once a send waited out the socket's send time-out (a peer that reads
// nothing), the stream writes nothing more, even when the peer has room again.
TEST(BvStream, AWriteThatTimedOutFailsEveryLaterWriteOfTheStream) {
    FileDesc *a, *b;
    ASSERT_EQ(FileDesc::socketPair(a, b), 0);
    timeval tv{1, 0};
    ASSERT_EQ(setsockopt(a->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
    {
        BvStream s(a, false);
        s.encode();
        string big(std::string(8 << 20, 'x').c_str());
        EXPECT_FALSE(s.route(big));
        // The peer reads everything that came: there is room again.
        auto drain = [b] {
            size_t got = 0;
            char buf[65536];
            ssize_t n;
            while ((n = recv(b->fd(), buf, sizeof buf, MSG_DONTWAIT)) > 0) got += (size_t)n;
            return got;
        };
        EXPECT_GT(drain(), 0u);
        int x = 5;
        EXPECT_FALSE(s.route(x));
        EXPECT_FALSE(s.endofrecord(TRUE));
        EXPECT_EQ(drain(), 0u);
    }
    delete a;
    delete b;
}

// An answer held in memory: nothing reaches the descriptor until it is sent, and then the
// very bytes a stream writing straight would have written, record marks and all; a send to a
// peer that reads nothing fails at the send time-out.
TEST(BvStream, AHeldAnswerIsSentLaterAsTheSameBytes) {
    auto answer = [](BvStream& s) {
        s.encode();
        int head = 31;
        string big(std::string(10000, 'q').c_str());  // several fragments of the buffer
        return s.route(head) && s.route(big) && s.endofrecord(TRUE) && s.route(head) && s.endofrecord(TRUE);
    };
    datum d = {nullptr, 0};
    BvStream straight(&d, XDR_ENCODE);
    ASSERT_TRUE(answer(straight));
    const std::vector<char> want(straight.memoryBytes());

    FileDesc *a, *b;
    ASSERT_EQ(FileDesc::socketPair(a, b), 0);
    {
        BvStream s(a, false);
        s.holdOutput(1u << 20);
        ASSERT_TRUE(answer(s));
        EXPECT_EQ(s.heldBytes(), want.size());
        char c;
        EXPECT_EQ(recv(b->fd(), &c, 1, MSG_DONTWAIT), -1);
        ASSERT_TRUE(s.sendHeld());
        EXPECT_EQ(s.heldBytes(), 0u);
        std::vector<char> got(want.size());
        size_t n = 0;
        while (n < got.size()) {
            ssize_t r = recv(b->fd(), got.data() + n, got.size() - n, 0);
            ASSERT_GT(r, 0);
            n += (size_t)r;
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(recv(b->fd(), &c, 1, MSG_DONTWAIT), -1);
    }
    // Beyond the most kept, what was kept and the rest are written as they come: the same bytes.
    {
        BvStream s(a, false);
        s.holdOutput(6000);
        std::vector<char> got;
        std::thread reader([&] {
            char buf[4096];
            while (got.size() < want.size()) {
                ssize_t r = recv(b->fd(), buf, sizeof buf, 0);
                if (r <= 0) break;
                got.insert(got.end(), buf, buf + r);
            }
        });
        EXPECT_TRUE(answer(s));
        EXPECT_EQ(s.heldBytes(), 0u);
        EXPECT_TRUE(s.sendHeld());
        reader.join();
        EXPECT_EQ(got, want);
    }
    timeval tv{1, 0};
    ASSERT_EQ(setsockopt(a->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
    {
        BvStream s(a, false);
        s.holdOutput(16u << 20);
        s.encode();
        string big(std::string(8 << 20, 'x').c_str());
        ASSERT_TRUE(s.route(big) && s.endofrecord(TRUE));
        EXPECT_FALSE(s.sendHeld());
    }
    delete a;
    delete b;
}

// Counts the writes made to its descriptor.
class CountingFileDesc : public FileDesc {
public:
    explicit CountingFileDesc(int fd) : FileDesc(fd) {}
    ssize_t write(const void* buf, size_t n) override {
        ++writes;
        return FileDesc::write(buf, n);
    }
    int writes = 0;
};

// With its fragments coalesced, a record longer than the send buffer reaches a stream socket
// in one write (at most 256 KiB wait for the record's end), as the very bytes of the fragments
// the buffer makes; a datagram socket still gets one datagram per fragment; the fragments of a
// record never ended still reach the peer when the stream goes away; a stream that does not
// coalesce writes each fragment as it comes.
TEST(BvStream, TheFragmentsOfARecordGoOutInOneWriteAsTheSameBytes) {
    auto record = [](BvStream& s, size_t bytes, bool end) {
        s.encode();
        int head = 7;
        string big(std::string(bytes, 'r').c_str());
        return s.route(head) && s.route(big) && (!end || s.endofrecord(TRUE));
    };
    struct Case {
        int type;
        size_t bytes;
        bool end;
        bool coalesce;
        int mostWrites;
    } cases[] = {
        {SOCK_STREAM, 100, true, true, 1},
        {SOCK_STREAM, 20000, true, true, 1},    // five fragments of the 4 KiB buffer
        {SOCK_STREAM, 600000, true, true, 3},   // about 150 fragments
        {SOCK_STREAM, 20000, false, true, 1},   // the four whole fragments, at the stream's end
        {SOCK_DGRAM, 20000, true, true, 5},
        {SOCK_STREAM, 20000, true, false, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.type == SOCK_STREAM ? "stream " : "datagram ") << c.bytes
                                        << (c.end ? "" : " not ended") << (c.coalesce ? "" : " not coalesced"));
        datum d = {nullptr, 0};
        std::vector<char> want;
        {
            BvStream straight(&d, XDR_ENCODE);
            ASSERT_TRUE(record(straight, c.bytes, c.end));
            want = straight.memoryBytes();
        }
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, c.type, 0, sv), 0);
        CountingFileDesc* a = new CountingFileDesc(sv[0]);
        std::vector<char> got;
        std::thread reader([&] {
            std::vector<char> buf(65536);
            while (got.size() < want.size()) {
                ssize_t r = recv(sv[1], buf.data(), buf.size(), 0);
                if (r <= 0) break;
                got.insert(got.end(), buf.data(), buf.data() + r);
            }
        });
        {
            BvStream s(a, false);
            if (c.coalesce) s.coalesceFragments();
            EXPECT_TRUE(record(s, c.bytes, c.end));
        }
        reader.join();
        EXPECT_EQ(got, want);
        if (c.type == SOCK_DGRAM || !c.coalesce) EXPECT_EQ(a->writes, c.mostWrites);
        else EXPECT_LE(a->writes, c.mostWrites);
        delete a;
        close(sv[1]);
    }
}

// A request read ahead before its handler: the rest of the record being decoded, across its
// fragments, and not a byte of the record after it; a record that stops short fails once the
// read times out; at the limit the read ahead stops and the rest is read as it comes.
TEST(BvStream, TheRestOfARecordIsReadAheadAndNothingPastIt) {
    datum d = {nullptr, 0};
    BvStream out(&d, XDR_ENCODE);
    int head = 7, next = 9;
    string big(std::string(10000, 'q').c_str());  // three fragments of the 4096-byte buffer
    ASSERT_TRUE(out.route(head) && out.route(big) && out.endofrecord(TRUE));
    const size_t firstRecord = out.memoryBytes().size();
    ASSERT_TRUE(out.route(next) && out.endofrecord(TRUE));
    const std::vector<char> bytes(out.memoryBytes());
    const size_t secondRecord = bytes.size() - firstRecord;

    struct Case {
        const char* what;
        size_t sent;   // bytes written before the read ahead
        size_t limit;
        bool ok;
    } cases[] = {
        {"both records there", bytes.size(), 1 << 20, true},
        {"the first record only, the second still to come", firstRecord, 1 << 20, true},
        {"the first record short of ten bytes", firstRecord - 10, 1 << 20, false},
        {"short of ten bytes, a limit below the record's size", firstRecord - 10, 5000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FileDesc *a, *b;
        ASSERT_EQ(FileDesc::socketPair(a, b), 0);
        std::unique_ptr<FileDesc> writerEnd(a);
        b->setReadTimeout(1);
        BvStream in(b, true);
        ASSERT_EQ(writerEnd->write(bytes.data(), c.sent), (ssize_t)c.sent);
        int x = 0;
        ASSERT_TRUE(in.route(x));
        EXPECT_EQ(x, 7);
        EXPECT_EQ(in.readRecordAhead(c.limit), c.ok);
        if (!c.ok) continue;
        // What is left in the socket is the second record, whole or not yet sent.
        char probe[64];
        ssize_t waiting = recv(b->fd(), probe, sizeof probe, MSG_PEEK | MSG_DONTWAIT);
        if (c.sent == bytes.size()) {
            EXPECT_EQ(waiting, (ssize_t)secondRecord);
        } else if (c.limit >= firstRecord) {
            EXPECT_EQ(waiting, -1);
        }
        if (c.sent < bytes.size()) {
            ASSERT_EQ(writerEnd->write(bytes.data() + c.sent, bytes.size() - c.sent),
                      (ssize_t)(bytes.size() - c.sent));
        }
        string got;
        ASSERT_TRUE(in.route(got));
        EXPECT_EQ(std::string(got.c_str()), std::string(big.c_str()));
        ASSERT_TRUE(in.skiprecord());
        ASSERT_TRUE(in.route(x));
        EXPECT_EQ(x, 9);
    }
}
