// The whole job list the central manager asks for (SendAllJobs): it is written out without
// the daemon's thread control, so a central manager that reads it slowly holds up no other
// handler, and what it reads is, to the byte, the jobs routed one after another and the count.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "daemon/CommandDriver.h"
#include "model/Job.h"
#include "schedd/SqCommandTable.h"
#include "schedd/SqDaemon.h"
#include "schedd/tests/SqTestSupport.h"
#include "tests/support/Wait.h"
#include "thread/Thread.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/FileDesc.h"
#include "wire/ManagerMessages.h"
#include "wire/Transactions.h"

namespace {

// Everything readable on fd until its writer closes.
std::vector<char> readAll(int fd) {
    std::vector<char> got;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

}  // namespace

TEST(ScheddJobList, GoesOutWithoutTheControlAndAsTheJobsRoutedInOrder) {
    SqDaemon* d = new SqDaemon(1);
    // Far more than a socket's buffers hold, so that the writer waits for its reader.
    const int kJobs = 3000;
    std::map<int, Job*> byNumber;
    for (int i = 1; i <= kJobs; i++) {
        Job* j = sqtest::makeJob(i);
        ASSERT_EQ(d->insertJob(static_cast<SqJob*>(j), 1), 0);
        byNumber[j->number] = j;
    }
    const CommandRow* row = scheddCommandRow(Trans::SendAllJobs);
    ASSERT_NE(row, nullptr);

    FileDesc *client = nullptr, *server = nullptr;
    ASSERT_EQ(FileDesc::socketPair(client, server), 0);
    {
        BvStream out(client, false);
        out.encode();
        ASSERT_TRUE(brev::wire::SendAllJobsRequest().encode(out));
        ASSERT_TRUE(out.endofrecord(TRUE));
    }
    std::atomic<bool> done{false};
    std::thread handler([&] {
        BvStream in(server, true);
        brev::setRequestThreads(row->threads);
        in.decode();
        row->driver(in, nullptr, static_cast<BvNetProcess*>(d));
        done = true;
    });

    // The list has begun to arrive and nobody reads it: the handler waits on its reader.
    pollfd p{client->fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    std::atomic<bool> gained{false};
    std::thread other([&] {
        Thread::gainControl();
        gained = true;
        Thread::loseControl();
    });
    bool free = brevtest::waitUntil([&] { return gained.load(); }, std::chrono::seconds(10));
    EXPECT_TRUE(free) << "another thread waited for the control while the job list was being read";
    EXPECT_FALSE(done.load());

    std::vector<char> got = readAll(client->fd());
    other.join();
    handler.join();
    ASSERT_TRUE(done.load());

    // Decoded: every job once and the count.
    std::vector<int> order;
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::thread feed([&] {
            size_t at = 0;
            while (at < got.size()) {
                ssize_t n = write(sv[0], got.data() + at, got.size() - at);
                if (n <= 0) break;
                at += (size_t)n;
            }
            close(sv[0]);
        });
        BvStream back(new FileDesc(sv[1]), true);
        back.decode();
        brev::wire::JobListAnswer answer;
        EXPECT_TRUE(answer.decode(back));
        feed.join();
        EXPECT_EQ(answer.count, kJobs);
        ASSERT_EQ(answer.jobs.size(), (size_t)kJobs);
        for (Element* e : answer.jobs) {
            Job* j = dynamic_cast<Job*>(e);
            order.push_back(j ? j->number : -1);
            disposeElement(e);
        }
    }
    // The bytes: the same jobs in the same order routed straight onto a stream of the same kind.
    std::vector<char> expected;
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::thread reader([&] { expected = readAll(sv[1]); });
        {
            BvStream s(new FileDesc(sv[0]), true);
            s.encode();
            for (int n : order) {
                ASSERT_EQ(byNumber.count(n), 1u) << n;
                s.setRouteWord(routeWord(BV_SCHEDD, BV_NEGOTIATOR, Trans::SendAllJobs));
                Element* e = byNumber[n];
                ASSERT_TRUE(s.route(e));
            }
            ASSERT_TRUE(brev::wire::JobListAnswer::encodeEnd(s, kJobs));
            ASSERT_TRUE(s.endofrecord(TRUE));
        }
        reader.join();
        close(sv[1]);
    }
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the job list's bytes differ from the jobs routed one after another";
    delete client;
}
