/*
 * Runs a real scheduler daemon for one cluster and plays the parties it talks to.
 * RemoteJobClusters writes both clusters' configurations, exchanges their keys and starts alpha's
 * daemon; submitFor or submitWithFiles then hands it a job. The daemon is expected to connect to a
 * FakeInbound, whose threads read the job, take its files and give the scripted answers, while
 * ReportPort collects what is reported back to the submitter. Server threads and the test's own
 * thread share the recorded vectors, so these are filled under each object's mutex, and the
 * waiting and counting methods take the same mutex.
 */
#include "schedd/tests/SqRemoteJobSupport.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/RemoteCmd.h"
#include "daemon/SocketUtil.h"
#include "model/ClusterInfo.h"
#include "model/Job.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "tests/support/Munged.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/ManagerMessages.h"
#include "wire/NetFile.h"
#include "wire/RemoteJob.h"
#include "wire/RequestCredential.h"
#include "wire/SslFileDesc.h"
#include "wire/Transactions.h"

namespace sqtest {

// A thread stays with its connection until serve returns, so `servers` is the number of
// connections that can be served at the same time. When listening fails, fd stays negative and no
// thread starts, which a test can check before going on.
FakeInbound::FakeInbound(const char* address, int port, const brevtest::ClusterKeys* keys, int a1, int a2, int a3,
                         int servers)
    : ack1(a1), ack2(a2), ack3(a3) {
    fd = brevtest::listenOn(address, port, nullptr, 64);
    if (fd < 0) return;
    for (int i = 0; i < servers; i++)
        th.emplace_back([this, keys] {
            std::unique_ptr<SslSecurity> sec;
            std::string error;
            if (keys) {
                // Each thread sets up its own TLS state. If the keys cannot be loaded the thread
                // ends before its first accept, so `connections` stays at 0 for it.
                sec = std::make_unique<SslSecurity>();
                if (sec->initializeSsl(keys->key, keys->cert, keys->authorized, error) != 0) return;
            }
            while (!stop) {
                int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                // The destructor's shutdown of the listening socket makes accept fail, and that is
                // how an idle thread gets to its end.
                if (c < 0) return;
                connections++;
                if (!sec) {
                    close(c);
                    continue;
                }
                // The answers go out at once: the second and third acknowledgements follow each
                // other without a read between them.
                int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                {
                    std::lock_guard<std::mutex> g(mu);
                    // The destructor sets stop before it takes this mutex. So either the
                    // connection is already in `live` and gets shut down there, or stop is seen
                    // here; without this second look a connection accepted at the last moment
                    // could hold up the join.
                    if (stop) {
                        close(c);
                        return;
                    }
                    live.push_back(c);
                }
                auto conn = std::make_unique<SslFileDesc>(c);
                if (sec->startServer(*conn, 10, error) == 0) {
                    conn->setReadTimeout(20);
                    serve(*conn);
                }
                // Out of the list before the descriptor can be reused.
                std::lock_guard<std::mutex> g(mu);
                live.erase(std::find(live.begin(), live.end(), c));
                // Released with the mutex still held, so the destructor cannot meet a descriptor
                // in `live` that has already been given up.
                conn.reset();
            }
        });
}

// Serves one connection until a read or an answer fails or an unexpected transaction comes. A
// refused job does not end it: the loop goes on to the next header, because the sender may use the
// connection for a whole batch.
void FakeInbound::serve(SslFileDesc& conn) {
    BvStream s(&conn, false);
    brevtest::TempDir d("inbound");
    // One job after another on the connection, until the batch ends.
    // After a job the rest of its last record is skipped before the next header; after a
    // contact request nothing is left to skip.
    for (bool skip = false;;) {
        s.decode();
        if (skip) s.skiprecord();
        skip = true;
        if (!s.routeHeader()) return;
        // With no centralManager set, a contact request falls through to the transaction check
        // below and ends the connection unanswered.
        if (!centralManager.empty() && routeNumber(s.routeWord()) == transNumber(Trans::RemoteCMContact)) {
            s.skiprecord();
            s.encode();
            if (!brev::wire::RemoteCMContactAnswer{string(centralManager.c_str())}.encode(s) || !s.endofrecord(TRUE))
                return;
            skip = false;
            continue;
        }
        if (routeNumber(s.routeWord()) != transNumber(Trans::RemoteJobCmd)) return;
        int flag = -1;
        if (!s.route(flag)) return;
        Element* e = nullptr;
        std::string id;
        std::string route, move;
        // A job that cannot be decoded is still recorded, with an empty id, and still answered.
        if (Element::route_decode(s, e) && e)
            if (auto* j = dynamic_cast<Job*>(e)) {
                id = j->id().str();
                if (ClusterInfo* ci = j->clusterInfo()) {
                    // With sending cluster alpha and outbound hosts a1 and a2 this gives "alpha
                    // via a1 a2".
                    route = ci->sendingCluster.str() + " via";
                    for (const string& h : ci->outboundScheddHosts) route += " " + h.str();
                    move = "moved=" + std::to_string(ci->movedJob) + " from=" + ci->origClusterName.str() + "@" +
                           ci->origHostName.str() + " port=" + std::to_string(ci->reportPort);
                }
                UiLink<JobStep>* c = nullptr;
                for (JobStep* js = j->getFirstJobStep(c); js; js = j->getNextJobStep(c))
                    if (auto* st = dynamic_cast<Step*>(js))
                        move += " " + std::to_string(st->flags) + "/" +
                                std::to_string(st->stepVars() ? st->stepVars()->savedStepFlags : -1);
            }
        if (e) disposeElement(e);
        s.skiprecord();
        {
            // The four vectors grow together, so the same index means the same job in all of them.
            // `files` does not follow that index: a job may add two entries, one or none.
            std::lock_guard<std::mutex> g(mu);
            jobs.push_back(id);
            flags.push_back(flag);
            routes.push_back(route);
            moves.push_back(move);
        }
        auto answer = [&](int v) {
            s.encode();
            return s.route(v) && s.endofrecord(TRUE);
        };
        if (!answer(ack1)) return;
        // A refused job sends no files, so the next thing to read is another header.
        if (ack1 != brev::remotejob::ACCEPTED) continue;
        s.decode();
        // A distributing copy of a scale-across job comes without its executable.
        for (int i = flag == 1 ? 1 : 0; i < 2; i++) {
            // The record end left by the first file is skipped before the second. With flag 1 the
            // loop starts at i = 1 and takes one file with no skip; otherwise i = 0 reads at once
            // and i = 1 skips first.
            if (i > (flag == 1 ? 1 : 0)) s.skiprecord();
            std::string path = d.path() + "/f";
            FileDesc* f = FileDesc::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
            NetFile nf(path.c_str(), f, s);
            bool ok = nf.receive() >= 0;
            delete f;
            // Both files use the same path and the second truncates the first, so the content is
            // read back here, before the next pass. This comes ahead of the check of `ok`, so what
            // arrived of a failed transfer is kept too.
            if (keepFiles) {
                std::lock_guard<std::mutex> g(mu);
                files.push_back(brevtest::readFile(path));
            }
            if (!ok) return;
        }
        if (!answer(ack2)) return;
        // A second answer of 0 ends the exchange for this job: no third answer follows and it is
        // not counted in `taken`.
        if (ack2 == 0) continue;
        // Runs on the serving thread without the mutex, so the callback may call received().
        if (beforeLastAnswer) beforeLastAnswer(id);
        if (!answer(ack3)) return;
        // Counts jobs whose third answer was sent, whatever its value.
        taken++;
    }
}

// The order matters: stop first, then the listening socket, then the live connections, and the
// joins last. The mutex is released before joining because a finishing thread needs it to leave
// `live`.
FakeInbound::~FakeInbound() {
    stop = true;
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
    {
        // A connection the daemon keeps for its next batch ends now, not at its read timeout.
        std::lock_guard<std::mutex> g(mu);
        // Shut down but not closed, as the descriptors belong to the serving threads' connection
        // objects.
        for (int c : live) shutdown(c, SHUT_RDWR);
    }
    for (std::thread& t : th)
        if (t.joinable()) t.join();
}

// Jobs are recorded before the first answer, so refused ones count here as well, unlike in
// `taken`.
size_t FakeInbound::received() {
    std::lock_guard<std::mutex> g(mu);
    return jobs.size();
}

ReportPort::ReportPort() {
    brev::registerRemoteCmdTypes();
    // A request that does not decode to a ReturnData is acknowledged with 1 all the same, but
    // leaves no entry in `got`.
    peer.on(transNumber(Trans::RemoteReturnCmd), [this](int, BvStream& s) {
        Element* e = nullptr;
        bool ok = Element::route_decode(s, e) && e;
        auto* d = ok ? dynamic_cast<ReturnData*>(e) : nullptr;
        // The peer skips the rest of the request after the answer: skipping it here too would
        // swallow the header of a second report sent on the same connection.
        if (d) {
            std::lock_guard<std::mutex> g(mu);
            got.push_back({d->type, d->rc, d->cmd, d->messages.str(), d->jobId.str()});
        }
        if (e) disposeElement(e);
        s.encode();
        int one = 1;
        s.route(one);
        s.endofrecord(TRUE);
    });
}

// `n` is the total since construction, not the number of new reports. The mutex is taken anew for
// each look, so the handler can add reports in between.
bool ReportPort::waitFor(size_t n, int seconds) {
    return brevtest::waitUntil(
        [&] {
            std::lock_guard<std::mutex> g(mu);
            return got.size() >= n;
        },
        std::chrono::seconds(seconds));
}

bool ReportPort::told(const std::string& text, int seconds) {
    return brevtest::waitUntil(
        [&] {
            std::lock_guard<std::mutex> g(mu);
            for (auto& r : got)
                if (r.text == text) return true;
            return false;
        },
        std::chrono::seconds(seconds));
}

// Returns a copy, so the caller can go through it while more reports come in.
std::vector<ReportPort::Report> ReportPort::reports() {
    std::lock_guard<std::mutex> g(mu);
    return got;
}

std::string RemoteJobClusters::start(const std::string& inbound) {
    // Holds for the whole test process: writing to a connection the other side has closed then
    // returns an error instead of killing the test.
    signal(SIGPIPE, SIG_IGN);
    // Both ports are chosen first because they are written into alpha's configuration below.
    pa = brevtest::freePort(kJobA1);
    pb = brevtest::freePort(kJobB1);
    a = std::make_unique<ScheddSetup>(clusterLayout("a", "127.0.6", true));
    b = std::make_unique<ScheddSetup>(clusterLayout("b", "127.0.7", false));
    ka = std::make_unique<brevtest::ClusterKeys>(a->cluster.dir(), "alpha");
    kb = std::make_unique<brevtest::ClusterKeys>(b->cluster.dir(), "beta");
    ScheddSetup& s = *a;
    s.cluster.set("MUNGE_SOCKET", brevtest::testMungeSocket());
    s.cluster.set("SCHEDD_DEBUG", "D_ALWAYS D_MUSTER");
    s.cluster.set("MULTICLUSTER", "true");
    s.cluster.set("SCHEDD_SSL_PORT", std::to_string(pa));
    for (const auto& [k, v] : ka->settings()) s.cluster.set(k, v);
    // Called after the settings above, so it can replace them, and before the cluster sections are
    // appended, so a changed alphaOutbound still takes effect.
    if (configureAlpha) configureAlpha(s);
    s.cluster.appendText("[cluster alpha]\nINBOUND_HOSTS = a1\nOUTBOUND_HOSTS = " + alphaOutbound +
                         "\n[cluster beta]\nINBOUND_HOSTS = " +
                         inbound + "\nOUTBOUND_HOSTS = b1\nSCHEDD_SSL_PORT = " + std::to_string(pb) +
                         "\nADDRESSES = b1=" + kJobB1 +
                         (inbound.find("b2") != std::string::npos ? std::string(" b2=") + kJobB2 : "") + "\n");
    s.cluster.write();
    // Beta's keys are made from a configuration of its own.
    ScheddSetup& beta = *b;
    for (const auto& [k, v] : kb->settings()) beta.cluster.set(k, v);
    beta.cluster.set("MULTICLUSTER", "true");
    beta.cluster.appendText("[cluster beta]\nINBOUND_HOSTS = b1\nOUTBOUND_HOSTS = b1\n[cluster alpha]\n"
                            "INBOUND_HOSTS = a1\nOUTBOUND_HOSTS = a1\nADDRESSES = a1=" +
                            std::string(kJobA1) + "\n");
    beta.cluster.write();
    // Making keys reads the written configuration, so both files must be on disk by now. Alpha's
    // keys are tried only if beta's succeeded, and the first error text is returned.
    std::string why = kb->make(beta.cluster.masterFile(), "b1");
    if (why.empty()) why = ka->make(a->cluster.masterFile(), "a1");
    if (!why.empty()) return why;
    brev::setCredentialSocket(brevtest::testMungeSocket());
    // Each side must accept the other's key, which needs both pairs made, and this is done before
    // the daemon starts.
    ka->authorize(*kb);
    kb->authorize(*ka);
    if (!a->start() || !a->started()) return "alpha's scheduler daemon did not start:\n" + a->logText();
    // A daemon can be running without TLS between clusters; checking the log here reports that at
    // once rather than as a later timeout.
    if (!a->logHas("TLS between clusters is set up for cluster alpha")) return "no TLS:\n" + a->logText();
    return "";
}

std::string RemoteJobClusters::submitFor(ReportPort* reports, bool local,
                                         const std::function<void(ClusterInfo*)>& shape) {
    std::string host;
    int n = 0;
    // The job number comes from the daemon itself, so one that cannot be reached already yields
    // the empty id here.
    if (!getJobid(a->port, host, n) || n <= 0) return "";
    Job* j = makeJob(n, "nobody");
    j->submitHost = "a1";
    j->scheddHost = "a1";
    if (!local) {
        auto* ci = new ClusterInfo;
        ci->clusterList = {string("beta")};
        ci->submittingCluster = "alpha";
        ci->submittingUser = "nobody";
        ci->submittingScheddHost = "a1";
        // Without a ReportPort the job carries port -1.
        ci->reportPort = reports ? reports->peer.port() : -1;
        if (shape) shape(ci);
        j->clusterInfo(ci);
    }
    int a1 = 0, a2 = 0;
    bool ok = submit(a->port, j, "#!/bin/sh\necho remote\n", a1, a2) && a1 == 1 && a2 == 1;
    j->rel_ref("test");
    return ok ? "a1." + std::to_string(n) : "";
}

std::string submitWithFiles(ScheddSetup& at, const std::string& owner, const std::string& exe, const std::string& jcf,
                            int reportPort, bool local, const std::function<void(Job*)>& shape) {
    std::string host;
    int n = 0;
    if (!getJobid(at.port, host, n) || n <= 0) return "";
    Job* j = makeJob(n, owner);
    j->submitHost = "a1";
    j->scheddHost = "a1";
    if (!local) {
        auto* ci = new ClusterInfo;
        ci->clusterList = {string("beta")};
        ci->submittingCluster = "alpha";
        ci->submittingUser = string(owner.c_str());
        ci->submittingScheddHost = "a1";
        ci->reportPort = reportPort;
        j->clusterInfo(ci);
    }
    // Called for local jobs too, and after the cluster record is attached, so it can change that
    // record through the job.
    if (shape) shape(j);
    // Stays at a value other than 1 unless the final answer is really decoded.
    int second = -9;
    bool ok = sendJobArrival(at.port, j, [&](BvStream& s) {
        brev::wire::JobArrivalAnswer a;
        if (!a.decode(s) || a.code != 1) return false;
        s.encode();
        for (const std::string& path : {exe, jcf}) {
            // The flag record goes between the two files. It is recognised by comparing paths, so
            // `exe` and `jcf` must be different paths.
            if (path == jcf && (!brev::wire::CommandFileFlag{1}.encode(s) || !s.endofrecord(TRUE))) return false;
            FileDesc* f = FileDesc::open(path.c_str(), O_RDONLY, 0);
            if (!f) return false;
            long long sent = NetFile(path.c_str(), f, s).send();
            delete f;
            if (sent < 0) return false;
        }
        s.decode();
        // Moves past the record of the first answer to reach the second.
        s.skiprecord();
        if (!a.decode(s)) return false;
        second = a.code;
        return true;
    });
    j->rel_ref("test");
    return ok && second == 1 ? "a1." + std::to_string(n) : "";
}

// Takes a job id, not a step id, since the part after the last dot is used: "a1.12" gives the
// prefix "job000012.". The closing dot keeps job 123456 from matching files of job 1234567. A
// spool directory that cannot be opened gives false, the same as one without files of the job.
bool RemoteJobClusters::spoolHolds(const std::string& id) {
    std::string n = id.substr(id.rfind('.') + 1);
    char prefix[32];
    snprintf(prefix, sizeof prefix, "job%06d.", atoi(n.c_str()));
    DIR* d = opendir(a->spool.c_str());
    bool found = false;
    while (dirent* e = d ? readdir(d) : nullptr)
        if (std::string(e->d_name).rfind(prefix, 0) == 0) found = true;
    if (d) closedir(d);
    return found;
}

}  // namespace sqtest
