// Descriptors: TCP and Unix-domain connections on loopback, datagrams, the read time-out,
// and connections that cannot be made.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "tests/support/Skip.h"
#include "wire/FileDesc.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {

using brevtest::TempDir;

// A listening loopback TCP socket on a port the kernel chose.
int tcpListener(int& port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr*)&a, sizeof a);
    listen(s, 4);
    socklen_t len = sizeof a;
    getsockname(s, (sockaddr*)&a, &len);
    port = ntohs(a.sin_port);
    return s;
}

int unixBound(const std::string& path, int type) {
    int s = socket(AF_UNIX, type, 0);
    sockaddr_un a;
    socklen_t len;
    FileDesc::unixAddress(path.c_str(), &a, &len);
    bind(s, (sockaddr*)&a, len);
    if (type == SOCK_STREAM) listen(s, 4);
    return s;
}

}  // namespace

TEST(FileDesc, TcpAndUnixStreamConnectionsCarryBytes) {
    TempDir dir;
    int port = 0;
    int tl = tcpListener(port);
    std::string path = dir.path() + "/sock";
    int ul = unixBound(path, SOCK_STREAM);
    FileDesc* conns[2] = {FileDesc::connectTcp("127.0.0.1", port), FileDesc::connectUnix(path.c_str())};
    int listeners[2] = {tl, ul};
    for (int k = 0; k < 2; k++) {
        SCOPED_TRACE(k == 0 ? "tcp" : "unix");
        ASSERT_NE(conns[k], nullptr);
        FileDesc peer(accept(listeners[k], nullptr, nullptr));
        ASSERT_EQ(conns[k]->write("hello", 5), 5);
        char buf[8] = {};
        ASSERT_EQ(peer.read(buf, sizeof buf), 5);
        EXPECT_STREQ(buf, "hello");
        delete conns[k];
        EXPECT_EQ(peer.read(buf, sizeof buf), 0);  // the other end closed
    }
    close(tl);
    close(ul);
}

TEST(FileDesc, UnixDatagramsArriveWhole) {
    TempDir dir;
    std::string path = dir.path() + "/dgram";
    FileDesc server(unixBound(path, SOCK_DGRAM));
    FileDesc* c = FileDesc::unixDgram();
    ASSERT_NE(c, nullptr);
    sockaddr_un a;
    socklen_t len;
    ASSERT_EQ(FileDesc::unixAddress(path.c_str(), &a, &len), 0);
    ASSERT_EQ(c->sendto("ping", 4, 0, (sockaddr*)&a, len), 4);
    FileDesc* bound = FileDesc::connectUnixDgram(path.c_str());
    ASSERT_NE(bound, nullptr);
    ASSERT_EQ(bound->send("pong!", 5, 0), 5);
    char buf[16];
    sockaddr_storage from;
    socklen_t flen = sizeof from;
    EXPECT_EQ(server.recvfrom(buf, sizeof buf, 0, (sockaddr*)&from, &flen), 4);
    EXPECT_EQ(server.recvfrom(buf, sizeof buf, 0, nullptr, nullptr), 5);
    delete c;
    delete bound;
}

TEST(FileDesc, ConnectionsThatCannotBeMadeFail) {
    TempDir dir;
    int port = 0;
    int tl = tcpListener(port);
    close(tl);  // nobody listens there now
    errno = 0;
    EXPECT_EQ(FileDesc::connectTcp("127.0.0.1", port), nullptr);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(FileDesc::connectTcp("127.0.0.1", 0), nullptr);
    EXPECT_EQ(FileDesc::connectTcp("127.0.0.1", 70000), nullptr);
    EXPECT_EQ(FileDesc::connectTcp("", 9605), nullptr);
    EXPECT_EQ(FileDesc::connectUnix((dir.path() + "/absent").c_str()), nullptr);
    std::string longPath(200, 'x');
    EXPECT_EQ(FileDesc::connectUnix(longPath.c_str()), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(FileDesc, ReadGivesUpAfterTheTimeOut) {
    FileDesc *a, *b;
    ASSERT_EQ(FileDesc::socketPair(a, b), 0);
    b->setReadTimeout(1);
    char buf[4];
    errno = 0;
    EXPECT_EQ(b->read(buf, sizeof buf), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    delete a;
    delete b;
}

// A write with a time-out to a peer that reads nothing fails once it has waited that long for
// room; to a peer that reads, however little at a time, the whole write goes through. The
// socket itself keeps no time-out (a descriptor handed on takes none with it).
TEST(FileDesc, WriteGivesUpOnlyWhenThePeerReadsNothingForTheTimeOut) {
    FileDesc *a, *b;
    ASSERT_EQ(FileDesc::socketPair(a, b), 0);
    a->setWriteTimeout(1);
    const std::string big(8 << 20, 'x');
    errno = 0;
    EXPECT_EQ(a->write(big.data(), big.size()), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(a->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 0);
    delete a;
    delete b;

    ASSERT_EQ(FileDesc::socketPair(a, b), 0);
    a->setWriteTimeout(30);
    size_t got = 0;
    std::thread reader([b, &got, &big] {
        char buf[4096];
        while (got < big.size()) {
            ssize_t n = ::read(b->fd(), buf, sizeof buf);
            if (n <= 0) break;
            got += (size_t)n;
        }
    });
    EXPECT_EQ(a->write(big.data(), big.size()), (ssize_t)big.size());
    reader.join();
    EXPECT_EQ(got, big.size());
    delete a;
    delete b;
}

// A read with a time-out takes what is waiting at once and waits only when nothing is: from a
// socket or a pipe, bytes waiting, bytes that come later, nothing (the time-out) and the
// peer's end.
TEST(FileDesc, ReadWithATimeOutTakesWhatIsWaitingOrWaitsForIt) {
    for (bool socket : {true, false}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        FileDesc *w = nullptr, *r = nullptr;
        if (socket) {
            ASSERT_EQ(FileDesc::socketPair(w, r), 0);
        } else {
            int p[2];
            ASSERT_EQ(pipe(p), 0);
            r = new FileDesc(p[0]);
            w = new FileDesc(p[1]);
        }
        r->setReadTimeout(1);
        char buf[8] = {};
        ASSERT_EQ(w->write("abcd", 4), 4);
        EXPECT_EQ(r->read(buf, sizeof buf), 4);
        EXPECT_EQ(std::string(buf, 4), "abcd");
        // Nothing waiting: the read waits its time-out out.
        errno = 0;
        EXPECT_EQ(r->read(buf, sizeof buf), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        // Bytes written while the read waits for them.
        r->setReadTimeout(30);
        std::thread later([w] { EXPECT_EQ(w->write("efg", 3), 3); });
        EXPECT_EQ(r->read(buf, sizeof buf), 3);
        later.join();
        EXPECT_EQ(std::string(buf, 3), "efg");
        // The descriptor that was read still writes (a socket pair both ways).
        if (socket) {
            ASSERT_EQ(r->write("h", 1), 1);
            EXPECT_EQ(w->read(buf, 1), 1);
            EXPECT_EQ(buf[0], 'h');
        }
        delete w;
        EXPECT_EQ(r->read(buf, sizeof buf), 0);
        delete r;
    }
}

TEST(FileDesc, ClosedOrReleasedDescriptorIsNotUsed) {
    FileDesc *a, *b;
    ASSERT_EQ(FileDesc::socketPair(a, b), 0);
    int raw = a->release();
    EXPECT_EQ(a->fd(), -1);
    char c = 'x';
    EXPECT_EQ(a->write(&c, 1), -1);
    EXPECT_EQ(a->read(&c, 1), -1);
    delete a;  // closes nothing
    EXPECT_EQ(write(raw, &c, 1), 1);
    close(raw);
    delete b;
}

namespace {

bool present(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The checks of a file made to be named, in `dir`; the first that failed, or "".
std::string namingFaults(const std::string& dir) {
    auto write = [](FileDesc* f, const std::string& text) {
        return f->write(text.data(), text.size()) == static_cast<ssize_t>(text.size());
    };
    std::string fresh = dir + "/fresh";
    FileDesc* f = FileDesc::createToName(fresh.c_str(), 0600);
    if (!f) return "not made";
    if (present(fresh)) return "named before nameAs";
    if (!write(f, "first")) return "not written";
    if (present(fresh)) return "named while written";
    if (!f->nameAs(fresh.c_str())) return std::string("not named: ") + strerror(errno);
    if (!f->nameAs(fresh.c_str())) return "a named file refuses its name again";
    delete f;
    if (brevtest::readFile(fresh) != "first") return "wrong contents under the name";
    // A file of the name is replaced; a link there is replaced, not followed.
    f = FileDesc::createToName(fresh.c_str(), 0600);
    if (!f || !write(f, "second") || !f->nameAs(fresh.c_str())) return "an older file was not replaced";
    delete f;
    if (brevtest::readFile(fresh) != "second") return "the older file's contents stayed";
    std::string target = dir + "/target", link = dir + "/link";
    std::ofstream(target) << "target";
    if (symlink(target.c_str(), link.c_str()) != 0) return "no link made";
    f = FileDesc::createToName(link.c_str(), 0600);
    if (!f || !write(f, "third") || !f->nameAs(link.c_str())) return "a link was not replaced";
    delete f;
    struct stat st;
    if (lstat(link.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "the link is still a link";
    if (brevtest::readFile(target) != "target") return "the link was followed";
    // A file never named leaves nothing.
    f = FileDesc::createToName((dir + "/dropped").c_str(), 0600);
    if (!f || !write(f, "gone")) return "the dropped file was not made";
    delete f;
    if (present(dir + "/dropped")) return "a file never named was left";
    return "";
}

}  // namespace

// A file made to be named has no name until nameAs, then its contents are under the name; an
// older file or a link of that name is replaced. The same for a process without privileges
// (which older kernels let name the file only through /proc).
TEST(FileDesc, AFileMadeToBeNamedAppearsOnlyOnceNamed) {
    TempDir tmp{"fd_name"};
    ASSERT_TRUE(tmp.made());
    EXPECT_EQ(namingFaults(tmp.path()), "");
    if (geteuid() != 0) BREV_SKIP_UNLESS_CI("the unprivileged case needs root to take another user's id");
    std::string dir = tmp.path() + "/nobody";
    ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string why = setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0
                              ? namingFaults(dir)
                              : std::string("cannot become nobody");
        ssize_t w = ::write(p[1], why.data(), why.size());
        _exit(w == static_cast<ssize_t>(why.size()) ? 0 : 1);
    }
    close(p[1]);
    std::string why;
    char buf[256];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) why.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(why, "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
