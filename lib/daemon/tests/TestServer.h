#pragma once
// The multi-threaded test daemon (the helper role "server"): TCP and Unix stream listeners on
// a free port and a path in BREV_HELPER_DIR; it writes "<dir>/port" once both are open.
//   40 Echo     answers the number plus one
//   42 Refused  its filter refuses every request
//   43 CmOnly   accepted only from the machine named in BREV_HELPER_CM
//   45 Throw    its handler throws
//   46 SkipEcho answers the number plus one after moving past its request's record itself
//   44 Note     (datagram, on "<dir>/srv.dgram" and the UDP port in "<dir>/udpport") logs
//               the number it carries
// BREV_HELPER_MACHINES (comma-separated) is the machine list of the peer check;
// BREV_HELPER_ADDRESS the one loopback address of the TCP listener (127.0.0.1 otherwise).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "EchoTransaction.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestRole.h"
#include "tests/support/Wait.h"
#include "model/Machine.h"
#include "daemon/BvNetProcess.h"
#include "daemon/PeerCheck.h"

namespace nettest {

class EchoIn : public InboundTransAction {
public:
    EchoIn(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override { status = echoAnswer(stream); }
};

class SkipEchoIn : public InboundTransAction {
public:
    SkipEchoIn(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        int v = 0;
        stream.decode();
        if (!stream.route(v) || !stream.skiprecord()) {
            status = 0;
            return;
        }
        int ack = v + 1;
        stream.encode();
        status = stream.route(ack) && stream.endofrecord(TRUE);
    }
};

class NoteIn : public InboundTransAction {
public:
    NoteIn(BvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        int v = 0;
        stream.decode();
        if ((status = stream.route(v))) dprintfx(D_ALWAYS, "TEST: note %d\n", v);
    }
};

class ThrowIn : public EchoIn {
public:
    using EchoIn::EchoIn;
    void do_command() override { throw std::runtime_error("handler fault"); }
};

class RefusedIn : public EchoIn {
public:
    using EchoIn::EchoIn;
    int commandFilter() override { return 1; }
};

class CmOnlyIn : public EchoIn {
public:
    using EchoIn::EchoIn;
    int commandFilter() override {
        const char* cm = getenv("BREV_HELPER_CM");
        return peerIsMachine(peer, string(cm ? cm : "")) ? 0 : 1;
    }
};

inline std::vector<string> splitList(const char* v) {
    std::vector<string> out;
    std::string s = v ? v : "";
    size_t p = 0;
    while (p <= s.size() && !s.empty()) {
        size_t c = s.find(',', p);
        std::string item = s.substr(p, c == std::string::npos ? std::string::npos : c - p);
        if (!item.empty()) out.push_back(string(item));
        if (c == std::string::npos) break;
        p = c + 1;
    }
    return out;
}

class TestServer : public BvNetProcess {
public:
    TestServer() : BvNetProcess(1) {}

    int initialize(int argc, char** argv) override {
        BvNetProcess::initialize(argc, argv);
        commands().add(40, "Echo", CommandDriver<EchoIn>::run);
        commands().add(42, "Refused", CommandDriver<RefusedIn>::run);
        commands().add(43, "CmOnly", CommandDriver<CmOnlyIn>::run);
        commands().add(44, "Note", CommandDriver<NoteIn>::run);
        commands().add(45, "Throw", CommandDriver<ThrowIn>::run);
        commands().add(46, "SkipEcho", CommandDriver<SkipEchoIn>::run);
        return 0;
    }
    void config() override {
        const char* m = getenv("BREV_HELPER_MACHINES");
        if (m) PeerCheck::instance().setMachines(splitList(m));
    }
    void startThreads() override {
        dir_ = getenv("BREV_HELPER_DIR");
        tcp_.port = 0;
        tcp_.loopbackOnly = 1;
        if (const char* a = getenv("BREV_HELPER_ADDRESS")) tcp_.address = string(a);
        ux_.path = string((dir_ + "/srv.sock").c_str());
        startStreamConnectionThread(&tcp_);
        startUnixConnectionThread(&ux_);
        dg_.path = string((dir_ + "/srv.dgram").c_str());
        startUnixDgramConnectThread(&dg_);
        udp_.port = 0;
        udp_.loopbackOnly = 1;
        startDgramConnectionThread(&udp_);
    }
    void handleOpenReturn(int rc) override {
        if (rc != 0) return;
        if (++opened_ == 4) {
            writeNumber("udpport", udp_.port);
            writeNumber("port", tcp_.port);
        }
    }
    void writeNumber(const char* name, int n) {
        std::string tmp = dir_ + "/" + name + ".tmp";
        FILE* f = fopen(tmp.c_str(), "w");
        fprintf(f, "%d\n", n);
        fclose(f);
        rename(tmp.c_str(), (dir_ + "/" + name).c_str());
    }
    void handleSighup() override {
        dprintfx(D_ALWAYS, "TEST: HUP signal-thread=%d\n", onSignalThread());
    }
    void handleSigterm() override {
        dprintfx(D_ALWAYS, "TEST: TERM signal-thread=%d\n", onSignalThread());
        exit(7);
    }

private:
    std::string dir_;
    InetListenInfo tcp_;
    UnixListenInfo ux_;
    UnixListenInfo dg_;
    InetListenInfo udp_;
    std::atomic<int> opened_{0};
};

inline int runTestServer() {
    dprintf_init("testserver");
    dprintf_set_mask(D_ALWAYS | D_SECURITY | 0x20000000000ULL);
    TestServer* s = new TestServer;
    char arg0[] = "testserver";
    char* argv[] = {arg0, nullptr};
    int rc = s->main(1, argv);
    delete s;
    return rc;
}

// Starts the test server (in `h`) and answers its TCP port (0 when it did not come up).
inline int startServer(std::unique_ptr<brevtest::RoleProcess>& h, const brevtest::TempDir& dir,
                       std::vector<std::string> env = {}) {
    env.push_back("BREV_HELPER_DIR=" + dir.path());
    h = std::make_unique<brevtest::RoleProcess>("server", dir.file("server.log"), env);
    if (!brevtest::waitUntil([&] { return !brevtest::readFile(dir.file("port")).empty(); })) return 0;
    return atoi(brevtest::readFile(dir.file("port")).c_str());
}

}  // namespace nettest

// This test program runs as the test server when started in the role "server".
BREV_TEST_ROLE_MAIN(server) { return nettest::runTestServer(); }
