// Requests between clusters: one request and its acknowledgement per connection, as a
// queue makes them (connect, header, request, answer, end-of-batch marker, close), over TLS
// with the session of the connection before resumed, beside the same over plain TCP in the
// same run (and, for reference, TLS with a full handshake each time). Rounds interleave the
// three; min, median and max of the rounds are printed with the ratio to plain.
//
//   bench_cluster_tls [requests per round (2000)] [rounds (5)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchMedian.h"
#include "daemon/ClusterAuth.h"
#include "wire/BvStream.h"
#include "wire/SslFileDesc.h"
#include "wire/Transactions.h"
#include "wire/RequestCredential.h"
#include "tests/support/Munged.h"

namespace {
// The server learns the mode from two flags, not from the connection. Both TLS modes look the same
// to it; they differ only in whether the sender forgets its session first.
enum class Mode { Plain, PlainCredential, TlsResumed, TlsFull };
// Set by rate() before its senders start and read by each serving thread. A sender waits for its
// answer before it goes on, so a served connection has read the flag before the next round changes
// it.
std::atomic<bool> g_credential{false};

int listenOn(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port was left at zero, so the kernel picks a free one; getsockname below reads it back
    // for the senders.
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || listen(fd, 128) != 0) return -1;
    socklen_t l = sizeof a;
    getsockname(fd, (sockaddr*)&a, &l);
    port = ntohs(a.sin_port);
    return fd;
}

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    int one = 1;
    // Without this, small records could be held back waiting for an acknowledgement, and the
    // figure would show that delay instead of the cost of the exchange.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, (sockaddr*)&a, sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The receiving side: the batch's header and request, the answer, the end-of-batch header.
void serveOne(FileDesc* f) {
    BvStream s(f, false);
    // Both ends must make the same choice before the header is routed: false for Plain, true for
    // PlainCredential and both TLS modes, matching the sender's `mode != Mode::Plain`. Only the
    // plain connection has its credential checked below.
    bool cred = g_credential.load() && !s.tlsConnection();
    s.setCredentialed(cred || s.tlsConnection());
    s.decode();
    int v = 0;
    if (!s.routeHeader() || !s.route(v)) return;
    // The credential is checked against this header's route word and this connection's receiving
    // end. A refusal returns without an answer, so the sender counts the request as failed.
    if (cred) {
        brev::PeerIdentity who;
        std::string reason;
        if (!brev::checkCredential(s.credential(), s.routeWord(), brev::receiverOfAcceptedConnection(f->fd()), who,
                                   reason))
            return;
    }
    s.skiprecord();
    s.encode();
    // The answer is the request plus one (7 is answered by 8), so the sender can tell a real
    // answer from its own value echoed back.
    int ack = v + 1;
    if (!s.route(ack) || !s.endofrecord(TRUE)) return;
    s.decode();
    s.routeHeader();  // the end-of-batch marker
}

void server(int lfd, SslSecurity* sec, std::atomic<bool>* tls) {
    for (;;) {
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Read in the accepting thread and copied into the lambda, so the choice between TLS and
        // plain is fixed at accept, before the serving thread starts.
        bool t = tls->load();
        // One thread per connection, as the listeners serve them from their pool.
        std::thread([c, t, sec] {
            if (t) {
                SslFileDesc f(c);
                std::string error;
                if (sec->startServer(f, 10, error) == 0) serveOne(&f);
            } else {
                FileDesc f(c);
                serveOne(&f);
            }
        }).detach();
    }
}

// One batch as the queue sends it; true when the answer came.
bool sendOne(int port, Mode mode, SslSecurity* sec, int value, const std::string& key) {
    int fd = connectTo(port);
    if (fd < 0) return false;
    std::unique_ptr<FileDesc> f;
    if (mode == Mode::Plain || mode == Mode::PlainCredential) {
        f.reset(new FileDesc(fd));
    } else {
        auto* t = new SslFileDesc(fd);
        // From here the unique_ptr owns the descriptor object, so the early returns below release
        // it; `t` stays only for the TLS calls.
        f.reset(t);
        std::string error;
        // Dropping the session kept under this key forces a full handshake; TlsResumed skips this
        // and offers the session of the connection before.
        if (mode == Mode::TlsFull) sec->forgetSession(key);
        if (sec->startClient(*t, key, "alpha", 10, error) != 0) return false;
    }
    BvStream s(f.get(), false);
    s.setCredentialed(mode != Mode::Plain);
    s.encode();
    s.setRouteWord(routeWord(2, 2, 139));
    int v = value;
    if (!s.routeHeader() || !s.route(v) || !s.endofrecord(TRUE)) return false;
    s.decode();
    int ack = 0;
    if (!s.route(ack) || ack != value + 1) return false;
    s.skiprecord();
    s.encode();
    // A header whose last route word part is 0, with no request after it, ends the batch; the
    // server reads it last.
    s.setRouteWord(routeWord(2, 2, 0));
    bool ok = s.routeHeader() && s.endofrecord(TRUE);
    if (auto* t = dynamic_cast<SslFileDesc*>(f.get())) t->sslShutdown();
    return ok;
}

// n batches from `clients` senders at once (the queues of as many destinations).
double rate(int port, Mode mode, SslSecurity* sec, std::atomic<bool>& tls, int n, int clients) {
    tls = mode == Mode::TlsResumed || mode == Mode::TlsFull;
    g_credential = mode == Mode::PlainCredential;
    std::atomic<int> failed{0};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int c = 0; c < clients; ++c)
        senders.emplace_back([&, c] {
            std::string key = "bench" + std::to_string(c);
            // The senders stride through the requests so that together they send n of them: with n
            // = 10 and 4 clients, sender 0 takes 0, 4, 8 and sender 3 takes 3, 7. Each has its own
            // key, so no sender uses another's session.
            for (int i = c; i < n; i += clients)
                if (!sendOne(port, mode, sec, i, key)) failed++;
        });
    for (auto& t : senders) t.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A round with failures has no meaningful rate, since n would count requests that were not
    // completed, so the whole run ends here.
    if (failed) {
        fprintf(stderr, "bench_cluster_tls: %d requests failed\n", failed.load());
        exit(1);
    }
    return n / s;
}

// Takes the rates by value because it sorts them, and needs at least one. The ratio is plain over
// this: 9000/s plain against 3000/s prints 3.00, so larger means slower.
void print(const char* what, std::vector<double> v, double plainMedian) {
    std::sort(v.begin(), v.end());
    double med = median(v);
    printf("%-28s min %8.0f  median %8.0f  max %8.0f requests/s   plain/this %.2f\n", what, v.front(), med, v.back(),
           med > 0 ? plainMedian / med : 0);
}
}  // namespace

int main(int argc, char** argv) {
    // A write to a connection the peer has closed then returns an error that sendOne can report,
    // instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    int n = argc > 1 ? atoi(argv[1]) : 2000;
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    char tmpl[] = "/tmp/benchtls.XXXXXX";
    std::string d = mkdtemp(tmpl) ? tmpl : "/tmp";
    std::string error;
    for (const char* c : {"alpha", "beta"}) {
        std::string p = d + "/" + c;
        if (brev::makeClusterKeys(c, p + "_key.pem", p + "_cert.pem", p + "_authorized", error) != 0) {
            fprintf(stderr, "bench_cluster_tls: %s\n", error.c_str());
            return 1;
        }
    }
    auto copy = [](const std::string& from, const std::string& to) { std::ofstream(to) << std::ifstream(from).rdbuf(); };
    // Each side's certificate goes into the other's authorized directory, so that each knows its
    // peer. In this run alpha is the server and beta the client.
    copy(d + "/alpha_cert.pem", d + "/beta_authorized/alpha.pem");
    copy(d + "/beta_cert.pem", d + "/alpha_authorized/beta.pem");
    SslSecurity alpha, beta;
    if (alpha.initializeSsl(d + "/alpha_key.pem", d + "/alpha_cert.pem", d + "/alpha_authorized", error) != 0 ||
        beta.initializeSsl(d + "/beta_key.pem", d + "/beta_cert.pem", d + "/beta_authorized", error) != 0) {
        fprintf(stderr, "bench_cluster_tls: %s\n", error.c_str());
        return 1;
    }
    brevtest::Munged munged;
    // Where MUNGE cannot be started, the credential rounds and their lines are left out and the
    // rest still runs.
    bool haveCredentials = munged.unavailable().empty();
    if (haveCredentials) brev::setCredentialSocket(munged.socket());
    int port = 0;
    int lfd = listenOn(port);
    std::atomic<bool> tls{false};
    std::thread(server, lfd, &alpha, &tls).detach();
    for (int clients : {1, 4}) {
        // Ten requests give each sender at least two connections (4 clients: 3, 3, 2, 2), so every
        // key has had a handshake before the first resumed round is timed.
        rate(port, Mode::TlsResumed, &beta, tls, 10, clients);  // the first sessions
        std::vector<double> plain, plainCred, resumed, full;
        for (int r = 0; r < rounds; ++r) {
            plain.push_back(rate(port, Mode::Plain, &beta, tls, n, clients));
            if (haveCredentials) plainCred.push_back(rate(port, Mode::PlainCredential, &beta, tls, n, clients));
            resumed.push_back(rate(port, Mode::TlsResumed, &beta, tls, n, clients));
            // Full handshakes get a quarter of the requests (500 for 2000) to keep the round
            // short; the result is a rate per second, so it still compares with the others.
            full.push_back(rate(port, Mode::TlsFull, &beta, tls, n / 4, clients));
        }
        printf("one request and its acknowledgement per connection, %d senders at once, %d per round, %d rounds "
               "(interleaved)\n", clients, n, rounds);
        double pm = median(plain);
        print("plain TCP, no credential", plain, pm);
        if (haveCredentials) print("plain TCP + MUNGE credential", plainCred, pm);
        print("TLS 1.3, session resumed", resumed, pm);
        print("TLS 1.3, full handshake", full, pm);
        if (haveCredentials)
            printf("%-28s plain with credential/TLS resumed %.2f\n", "", median(plainCred) / median(resumed));
    }
    printf("aim: TLS resumed at least 1000/s and within 3x of plain\n");
    return 0;
}
