// The open-socket socket: a command word, then one descriptor with its check data.
#include <memory>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "StarterHarness.h"
#include "model/Job.h"
#include "daemon/SingleThread.h"
#include "starter/SerialMgr.h"
#include "starter/Starter.h"

using namespace starter_test;

namespace {

class SlaveMgr : public SerialMgr {
public:
    using SerialMgr::SerialMgr;
    void runSlaveTask(int fd, int command) override {
        commands.push_back(command);
        ::close(fd);
    }
    std::vector<int> commands;
};

int connectTo(const std::string& path) {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::connect(s, (sockaddr*)&a, sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Sends `bytes` of the command word, then (when passFd) one descriptor with check data
// whose first byte is `first`; waits until the starter closes the connection.
void exchange(const std::string& path, int command, int bytes, bool passFd, char first) {
    int s = connectTo(path);
    ASSERT_GE(s, 0);
    ASSERT_EQ(::write(s, &command, bytes), bytes);
    if (passFd) {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        char data[32] = {};
        data[0] = first;
        struct iovec iov {data, sizeof data};
        union {
            struct cmsghdr h;
            char buf[CMSG_SPACE(sizeof(int))];
        } control;
        std::memset(&control, 0, sizeof control);
        struct msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof control.buf;
        struct cmsghdr* h = CMSG_FIRSTHDR(&msg);
        h->cmsg_level = SOL_SOCKET;
        h->cmsg_type = SCM_RIGHTS;
        h->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(h), &p[0], sizeof(int));
        ASSERT_GT(::sendmsg(s, &msg, 0), 0);
        ::close(p[0]);
        ::close(p[1]);
    } else if (bytes < (int)sizeof command) {
        ::shutdown(s, SHUT_WR);
    }
    char c;
    while (::read(s, &c, 1) > 0) {
    }
    ::close(s);
}

TEST(StarterOpenSocket, OnlyValidCommandsWithCheckedDataReachTheJobManager) {
    StarterRun run;
    run.prepare();
    Starter starter;
    Job* job = run.makeJob(run.dir, "prog", "");
    std::unique_ptr<Job> ownJob(job);  // the starter does not own its job here
    starter.job = job;
    SlaveMgr* mgr = new SlaveMgr(job);
    starter.jobMgr = mgr;
    string error;
    ASSERT_EQ(starter.enableBaseUnixSocket(error), 0) << error.c_str();
    std::string path = starter.posListen.path.str();

    std::thread client([&] {
        exchange(path, 76, 4, true, 0);    // handed to the job manager
        exchange(path, 167, 2, false, 0);  // a short command word
        exchange(path, 75, 4, false, 0);   // not a command of this socket
        exchange(path, 130, 4, true, 'a'); // check data not zero
        exchange(path, 130, 4, true, 0);   // the listener still serves
        SingleThread::post([] { SingleThread::stopDispatcher(0); });
    });
    int guard = SingleThread::setTimer(20000, [] { SingleThread::stopDispatcher(1); });
    EXPECT_EQ(SingleThread::dispatcher(), 0);
    SingleThread::cancelTimer(guard);
    client.join();
    EXPECT_EQ(mgr->commands, (std::vector<int>{76, 130}));
    starter.jobMgr = nullptr;
    starter.posListen.close();
    delete mgr;
}

}  // namespace
