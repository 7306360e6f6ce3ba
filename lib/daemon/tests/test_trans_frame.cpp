// The transaction frame: route words, reference counts, and the command driver's steps
// on a connected pair of sockets.
#include <gtest/gtest.h>

#include "EchoTransaction.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "model/Machine.h"
#include "daemon/CommandDriver.h"
#include "daemon/EOTCmd.h"
#include "wire/FileDesc.h"
#include "daemon/ListenInfo.h"
#include "daemon/NetGlue.h"

using namespace nettest;
using namespace brevtest;

// The word packs the sender into the top 4 bits, the receiver into the next 4 and the number into
// the low 24. Sender 2, receiver 0x13 and number 1 give 0x23000001, because 0x13 & 0xF is 3.
TEST(TransactionFrame, RouteWordKeepsFourBitKindsAndTwentyFourBitNumbers) {
    struct {
        int sender, receiver, number;
        unsigned word;
    } cases[] = {
        {2, 3, 7, 0x23000007u},
        {2, 4, 0, 0x24000000u},
        {4, 2, 63, 0x4200003Fu},
        {2, 0x13, 1, 0x23000001u},               // receiver above 15 keeps its low 4 bits
        {2, 4, 0x1234567, 0x24234567u},          // number keeps its low 24 bits
        {0x1A, 4, 5, 0xA4000005u},               // sender keeps its low 4 bits
    };
    for (auto& c : cases) {
        unsigned w = routeWord(c.sender, c.receiver, c.number);
        EXPECT_EQ(w, c.word) << c.sender << "," << c.receiver << "," << c.number;
        // The expected values are masked too, since the word can only give back the bits it kept:
        // 0x1234567 comes back as 0x234567.
        EXPECT_EQ(routeSender(w), c.sender & 0xF);
        EXPECT_EQ(routeReceiver(w), c.receiver & 0xF);
        EXPECT_EQ(routeNumber(w), c.number & 0xFFFFFF);
    }
    // The marker's transaction number is 0, so its route flag is made of the two kinds alone.
    EOTCmd eot(BV_SOCK_STREAM);
    eot.senderKind = 2;
    eot.receiverKind = 3;
    EXPECT_EQ(eot.routeFlag(), 0x23000000u);
}

namespace {
// The destructor writes through a pointer to the test's own flag, so destruction can be seen after
// the object is gone. The flag has to outlive the probe.
struct Probe : OutboundTransAction {
    int* gone;
    explicit Probe(int* g) : OutboundTransAction(1, BV_SOCK_STREAM), gone(g) {}
    ~Probe() override { *gone = 1; }
    void do_command() override {}
};
}  // namespace

// A new action starts with a count of 0, as the first get_ref returns 1. Both calls return the
// count after the change, and once rel_ref has returned 0 the pointer must not be used again, so
// only the flag is read.
TEST(TransactionFrame, LastReleaseDestroysAndACountBelowZeroStops) {
    int gone = 0;
    Probe* p = new Probe(&gone);
    EXPECT_EQ(p->get_ref("a"), 1);
    EXPECT_EQ(p->get_ref("b"), 2);
    EXPECT_EQ(p->rel_ref("b"), 1);
    EXPECT_EQ(gone, 0);
    EXPECT_EQ(p->rel_ref("a"), 0);
    EXPECT_EQ(gone, 1);
    // The block runs in a child process, so the abort it expects does not end the test program.
    EXPECT_DEATH(
        {
            int g2 = 0;
            Probe* q = new Probe(&g2);
            q->rel_ref("never taken");
        },
        "");
}

namespace {
// Handlers for the driver: answer, refuse, fail, and run three times.
struct AnswerIn : InboundTransAction {
    using InboundTransAction::InboundTransAction;
    void do_command() override { status = echoAnswer(stream); }
};
struct RefuseIn : AnswerIn {
    using AnswerIn::AnswerIn;
    // Static, because the driver makes the handler from its type and the test never holds the
    // object.
    static int ran;
    int commandFilter() override { return 1; }
    void do_command() override { ran = 1; }
};
int RefuseIn::ran = 0;
struct FailIn : AnswerIn {
    using AnswerIn::AnswerIn;
    // A failed route leaves status false, which the driver is expected to turn into return value 0
    // and one more failed request.
    void do_command() override {
        string s;
        stream.decode();
        status = stream.route(s);  // the peer sent an int and closed: this fails
    }
};
struct AgainIn : AnswerIn {
    using AnswerIn::AnswerIn;
    static int runs;
    void do_command() override {
        // Runs 1 and 2 ask for another turn and run 3 does not, so the counter ends at 3 while the
        // peer's received count rises by only 1.
        if (++runs < 3) askReExecute();
    }
};
int AgainIn::runs = 0;

// Captures what the log writes to standard error meanwhile.
class StderrCapture {
public:
    StderrCapture() : path_(dir_.file("err")) {
        // Text already buffered has to go out before descriptor 2 is switched, or it would land in
        // the capture file.
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    // Call this once for each capture: it puts the real standard error back, closes the saved copy
    // and only then reads the file.
    std::string done() {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        return readFile(path_);
    }

private:
    // Declared before path_, which is built from it in the constructor.
    TempDir dir_;
    std::string path_;
    int saved_;
};

// The whole request is written before the driver starts, so one thread is enough: the bytes wait
// in the socket until they are read.
int runDriver(CommandDriverFn fn, int value, bool closeAfter, Machine* peer) {
    FileDesc *a = nullptr, *b = nullptr;
    // ASSERT_ macros return without a value, so a function returning int has to use EXPECT_.
    EXPECT_EQ(FileDesc::socketPair(a, b), 0);
    {
        BvStream out(a, false);
        out.encode();
        int v = value;
        out.route(v);
        out.endofrecord(TRUE);
    }
    if (closeAfter) a->close();
    BvStream in(b, true);
    in.decode();
    int rc = fn(in, peer, nullptr);
    delete a;
    return rc;
}
}  // namespace

TEST(TransactionFrame, DriverRunsFiltersAndCountsEachRequest) {
    dprintf_init("frametest");
    dprintf_set_mask(D_ALWAYS | D_SECURITY);  // the filter line is a security message
    Machine record(string("peer.example"));
    Machine* peer = &record;
    // The counters belong to the peer's machine record, which all the cases share, so each case
    // compares differences from its own starting values.
    TransActionCounter* c = brev::transactionCounterOf(peer);
    ASSERT_NE(c, nullptr);
    struct {
        const char* what;
        CommandDriverFn fn;
        bool closeAfter;
        int rc, received, failed;
        bool filterLine;
    } cases[] = {
        {"answered", CommandDriver<AnswerIn>::run, false, 1, 1, 0, false},
        {"refused with a live connection", CommandDriver<RefuseIn>::run, false, 1, 1, 0, true},
        {"failed on an open connection", CommandDriver<FailIn>::run, false, 0, 1, 1, false},
        {"run until it stops asking", CommandDriver<AgainIn>::run, false, 1, 1, 0, false},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        long long r0 = c->getData(TransActionCounter::RECEIVED);
        long long f0 = c->getData(TransActionCounter::RECEIVE_FAILED);
        StderrCapture cap;
        int rc = runDriver(k.fn, 5, k.closeAfter, peer);
        std::string err = cap.done();
        EXPECT_EQ(rc, k.rc);
        EXPECT_EQ(c->getData(TransActionCounter::RECEIVED) - r0, k.received);
        EXPECT_EQ(c->getData(TransActionCounter::RECEIVE_FAILED) - f0, k.failed);
        EXPECT_EQ(err.find("frametest: Filter prevented transaction from executing.") != std::string::npos,
                  k.filterLine)
            << err;
        // The cases after the refused one expect 0, so the mark of a refusal must not carry over
        // to the next request.
        EXPECT_EQ(brev::lastRequestRefused(), k.filterLine ? 1 : 0);
    }
    EXPECT_EQ(RefuseIn::ran, 0);
    EXPECT_EQ(AgainIn::runs, 3);
    EXPECT_EQ(Thread::haveControl(), 0);  // the driver gave the control back
}

TEST(TransactionFrame, EndOfBatchMarkerSendsAnEmptyRecordAtOnce) {
    FileDesc *a = nullptr, *b = nullptr;
    ASSERT_EQ(FileDesc::socketPair(a, b), 0);
    BvStream out(a, true);
    EOTCmd eot(BV_SOCK_STREAM);
    out.encode();
    out.setRouteWord(eot.routeFlag());
    ASSERT_TRUE(out.routeHeader());
    eot.executeCommand(&out);  // header record
    eot.executeCommand(&out);  // nothing written since: an empty record
    char buf[64];
    ssize_t n = 0;
    // The bytes may arrive in pieces, so n adds them up across polls, and a recv that finds
    // nothing yet returns -1 and is ignored.
    ASSERT_TRUE(waitUntil([&] {
        ssize_t k = recv(b->fd(), buf + n, sizeof buf - n, MSG_DONTWAIT);
        if (k > 0) n += k;
        return n >= 16;
    }));
    ASSERT_EQ(n, 16);  // mark + route word + version, then an empty record's mark
    EXPECT_EQ((unsigned char)buf[0], 0x80);
    // The first 12 bytes are three 4-byte words, so the second mark starts at byte 12. Its top bit
    // flags the last fragment and its low byte holds length 0.
    EXPECT_EQ((unsigned char)buf[12], 0x80);
    EXPECT_EQ(buf[15], 0);
    delete b;
}

// The port has to be set before the first identity() call, since later changes no longer show in
// the text.
TEST(TransactionFrame, ListeningEndpointsNameThemselves) {
    InetListenInfo inet(9605);
    EXPECT_EQ(inet.identity(), "port 9605");
    inet.port = 9606;
    EXPECT_EQ(inet.identity(), "port 9605");  // built on first use and kept
    UnixListenInfo ux("/tmp/frame.sock");
    EXPECT_EQ(ux.identity(), "path /tmp/frame.sock");
}
