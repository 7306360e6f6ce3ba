// The rows of the scheduler daemon's table that run on their own locks: each is served to
// its end while another thread holds the daemon's thread control, as the reports beside
// them are; a row under the control would wait until that thread lets go.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "daemon/CommandDriver.h"
#include "schedd/SqCommandTable.h"
#include "schedd/SqDaemon.h"
#include "tests/support/Wait.h"
#include "thread/Event.h"
#include "thread/Thread.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/FileDesc.h"
#include "wire/Transactions.h"

namespace {

SqDaemon* daemonObject() {
    static SqDaemon* d = new SqDaemon(1);
    return d;
}

// One request on a socket pair, its driver run on a thread of its own as a listener would.
struct Served {
    Trans trans;
    bool answered;  // the handler answers with one integer
    FileDesc *client = nullptr, *server = nullptr;
    std::unique_ptr<BvStream> in;
    std::thread runner;
    std::atomic<bool> done{false};
};

}  // namespace

TEST(ScheddOwnLockRows, AreServedWhileAnotherThreadHoldsTheControl) {
    SqDaemon* d = daemonObject();
    Event held, release;
    std::thread holder([&] {
        Thread::gainControl();
        held.do_post(0);
        release.wait();
        Thread::loseControl();
    });
    held.wait();

    // The central manager's enable of its queue (also from another cluster's), the log
    // switches and the dump of the log buffer.
    const struct {
        Trans trans;
        int value;  // the switch's value; -1: the request has no body
        bool answered;
    } cases[] = {
        {Trans::EnableNegotiatorQueue, -1, true},
        {Trans::RemoteEnableNegotiatorQueue, -1, true},
        {Trans::ControlLogging, 1, true},
        {Trans::ControlSavelogs, 1, true},
        {Trans::Dumplogs, -1, false},
    };
    std::vector<std::unique_ptr<Served>> served;
    for (const auto& c : cases) {
        const CommandRow* row = scheddCommandRow(c.trans);
        ASSERT_NE(row, nullptr) << transaction_name(c.trans);
        auto s = std::make_unique<Served>();
        s->trans = c.trans;
        s->answered = c.answered;
        ASSERT_EQ(FileDesc::socketPair(s->client, s->server), 0);
        {
            BvStream out(s->client, false);
            out.encode();
            if (c.value >= 0) {
                Element* e = Element::allocate_int(c.value);
                ASSERT_TRUE(out.route(e));
                disposeElement(e);
            }
            ASSERT_TRUE(out.endofrecord(TRUE));
        }
        s->in = std::make_unique<BvStream>(s->server, true);
        Served* p = s.get();
        CommandDriverFn driver = row->driver;
        Threads threads = row->threads;
        s->runner = std::thread([p, driver, threads, d] {
            brev::setRequestThreads(threads);
            p->in->decode();
            driver(*p->in, nullptr, static_cast<BvNetProcess*>(d));
            p->done = true;
        });
        served.push_back(std::move(s));
    }
    for (auto& s : served) {
        EXPECT_TRUE(brevtest::waitUntil([&] { return s->done.load(); }, std::chrono::seconds(10)))
            << transaction_name(s->trans) << " waited for the control";
        if (s->done && s->answered) {
            BvStream back(s->client, false);
            back.decode();
            int answer = -1;
            EXPECT_TRUE(back.route(answer)) << transaction_name(s->trans);
            EXPECT_EQ(answer, 1) << transaction_name(s->trans);
        }
    }
    release.do_post(0);
    holder.join();
    for (auto& s : served) {
        s->runner.join();
        s->in.reset();
        delete s->client;
    }
}
