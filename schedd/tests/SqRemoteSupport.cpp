/*
 * Plays cluster alpha towards beta's scheduler daemon: a TLS listener takes what beta sends, and
 * client connections carry alpha's requests the other way. start() writes both configurations,
 * makes and exchanges the keys, brings up alpha's side and then beta; send() and sendFromAlpha()
 * need it to have succeeded, since they use alphaTls and beta's port. In the listener one thread
 * accepts and gives each connection a worker; the workers record what they took under mu_ and
 * signal cv_, on which answer() and waitForRequests() sleep. A command therefore gets its
 * acknowledgement on the connection that carried it, while its answer arrives separately at the
 * listener.
 */
#include "schedd/tests/SqRemoteSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/CmdParms.h"
#include "daemon/SocketUtil.h"
#include "tests/support/Munged.h"
#include "tests/support/OneMachine.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/ClusterRecoveryMessages.h"
#include "wire/ManagerMessages.h"
#include "wire/ScaleAcrossMessages.h"
#include "wire/RequestCredential.h"
#include "wire/Transactions.h"

namespace sqtest {


namespace {
// Returns a listening TCP socket, or -1 with nothing left open. The address must be dotted IPv4
// text, because inet_pton looks up no names.
int listenOn(const char* address, int port) {
    // Close-on-exec keeps daemons started by the test from inheriting the listener and holding its
    // port after this process has closed it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Lets the port be bound again while connections of an earlier listener linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd, (sockaddr*)&a, sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

// The keys are loaded before the accept thread starts, because its workers use sec_ at once. A
// failure of either step is not thrown but kept in ok_ and fd_, so callers must check ready().
AlphaGatewayListener::AlphaGatewayListener(const std::string& key, const std::string& cert,
                                           const std::string& authorized, int port, const char* address)
    : port_(port) {
    std::string error;
    ok_ = sec_.initializeSsl(key, cert, authorized, error) == 0;
    fd_ = listenOn(address, port_);
    if (fd_ >= 0) thread_ = std::thread([this] { loop(); });
}

AlphaGatewayListener::~AlphaGatewayListener() {
    stop_ = true;
    // Shutdown makes the blocked accept() return an error; stop_ is already set by then, so loop()
    // ends instead of trying again.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    // Closed after the join, so that the descriptor number cannot be reused while the accept
    // thread might still call accept() on it.
    if (fd_ >= 0) ::close(fd_);
    // No worker can be added once the accept thread is gone. A worker ends when its peer closes or
    // a read fails, so a connection left open and idle can hold this join until the read timeout.
    for (std::thread& t : workers_) t.join();
    // With the workers joined nobody else touches answers_, so mu_ is not needed; this drops the
    // reference serve() took on each answer.
    for (ReturnData* r : answers_) r->rel_ref("test");
}

// The listener keeps its reference to the result, so the pointer is good until the listener is
// destroyed. Answers count from 1: n = 2 waits for two answers and returns answers_[1].
ReturnData* AlphaGatewayListener::answer(size_t n, int seconds) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, std::chrono::seconds(seconds), [&] { return answers_.size() >= n; });
    return answers_.size() >= n ? answers_[n - 1] : nullptr;
}

size_t AlphaGatewayListener::count() {
    std::lock_guard<std::mutex> g(mu_);
    return answers_.size();
}

std::string AlphaGatewayListener::resourcesFor() {
    std::lock_guard<std::mutex> g(mu_);
    return resourcesFor_;
}

std::string AlphaGatewayListener::fetchedFor() {
    std::lock_guard<std::mutex> g(mu_);
    return fetchedFor_;
}

int AlphaGatewayListener::requests(Trans t) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = requests_.find(transNumber(t));
    return it == requests_.end() ? 0 : it->second;
}

bool AlphaGatewayListener::waitForRequests(Trans t, int n, int seconds) {
    std::unique_lock<std::mutex> g(mu_);
    // The lookup adds a zero entry for a number not seen yet, which requests() reports as 0 just
    // as it does a missing one.
    return cv_.wait_for(g, std::chrono::seconds(seconds), [&] { return requests_[transNumber(t)] >= n; });
}

// Only this thread adds to workers_, and the destructor reads it after joining this thread, so the
// vector needs no lock.
void AlphaGatewayListener::loop() {
    while (!stop_) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) {
            if (stop_) return;
            continue;
        }
        workers_.emplace_back([this, c] { serve(c); });
    }
}

// Handles one connection, which may carry several requests in a row. It ends when no further
// header can be read, when an answer cannot be written, or when a number arrives that the current
// settings do not cover. The settings are read here without a lock, so set them before the peer
// starts sending.
void AlphaGatewayListener::serve(int c) {
    auto conn = std::make_unique<SslFileDesc>(c);
    std::string error;
    if (sec_.startServer(*conn, 10, error) != 0) return;
    conn->setReadTimeout(30);
    BvStream s(conn.get(), false);
    for (;;) {
        s.decode();
        if (!s.routeHeader()) break;
        int number = routeNumber(s.routeWord());
        // Counts the request and wakes waiters. The branches with an answer call it after trying
        // to write that answer, even when the write failed.
        auto taken = [&] {
            std::lock_guard<std::mutex> g(mu_);
            ++requests_[number];
            cv_.notify_all();
        };
        if (!centralManager.empty() && number == transNumber(Trans::RemoteCMContact)) {
            s.skiprecord();
            s.encode();
            brev::wire::RemoteCMContactAnswer a{string(centralManager.c_str())};
            bool ok = a.encode(s) && s.endofrecord(TRUE);
            taken();
            if (!ok) break;
            continue;
        }
        if (!centralManager.empty() && number == transNumber(Trans::RemoteResetCM)) {
            // A reset gets no answer, so the stream is not switched to encoding and the loop goes
            // on to the next header.
            s.skiprecord();
            taken();
            continue;
        }
        if (answersJobFetch && number == transNumber(Trans::RemoteSendAllJobs)) {
            brev::wire::RemoteSendAllJobsRequest r;
            bool ok = r.decode(s) != 0;
            s.skiprecord();
            s.encode();
            ok = ok && brev::wire::RemoteJobListAnswer::encodeEnd(s, 0) && s.endofrecord(TRUE);
            {
                // Stored before taken() counts the request, so a test woken by waitForRequests()
                // already finds this request's cluster in fetchedFor().
                std::lock_guard<std::mutex> g(mu_);
                fetchedFor_ = r.cluster.str();
            }
            taken();
            if (!ok) break;
            continue;
        }
        if (answersJobFetch && number == transNumber(Trans::LocalResourcesTx)) {
            brev::wire::LocalResourcesRequest r;
            bool ok = r.decodeHead(s) != 0;
            // Whatever follows the head in the record is passed over, so the next header is read
            // from the start of a record.
            s.skiprecord();
            s.encode();
            ok = ok && brev::wire::LocalResourcesAnswer{brev::wire::LocalResourcesAnswer::Accepted}.encode(s) &&
                 s.endofrecord(TRUE);
            {
                std::lock_guard<std::mutex> g(mu_);
                resourcesFor_ = r.cluster.str() + " " + r.stepId.str() + " " + std::to_string(r.dispatchTime);
            }
            taken();
            if (!ok) break;
            continue;
        }
        if (answersJobFetch && number == transNumber(Trans::RemoteEnableNegotiatorQueue)) {
            s.skiprecord();
            s.encode();
            bool ok = brev::wire::EnableQueueAnswer{1}.encode(s) && s.endofrecord(TRUE);
            taken();
            if (!ok) break;
            continue;
        }
        if (number != transNumber(Trans::RemoteReturnCmd)) break;
        // Counted before the body is decoded, so requests() can run ahead of count(); use answer()
        // to wait for the content.
        taken();
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) break;
        s.skiprecord();
        s.encode();
        int one = 1;
        // The acknowledgement goes out before the answer is kept. If it cannot be written, the
        // element is disposed of and answer() will not see it.
        if (!s.route(one) || !s.endofrecord(TRUE)) {
            if (e) disposeElement(e);
            break;
        }
        auto* r = dynamic_cast<ReturnData*>(e);
        if (!r) {
            disposeElement(e);
            continue;
        }
        // This reference keeps the answer alive for the tests until the destructor releases it.
        r->get_ref("test");
        std::lock_guard<std::mutex> g(mu_);
        answers_.push_back(r);
        cv_.notify_all();
    }
}

std::string remoteUser() { return brevtest::OneMachine::jobUser(); }

// Builds a new object for each call, because send() releases the one it is given.
QueryParms* remoteCommand(int kind, int origCmd, const std::string& user) {
    auto* q = new QueryParms(0);
    q->commandKind = kind;
    q->user = string(user.c_str());
    auto* r = new RemoteCmdParms;
    r->OrigClusterName = "alpha";
    r->remoteCluster = "beta";
    r->OrigHostName = "a2";
    r->LocalOutboundSchedd = "a1";
    r->SocketPort = kRemotePort;
    r->OrigCmd = origCmd;
    q->remoteParms(r);
    return q;
}

namespace {
// Writes one cluster's view of both: its own section, and the other cluster's with the address and
// TLS port to reach it. With otherCm the other cluster's central manager gets the same host and
// port as its scheduler daemon, as one listener plays both.
void configure(ScheddSetup& s, const brevtest::ClusterKeys& k, const std::string& n, const std::string& own,
               int ownSsl, const std::string& other, const std::string& otherHost, const std::string& otherAddress,
               int otherSsl, bool otherCm = false) {
    s.cluster.set("MUNGE_SOCKET", brevtest::testMungeSocket());
    s.cluster.set("BREV_ADMIN", "root");
    s.cluster.set("SCHEDD_DEBUG", "D_ALWAYS D_MUSTER");
    s.cluster.set("MULTICLUSTER", "true");
    for (auto& kv : k.settings()) s.cluster.set(kv.first, kv.second);
    s.cluster.set("SCHEDD_SSL_PORT", std::to_string(ownSsl));
    s.cluster.appendText("[cluster " + n + "]\nINBOUND_HOSTS = " + own + "\nOUTBOUND_HOSTS = " + own + "\n" +
                         "[cluster " + other + "]\nINBOUND_HOSTS = " + otherHost + "\nOUTBOUND_HOSTS = " + otherHost +
                         "\nSCHEDD_SSL_PORT = " + std::to_string(otherSsl) + "\nADDRESSES = " + otherHost + "=" +
                         otherAddress + "\n" +
                         (otherCm ? "CENTRAL_MANAGER_LIST = " + otherHost + "\nNEGOTIATOR_SSL_PORT = " +
                                        std::to_string(otherSsl) + "\n"
                                  : std::string()));
    s.cluster.write();
}
}  // namespace

std::string RemoteClusters::start(const std::string& extra, bool realAlpha) {
    // Writing to a connection the peer has closed must fail with an error, not kill the test
    // process.
    signal(SIGPIPE, SIG_IGN);
    // Both ports are chosen before either configuration is written, since each cluster's file
    // names the other's port.
    int pa = brevtest::freePort(kA1);
    betaSsl = brevtest::freePort(kB1);
    alpha = std::make_unique<ScheddSetup>(clusterLayout("a", "127.0.6", true));
    beta = std::make_unique<ScheddSetup>(clusterLayout("b", "127.0.7", true));
    ka = std::make_unique<brevtest::ClusterKeys>(alpha->cluster.dir(), "alpha");
    kb = std::make_unique<brevtest::ClusterKeys>(beta->cluster.dir(), "beta");
    bin = beta->cluster.dir() + "/bin";
    mkdir(bin.c_str(), 0755);
    configure(*alpha, *ka, "alpha", "a1", pa, "beta", "b1", kB1, betaSsl);
    if (configureAlpha) {
        // configure() has already written the file, so changes made by this callback need the
        // second write to take effect.
        configureAlpha(*alpha);
        alpha->cluster.write();
    }
    alphaSsl = pa;
    configure(*beta, *kb, "beta", "b1", betaSsl, "alpha", "a1", kA1, pa, alphaCentralManager);
    beta->cluster.set("BIN", bin);
    if (configureBeta) configureBeta(*beta);
    beta->cluster.appendText(extra);
    beta->cluster.write();
    // The keys are made from the master files, so both configurations must be on disk by now.
    std::string why = ka->make(alpha->cluster.masterFile(), "a1");
    if (why.empty()) why = kb->make(beta->cluster.masterFile(), "b1");
    if (!why.empty()) return why;
    brev::setCredentialSocket(brevtest::testMungeSocket());
    // Each side must accept the other's key, which needs both pairs made; it comes before anything
    // loads the authorized keys.
    ka->authorize(*kb);
    kb->authorize(*ka);
    if (realAlpha) {
        if (!alpha->start() || !alpha->started()) return "alpha's scheduler daemon did not start:\n" + alpha->logText();
        if (!alpha->logHas("TLS between clusters is set up for cluster alpha")) return "no TLS:\n" + alpha->logText();
        if (!brevtest::TestCluster::waitForText(alpha->log, "listening for other clusters on port"))
            return "alpha does not listen for other clusters:\n" + alpha->logText();
    } else {
        a1 = std::make_unique<AlphaGatewayListener>(ka->key, ka->cert, ka->authorized, pa);
        // Set before beta starts, so beta's first contact request already finds a name to be
        // answered with.
        if (alphaCentralManager) a1->centralManager = "a1";
        if (!a1->ready()) return "alpha's gateway cannot listen";
    }
    alphaTls = std::make_unique<SslSecurity>();
    std::string error;
    if (alphaTls->initializeSsl(ka->key, ka->cert, ka->authorized, error) != 0) return error;
    if (!beta->start() || !beta->started()) return "beta's scheduler daemon did not start:\n" + beta->logText();
    if (!beta->logHas("TLS between clusters is set up for cluster beta")) return "no TLS:\n" + beta->logText();
    // The listener for other clusters comes up after the daemon's stream listener.
    if (!brevtest::TestCluster::waitForText(beta->log, "listening for other clusters on port"))
        return "beta does not listen for other clusters:\n" + beta->logText();
    return "";
}

// Opens a new connection for the one request, coming from a1's address, and closes it on return.
// The callbacks may never run: body is skipped when the connection or handshake fails, reply when
// sending fails.
bool RemoteClusters::sendFromAlpha(Trans number, int sender, const std::function<bool(BvStream&)>& body,
                                   const std::function<bool(BvStream&)>& reply) {
    int fd = brev::connectInetFd(kB1, betaSsl, false, 5, kA1);
    if (fd < 0) return false;
    auto conn = std::make_unique<SslFileDesc>(fd);
    std::string error;
    if (alphaTls->startClient(*conn, "test:b1", "beta", 5, error) != 0) return false;
    conn->setReadTimeout(30);
    BvStream s(conn.get(), false);
    s.encode();
    s.setRouteWord(routeWord(sender, BV_SCHEDD, transNumber(number)));
    if (!s.routeHeader() || !body(s) || !s.endofrecord(TRUE)) return false;
    // Without a reply callback, true means that the request was written, not that beta handled it.
    if (!reply) return true;
    s.decode();
    return reply(s);
}

// Any failure on the way, from connecting to reading the reply, leaves ack at -100.
int RemoteClusters::send(CmdParms* parms, const std::function<bool(BvStream&)>& raw) {
    int ack = -100;
    sendFromAlpha(
        Trans::ScheddRemoteCmd, BV_SCHEDD,
        [&](BvStream& s) {
            // The element is routed through a base pointer variable, so its type travels with it;
            // raw replaces this body entirely.
            Element* e = parms;
            return raw ? raw(s) : s.route(e) != 0;
        },
        [&](BvStream& s) {
            int got = 0;
            if (!s.route(got)) return false;
            ack = got;
            return true;
        });
    // Done whether or not the sending worked, and also when raw was used. Taking and dropping a
    // reference frees parameters nobody else holds, so the caller must not use them afterwards.
    if (parms) {
        parms->get_ref("test");
        parms->rel_ref("test");
    }
    return ack;
}

}  // namespace sqtest
