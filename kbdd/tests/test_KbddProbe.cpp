// The keyboard probe against an X server played here: the idle threshold, the poll-counter
// rule of re-initialisation, one connection kept across re-initialisations; and the daemon's
// parameter step on SIGHUP, with its notices arriving on a datagram socket of the test.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "config/BvConfig.h"
#include "kbdd/Kbdd.h"
#include "kbdd/KbddLinux.h"
#include "tests/support/FakePeer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

namespace {

struct FakeServer {
    std::atomic<bool> up{true};       // the server accepts connections
    std::atomic<bool> queryOk{true};  // the idle query answers
    std::atomic<long> idle{60000};    // milliseconds
    // When set (milliseconds), the probe's clock; otherwise the monotonic one, and with
    // `inputAt` set the idle time is the time since then on that clock.
    std::atomic<long long> clock{-1}, inputAt{-1};
    std::atomic<int> attempts{0}, opens{0}, closes{0}, queries{0}, sent{0};
};

char displays[64];

long long monoMs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

class FakeX : public KbddLinux {
public:
    FakeX(Kbdd* d, FakeServer& s, bool sends = false) : KbddLinux(d), s_(s), sends_(sends) {}
    ~FakeX() override {
        if (display) xCloseDisplay(display);
        display = nullptr;
    }
    void update_startd() override {
        s_.sent++;
        if (sends_) KbddLinux::update_startd();
    }

protected:
    Display* xOpenDisplay(const char*) override {
        s_.attempts++;
        if (!s_.up) return nullptr;
        return reinterpret_cast<Display*>(&displays[s_.opens++ % 64]);
    }
    void xCloseDisplay(Display*) override { s_.closes++; }
    int xQueryExtension(Display*) override { return 1; }
    int xQueryInfo(Display*, Window, XScreenSaverInfo* info) override {
        s_.queries++;
        if (!s_.queryOk) return 0;
        info->idle = s_.inputAt >= 0 ? (unsigned long)(KbddLinux::monotonicMs() - s_.inputAt) : (unsigned long)s_.idle.load();
        return 1;
    }
    long long monotonicMs() override { return s_.clock >= 0 ? s_.clock.load() : KbddLinux::monotonicMs(); }
    int xDefaultScreen(Display*) override { return 0; }
    Window xRootWindow(Display*, int) override { return 1; }

private:
    FakeServer& s_;
    bool sends_;
};

// One tick as the keyboard timer runs it: under the configuration lock for read.
void tick(KbddLinux& p, int n = 1) {
    for (int i = 0; i < n; i++) {
        SemaphoreConfig::pr();
        p.checkKeyboard();
        SemaphoreConfig::v();
    }
}

}  // namespace

TEST(KbddProbe, InputIsReportedOnlyWhenIdleIsBelowTheInterval) {
    struct Case {
        long idle;
        int sent;
    } cases[] = {{0, 1}, {4999, 1}, {5000, 0}, {5001, 0}, {2147483647L, 0}};
    for (const Case& c : cases) {
        FakeServer s;
        s.idle = c.idle;
        FakeX p(nullptr, s);  // without a daemon the interval is the default 5000 ms
        tick(p);
        EXPECT_EQ(s.sent.load(), c.sent) << c.idle;
        EXPECT_EQ(p.idleTime, (int)c.idle);
    }
}

// A tick that comes after more than an interval still reports input that came since the
// tick before; one on time keeps the interval's threshold, and a failed query forgets when
// the last one answered.
TEST(KbddProbe, ALateTickReportsTheInputSinceTheTickBefore) {
    struct Tick {
        long long clock;
        long idle;
        int queryOk;
        int sent;
    } ticks[] = {
        {0, 60000, 1, 0},       // the first: the interval alone
        {7000, 6000, 1, 1},     // 7 s late; input 6 s ago, after the tick before
        {14500, 7500, 1, 0},    // 7.5 s late; idle since before the tick before
        {19500, 4999, 1, 1},    // on time: below the interval
        {24500, 5000, 1, 0},    // on time: the interval itself is idle
        {30000, 9000, 0, 0},    // the query fails
        {90000, 9000, 1, 0},    // the next that answers has no tick before it
    };
    FakeServer s;
    FakeX p(nullptr, s);
    p.pollsPerUpdate = 1;
    int sent = 0;
    for (const Tick& t : ticks) {
        s.clock = t.clock;
        s.idle = t.idle;
        s.queryOk = t.queryOk != 0;
        tick(p);
        sent += t.sent;
        EXPECT_EQ(s.sent.load(), sent) << "at " << t.clock;
    }
}

TEST(KbddProbe, WithoutAServerTheDisplayIsTriedEveryPollsPerUpdateTicks) {
    struct Case {
        int pollsPerUpdate, ticks, attempts;
    } cases[] = {{24, 49, 3}, {24, 24, 1}, {1, 5, 5}, {3, 7, 3}};
    for (const Case& c : cases) {
        brevtest::LogCapture log(0x1);
        FakeServer s;
        s.up = false;
        FakeX p(nullptr, s);
        p.pollsPerUpdate = c.pollsPerUpdate;
        tick(p, c.ticks);
        EXPECT_EQ(s.attempts.load(), c.attempts) << c.pollsPerUpdate << " " << c.ticks;
        EXPECT_EQ(log.count("Could not open display\n"), c.attempts);
        EXPECT_EQ(log.count("Connection failed on ':0'\n"), c.attempts);
        EXPECT_EQ(s.sent.load(), 0);
        EXPECT_EQ(s.queries.load(), 0);
    }
}

TEST(KbddProbe, AFailedQueryIsRetriedWhenTheCounterNextPassesZero) {
    FakeServer s;
    s.idle = 100;
    FakeX p(nullptr, s);
    p.pollsPerUpdate = 4;
    tick(p);  // the first tick connects; the counter moves to 1 and then stays while usable
    tick(p, 2);
    EXPECT_EQ(s.attempts.load(), 1);
    EXPECT_EQ(s.sent.load(), 3);
    EXPECT_EQ(p.pollCounter, 1);
    s.queryOk = false;
    tick(p);  // fails: unusable
    EXPECT_EQ(p.extensionUsable, 0);
    EXPECT_EQ(p.idleTime, 2147483647);
    s.queryOk = true;
    tick(p, 3);  // the counter goes 1, 2, 3 and wraps to 0: no attempt yet
    EXPECT_EQ(s.attempts.load(), 1);
    tick(p);
    EXPECT_EQ(s.attempts.load(), 2);
    EXPECT_EQ(s.sent.load(), 4);
}

TEST(KbddProbe, ReinitialisationsKeepOneConnection) {
    FakeServer s;
    s.queryOk = false;
    {
        FakeX p(nullptr, s);
        p.pollsPerUpdate = 1;
        tick(p, 10);
        EXPECT_EQ(s.opens.load(), 10);
        EXPECT_EQ(s.opens - s.closes, 1);
        EXPECT_EQ(s.sent.load(), 0);
    }
    EXPECT_EQ(s.opens.load(), s.closes.load());
}

namespace {
FakeServer* daemonServer = nullptr;
KbddGeneric* fakeProbe(Kbdd* d) { return new FakeX(d, *daemonServer, true); }
}  // namespace

TEST(KbddDaemonParams, ZeroSettingsGiveTheDefaultsAndSighupChangesPeriodAndThreshold) {
    brevtest::TestCluster tc;
    const std::string d = tc.dir();
    mkdir((d + "/comm").c_str(), 0755);
    mkdir((d + "/log").c_str(), 0755);
    tc.set("COMM", d + "/comm");
    tc.set("KBDD_LOG", d + "/log/KbddLog");
    tc.set("POLLING_FREQUENCY", "0");
    tc.set("POLLS_PER_UPDATE", "0");
    tc.machine("node1", "127.0.0.1");
    tc.write();
    for (auto& [k, v] : tc.env("node1")) setenv(k.c_str(), v.c_str(), 1);

    // The execution daemon's datagram socket, played here.
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string path = d + "/comm/startd_dgram_sun";
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(bind(sock, (sockaddr*)&sa, sizeof sa), 0);
    std::atomic<int> received{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char buf[512];
        while (!done) {
            timeval tv{0, 100000};
            setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (recv(sock, buf, sizeof buf, 0) > 0) received++;
        }
    });

    FakeServer s;
    s.idle = 1500;  // below the default interval and a 2-second one, above a 1-second one
    daemonServer = &s;
    Kbdd::allocProbe = &fakeProbe;
    {
        Kbdd k;
        k.config();
        std::string log = brevtest::readFile(d + "/log/KbddLog");
        EXPECT_NE(log.find("Set POLLING_FREQENCY to 5\n"), std::string::npos) << log;
        EXPECT_NE(log.find("Set POLLS_PER_UPDATE to 24\n"), std::string::npos) << log;
        EXPECT_NE(log.find("***          BREV_KBDD STARTING UP          ***"), std::string::npos) << log;
        EXPECT_EQ(k.timer().interval(), 5000);
        EXPECT_EQ(k.pollingInterval(), 5000);

        tc.set("POLLING_FREQUENCY", "1");
        tc.set("POLLS_PER_UPDATE", "3");
        tc.write();
        k.handleSighup();
        EXPECT_EQ(k.timer().interval(), 1000);
        EXPECT_EQ(k.pollingInterval(), 1000);
        EXPECT_EQ(dynamic_cast<KbddLinux*>(k.probe())->pollsPerUpdate, 3);
        // Ticks now come every second; the last input was 1.5 s before the first of them,
        // and none came since: nothing is sent, however late a tick comes.
        s.inputAt = monoMs() - 1500;
        int q = s.queries;
        ASSERT_TRUE(brevtest::waitUntil([&] { return s.queries >= q + 1; }));
        int sent = s.sent;
        ASSERT_TRUE(brevtest::waitUntil([&] { return s.queries >= q + 3; }));
        EXPECT_EQ(s.sent.load(), sent);

        tc.set("POLLING_FREQUENCY", "2");
        tc.write();
        k.handleSighup();
        EXPECT_EQ(k.timer().interval(), 2000);
        // A 2-second threshold: the next tick reports 1.5 s of idleness as input.
        s.inputAt = -1;
        received = 0;
        ASSERT_TRUE(brevtest::waitUntil([&] { return received >= 1; }, std::chrono::seconds(30)));
        EXPECT_GE(s.sent.load(), 1);
    }
    done = true;
    reader.join();
    close(sock);
    Kbdd::allocProbe = &allocKbddLinux;
    daemonServer = nullptr;
}
