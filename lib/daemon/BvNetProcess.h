#pragma once
// The process frame of every daemon.
//
//   class MyDaemon : public BvNetProcess {
//       int initialize(int argc, char** argv) override {
//           int rc = BvNetProcess::initialize(argc, argv);   // -f, -c <dir>, -C <value>
//           commands().add(Trans::JobArrived, CommandDriver<JobArrivedIn>::run);
//           return rc;
//       }
//       void startThreads() override { startStreamConnectionThread(); }
//       int netprocessStreamPort() override { return 9605; }
//   };
//   int main(int argc, char** argv) { MyDaemon* d = new MyDaemon(1);
//       d->main(argc, argv); delete d; return 0; }
//
// main() runs initialize, config, init_printer, set_sigs, startThreads and then listen,
// which waits until exit() or a stop. Listener threads accept connections, find the
// peer's machine (PeerCheck), read each request's route word and header and run the
// command-table entry's driver. Registered signals reach the handleSig* hooks from the
// process's signal thread, never from an interrupted worker.
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/BvMCluster.h"
#include "core/String.h"
#include "daemon/CommandDriver.h"
#include "daemon/ListenInfo.h"
#include "daemon/MachineQueue.h"
#include "daemon/TransAction.h"

namespace brev {
struct PeerIdentity;
}

class FileDesc;
class SslSecurity;
class Mailer;
class BvStream;
class Job;
class Machine;
class BvMachine;

class NetProcess {
public:
    explicit NetProcess(int arg = 0);
    virtual ~NetProcess();

    // Effective identity for a section: setEuid(uid) ... unsetEuid(). Nested calls
    // restore in reverse order. Return 0, or -1 (errno set).
    static int setEuid(uid_t uid);
    static int unsetEuid();
    static int setEuidEgid(uid_t uid, gid_t gid);
    static int unsetEuidEgid();

    // Opening listening sockets (0 on success, -1 with errno on failure; the listening
    // descriptor is in the record). A port of 0 is given by the kernel and stored back.
    static int openStreamSocket(InetListenInfo& li);
    static int openDgramSocket(InetListenInfo& li);
    // Unix path: a stale socket file is removed first; the file is given the record's
    // owner and mode.
    static int openUnixSocket(UnixListenInfo& li);

    // Default: nothing.
    virtual void listen() {}
    virtual const char* netprocessUnixPath() { return nullptr; }
    virtual const char* netprocessUnixDgramPath() { return nullptr; }
    // Each listener reports the result of opening its socket once (0 = opened).
    virtual void handleOpenReturn(int rc) { (void)rc; }

    int processArg() const { return arg_; }

protected:
    int arg_;
};

// The network service name of the master's listeners.
extern const char MasterService[];

class RemoteCmdParms;
class ReturnData;
class Job;
class BvNetProcess : public NetProcess, public BvClusterLink {
public:
    explicit BvNetProcess(int arg = 0);
    ~BvNetProcess() override;

    // The one process object (set by the constructor).
    static BvNetProcess* theBvNetProcess;
    // The send buffer of a connection's stream: an answer of many jobs goes out in writes of
    // this size (each a record fragment) instead of one write per 4 KiB.
    static constexpr unsigned kAnswerBufferSize = 64 * 1024;
    // The receive buffer of a connection's stream: a request of many jobs (a job list) is read
    // in reads of up to this size instead of one read per 4 KiB. (What a peer sends is the
    // same whatever the size: the sender's buffer makes the record fragments.)
    static constexpr unsigned kRequestBufferSize = 64 * 1024;

    // Main sequence; returns the exit code given to stop() (0 by default).
    virtual int main(int argc, char** argv);

    // ---- hooks of the main sequence -------------------------------------------------
    // Reads -f (foreground), -c <COMM directory>, -C <value> and -v; anything else calls
    // usage(). Returns 0.
    virtual int initialize(int argc, char** argv);
    // Default: init_params().
    virtual void config();
    virtual void init_params() {}
    // Default: when form_logfilename names a file, the log goes there (with the size
    // limit of get_max_log_size).
    virtual void init_printer(int);
    virtual long long get_max_log_size() { return 0; }
    virtual int get_trunc_on_open() { return 0; }
    // Default: registers SIGHUP, SIGINT, SIGQUIT and SIGTERM; SIGPIPE is ignored.
    virtual void set_sigs();
    virtual void startThreads() {}
    // Waits until stop() (or exit()) ends the process's listening.
    void listen() override;
    // Default: logs, stops the listen loop and ends the process with the code.
    virtual void exit(int code);
    virtual void usage();
    virtual void shutdown() {}

    // ---- names, ports, paths --------------------------------------------------------
    virtual const char* myName() { return programName_.c_str(); }
    virtual const char* myDebugName() { return "bvnetprocess_debug"; }
    virtual const char* netprocessService() { return ""; }
    // The sender kind this process writes into the route word of the transactions it sends
    // (Transactions.h, BV_*); 0 for a process without one of its own.
    virtual int transactionOrigin() { return 0; }
    virtual int netprocessStreamPort() { return 0; }
    virtual int netprocessDgramPort() { return 0; }
    virtual void form_logfilename(string& name) { (void)name; }

    // The COMM directory: the -c value, else (filled once) the cluster's COMM setting.
    virtual string& commDirectory();

    // ---- listeners ------------------------------------------------------------------
    // The command table the listeners serve.
    CommandTable& commands() { return commands_; }
    virtual void initCommandTable() {}
    // Listener threads; each returns 0 when its thread started (the open result goes to
    // handleOpenReturn), -1 otherwise. The record must outlive the listener.
    int startStreamConnectionThread();  // netprocessStreamPort()
    // Opens the socket of netprocessStreamPort() now, for the listener started after it; 0, or
    // the errno of the failure (logged as the listener logs it). A daemon that is one of its
    // kind on a machine takes its port this way before it acts.
    int claimStreamPort();
    // claimStreamPort() for a daemon that is one of its kind on a machine: when another
    // process has the port, `program` says that the `daemon` ("central manager") does not
    // start, and the process ends with 1. Otherwise what claimStreamPort() returned.
    int claimStreamPortOrEnd(const char* program, const char* daemon);
    int startStreamConnectionThread(InetListenInfo* li);
    int startDgramConnectionThread();   // netprocessDgramPort(), UDP
    int startDgramConnectionThread(InetListenInfo* li);
    int startUnixConnectionThread();    // netprocessUnixPath()
    int startUnixConnectionThread(UnixListenInfo* li);
    int startUnixDgramConnectThread();  // netprocessUnixDgramPath()
    int startUnixDgramConnectThread(UnixListenInfo* li);
    // Opens the socket and starts its listener (single-threaded processes register it
    // with the event loop instead). Nonzero on success.
    virtual int enableUnixConnection(UnixListenInfo& li);
    int enableUnixConnection();  // at netprocessUnixPath()
    // Opens the stream socket and starts its listener; returns the port, or -1.
    virtual int enableStreamConnection(InetListenInfo* li);

    // Whether the credential service answers (asked once; main asks before the listeners
    // start). When it does not, the reason is logged and told on standard error.
    int credentialServiceAnswers();
    // For a program started by a daemon that has asked already (the starter, once per job):
    // the question is not asked again. Each request still makes its credential, and a
    // failure to make one is logged with the request.
    void credentialServiceAskedByParent() { credentialServiceChecked_ = true; }

    // Serves one accepted stream connection: requests one after another until the
    // end-of-batch marker (0), the peer's end, or a request that failed. Takes over fd.
    void serveStreamConnection(FileDesc* fd, Machine* peer, ListenInfo* li);
    // Serves one datagram already received into buf; `local` is the sender of a datagram
    // of a Unix socket, as the kernel named it (receiveLocalDatagram); `receiver` the
    // address an internet datagram was sent to (brev::receiverBinding), which its credential
    // must name.
    void serveDatagram(const char* buf, int len, Machine* peer, ListenInfo* li,
                       const brev::PeerIdentity* local = nullptr, const std::string& receiver = std::string());
    // Receives a datagram of a Unix socket (opened with the senders' credentials passed)
    // with its sender's user and group; -1 as recv.
    static ssize_t receiveLocalDatagram(int fd, char* buf, size_t len, int flags, brev::PeerIdentity& sender);
    // Whether the peer of a connection (on listener li) is a sender the rule names.
    virtual int senderMatches(Sender rule, Machine* peer, ListenInfo* li);
    // Whether the peer of a TLS request is one of the configured central managers of the
    // cluster the request came from.
    int peerIsClusterCM(Machine* peer);
    // The machines configured as candidates for a manager role (CENTRAL_MANAGER_LIST,
    // RESOURCE_MGR_LIST; none for region managers).
    virtual std::vector<string> managerCandidates(ManagerRole role);
    // This machine's name as the sender rules compare it.
    virtual string thisMachineName();
    // A notice named the new manager of a role (67, 193, 189); the daemon takes it over.
    virtual void managerNamed(ManagerRole role, const string& name, Machine* peer) {
        (void)role, (void)name, (void)peer;
    }
    // A manager notice that came from this machine and carries no name (the master's own
    // managers announcing themselves); returns 1 when the daemon served it so.
    virtual int managerNoticeFromHere(ManagerRole role, Machine* peer) {
        (void)role, (void)peer;
        return 0;
    }
    // The machine of a connection's peer (PeerCheck); null when refused.
    virtual Machine* peerMachine(const sockaddr* addr, socklen_t len, int* refused);
    // The machine of a local (Unix-domain) peer.
    virtual Machine* localMachine();

    // Called on an accepted connection before any request is read: default refuses
    // (returns nonzero) a peer that PeerCheck refused.
    int acceptStreamConnection(InetListenInfo* li);
    int acceptUnixConnection(UnixListenInfo* li);

    // ---- signals --------------------------------------------------------------------
    // The signal is caught and handed to the signal thread (or the event loop), which
    // calls the matching handleSig* hook.
    int registerSignal(int sig);
    // Calls the hook of a signal (the signal thread and the event loop use it).
    void dispatchSignal(int sig);
    // The descriptor on which caught signal numbers arrive (-1 before registerSignal).
    static int signalPipeFd();
    // Nonzero on the thread that calls the handleSig* hooks.
    static int onSignalThread();
    // Users besides root, this process's own and the administrator (BrevUserid of the
    // master configuration file) whose processes may connect to this process's Unix
    // stream sockets.
    static void addTrustedUid(uid_t uid);
    static int isTrustedUid(long uid);
    virtual void handleSigquit() { exit(0); }
    virtual void handleSigint() { exit(0); }
    virtual void handleSigterm() { exit(0); }
    virtual void handleSighup() {}
    virtual void handleSigtstp() {}
    virtual void handleSigusr1() {}
    virtual void handleSigusr2() {}
    virtual void handleSigcont() {}
    virtual void handleSigpipe() {}

    // ---- manager queues -------------------------------------------------------------
    // The queues to the central manager, the resource manager and the region manager
    // (created on first use for the machine last named by cmChange / resdChange /
    // regmgrChange and the port given by the *Port hooks). Each takes the transaction
    // over; with no manager known it is released and 0 returned.
    virtual int queueNegotiator(OutboundTransAction* tx);
    virtual int queueCollector(OutboundTransAction* tx);
    virtual int queueResourceManager(OutboundTransAction* tx);
    virtual int queueRegionalManager(OutboundTransAction* tx);
    virtual void drainNegotiator();
    // Lets the queue to the central manager send again (the central manager's enable); takes
    // only the queues' lock, so that it needs no thread control.
    void unblockNegotiator();
    virtual void cmChange(const string& name);
    virtual void resdChange(const string& name);
    virtual void regmgrChange(const string& name);
    virtual int negotiatorPort();
    virtual int resourceManagerPort();
    virtual int regionManagerPort();
    // Recovery hooks: the queue to the manager of a role has failed for longer than the
    // role's limit (managerTimeoutLimit); called on the queue's thread with the manager's name
    // and the seconds the failures have lasted. Defaults: nothing.
    virtual void cmRecovery(const string& name, int seconds) { (void)name, (void)seconds; }
    virtual void resdRecovery(const string& name, int seconds) { (void)name, (void)seconds; }
    virtual void regmgrRecovery(const string& name, int seconds) { (void)name, (void)seconds; }
    // Seconds after which a manager that does not answer counts as unreachable: the role's
    // heartbeat interval times its timeout count (config/FailoverTimes.h).
    virtual int managerTimeoutLimit(ManagerRole role);
    virtual void reset_cm_queues(BvMachine*) {}
    virtual void reset_resd_queues(BvMachine*) {}
    const string& cmName() const { return cmName_; }
    const string& resdName() const { return resdName_; }
    const string& regmgrName() const { return regmgrName_; }
    MachineQueue* negotiatorQueue() { return cmQueue_; }

    virtual int check_orphan() { return 0; }

    // ---- other clusters (daemon/ClusterSsl.cpp) --------------------------------------
    // Every connection between machines of different clusters is TLS: this process's TLS
    // environment (null until set up, and on machines that are no gateway), its listener,
    // and queues to gateways of other clusters. Inside the cluster nothing of this is used.
    SslSecurity* sslSecurity() { return ssl_.get(); }
    // Sets up the TLS environment when multicluster processing is on and this machine is a
    // gateway (an inbound or outbound scheduler daemon, or a central manager, of this
    // cluster); on a later call (a reconfiguration) reads the authorized keys again. When it
    // cannot be set up: the log line "<who>: Unable to initialize the SSL security
    // environment. Multi-cluster processing will be disabled.", the reason, sslFailure(),
    // and multicluster processing is switched off in the configuration in force. 0 when
    // TLS is set up or not wanted, -1 on that failure.
    int initMulticlusterSsl(const char* who);
    // Called once the TLS environment could not be set up (the scheduler daemon mails its
    // administrators). Default: nothing.
    virtual void sslFailure(const string& reason) { (void)reason; }
    // Adds the last `lines` lines of this process's log file to a mail (nothing without a
    // log file).
    void tailLogIntoMail(Mailer& mail, int lines = 25);
    // Starts the TLS listener of connections from other clusters' gateways on the record's
    // port; 0 when its thread started, -1 without a TLS environment.
    int startSslConnectionThread(InetListenInfo* li);
    // Queues a transaction to a gateway of another configured cluster over TLS, on one queue
    // per destination machine and port (made on first use; its connection resumes the TLS
    // session of the one before). Takes the transaction over; 0 (transaction released) when
    // multicluster processing is off, the cluster or the gateway is not configured, or there
    // is no TLS environment.
    int queueToCluster(const string& cluster, const string& gateway, int port, OutboundTransAction* tx);
    // The queue queueToCluster uses for a destination, or null when none was made.
    MachineQueue* clusterQueue(const string& gateway, int port);
    // The cluster objects' link (BvMCluster::queueCM, requestRemoteCMContact): a transaction
    // to a cluster's central manager (the one it named last, else its first configured one)
    // on its NEGOTIATOR_SSL_PORT; a RemoteCMContact (226) to its inbound scheduler daemons
    // on their SCHEDD_SSL_PORT (daemon/ClusterContact.h).
    int queueToClusterCM(BvMCluster& cluster, OutboundTransAction* tx) override;
    int requestCMContact(BvMCluster& cluster) override;
    // A cluster's state as the queues to its gateways see it: a cluster whose queue gives a
    // transaction up while none of its other gateways answered at its last attempt is down
    // (startClusterDownThread); one that answers while it is down is up again
    // (startClusterUpThread). Called on the queue's thread, with no lock of the queue held.
    void clusterAnswered(const string& cluster, const std::string& queueKey, bool ok, bool gaveUp);
    // The hooks of a cluster going down and coming up. Default: nothing (a program that does
    // not replace them leaves the cluster's flags alone).
    virtual void startClusterDownThread(BvMCluster* cluster) { (void)cluster; }
    virtual void startClusterUpThread(BvMCluster* cluster) { (void)cluster; }

    // ---- answers of commands for another cluster (daemon/RemoteReturn.h) ----------------
    // An answer made from a command's routing record: rc, the text as its messages, cmd and
    // the data type as its type; addressed to the record's OrigHostName and SocketPort. With
    // return type 1 it goes to the command process from here, with 0 back to the issuing
    // cluster (sendReturnData). 0 when it was sent on its way, -1 when not (logged).
    int sendCmdReturnData(const RemoteCmdParms* r, int returnCmdType, int dataType, int cmd, int rc,
                          const string& text);
    // A filled answer back to the issuing cluster: as RemoteReturn (136) over TLS to that
    // cluster's scheduler daemon that took the command (localOutbound), which hands it to
    // the command process; to the command process from here when the cluster is this one.
    // The caller keeps its own reference. 0 sent on its way, -1 not (logged).
    int sendReturnData(ReturnData* data, const string& origCluster, const string& localOutbound);
    // A report to the command that submitted or moved a job (a job with a cluster record):
    // rc, the text as its messages, cmd and the data type as its type, the job's id; addressed
    // to the job's submitting host and its record's reportPort. With return type 1 it goes to
    // the command from here; with 0 back to the submitting cluster through the last outbound
    // scheduler daemon the job passed. 0 when it was sent on its way, -1 when not (logged).
    // A job that a move brought (its record's movedJob 1) is reported to the host and cluster
    // where the move was issued; with `outcome` and cmd 143 the report is the move's outcome:
    // flags 1, the job's id and the job host (brev::moveJobHost), so that the daemon that
    // still holds the job hears of it (RemoveMovedJob 144). Informational texts go without.
    int sendSubmitReturnData(Job* job, int returnCmdType, int dataType, int cmd, int rc, const string& text,
                             bool outcome = false);
    // One result of a spool move for the job (MoveSpoolReturn) to the bvrmovespool command at
    // host and port (MoveSpoolJobsCmd 156 on that machine's "API" queue, nothing read back);
    // `final` 1 marks the job moved, 0 not. 0 when queued, -1 when not (logged).
    int sendMoveSpoolReturnData(Job* job, int dataType, int rc, const string& message, int port, const string& host,
                                int final);
    // The job's executables from the spool directory onto the stream (daemon/JobFiles.h), each
    // in its own record: spool number and count default to the job's number and executable
    // count. 0 sent, negative on failure.
    static int sendExecutablesFromSpool(Job* job, BvStream* s, string& spoolDirectory, int spoolNumber = -1,
                                        int count = -1);

    // ---- mail between clusters (daemon/RemoteMailer.h) ---------------------------------
    // Mail to a user: delivered here when no cluster or this cluster is named, else carried
    // to that cluster (RemoteMailer). The texts are mail text, never a format.
    virtual void sendRemoteMail(const string& user, const string& submitHost, const string& subject,
                                const string& message, const string* cluster);
    // Mail for another cluster that no destination took (or that could not be sent at all):
    // `text` says why, `undelivered` is the mail's text; user and submitHost are the mail's.
    // Default: the log line of the sender only; the scheduler daemon mails its
    // administrators.
    virtual void sendLocalMailAdmin(const string& cluster, const string& user, const string& submitHost,
                                    const string& text, const string& undelivered);

    // A daemon started by a master ends when that master is gone (killed, crashed), so that
    // nothing of the machine runs on unsupervised and a new master finds its ports free. The
    // master names itself to the daemons it starts in this environment variable; main() takes
    // it out of the environment (the daemon's own children do not see it) and, while it is
    // set, looks at the parent once a second.
    static constexpr const char* kMasterPidVariable = "BREV_MASTER_PID";
    // Called once, on the watching thread, when the parent is no longer the master that
    // started this daemon. Default: a log line and SIGTERM to this process, which ends the
    // daemon on its ordinary stopping path.
    virtual void masterGone();
    // The master this daemon was started by (0: none).
    pid_t startingMaster() const { return masterPid_; }

    // A reconfiguration owed for changed adapters, and whether this process follows dynamic
    // adapters: the processes that keep these flags replace the operations.
    virtual void set_reconfig_adapters() {}
    virtual int get_reconfig_adapters() { return 0; }
    virtual void clear_reconfig_adapters() {}
    virtual void set_dynamic_adapters() {}
    virtual int get_dynamic_adapters() { return 0; }
    virtual void clear_dynamic_adapters() {}

    // Ends listen() with a code (main returns it); may be called from any thread.
    virtual void stop(int code);
    int stopped() const { return stopped_.load(); }

    // Options of the command line.
    int foreground = 0;
    string coreDirectory;   // -C
    string programName_;    // argv[0]
    string programBase_;    // after the last '/'

protected:
    // Per-kind listener thread bodies.
    void streamListener(InetListenInfo* li);
    // What a TCP listener does with one accepted connection (on the connection's thread).
    using ConnectionService = std::function<void(int fd, const sockaddr_storage& addr, socklen_t len, InetListenInfo* li)>;
    // The accept loop of the TCP listeners (plain and TLS): opens the endpoint when it is not
    // open, then hands each accepted connection to `serve`; `what` names the listener in the
    // "listening" line.
    void acceptLoop(InetListenInfo* li, const char* what, const ConnectionService& serve);
    void sslListener(InetListenInfo* li);
    // Serves one accepted connection of the TLS listener (address and certificate checked).
    void serveSslConnection(int fd, const sockaddr_storage& addr, socklen_t len, InetListenInfo* li);
    void dgramListener(InetListenInfo* li);
    void unixListener(UnixListenInfo* li);
    void unixDgramListener(UnixListenInfo* li);
    // Opens a listener's endpoint with `open` unless it is open, and reports the first result
    // through handleOpenReturn. An endpoint that another process holds may be freed later: the
    // listener tries again every few seconds until it opens (true) or the process stops (false),
    // so that a daemon becomes reachable without a restart.
    bool openListener(ListenInfo* li, const std::function<int()>& open);
    // Starts the thread that turns caught signals into hook calls (the single-threaded
    // frame reads them in its event loop instead).
    virtual void startSignalThread();
    int queueTo(MachineQueue*& q, const string& host, int port, OutboundTransAction* tx,
                const char* what);
    // Sets the failure watch of a queue that is one of the three manager queues.
    void watchManagerQueue(MachineQueue* q);

    // Whether a request may run: its entry's sender rule against the connection. Logs a
    // refusal (transaction, peer, rule) and returns 0 otherwise.
    int admit(const CommandEntry& e, int number, Machine* peer, ListenInfo* li, const string& from);

    CommandTable commands_;
    string commDir_;
    InetListenInfo mainStream_;
    InetListenInfo mainDgram_;
    UnixListenInfo mainUnix_;
    UnixListenInfo mainUnixDgram_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<int> stopped_{0};
    int exitCode_ = 0;

    string cmName_, resdName_, regmgrName_;
    bool credentialServiceChecked_ = false;
    MachineQueue* cmQueue_ = nullptr;
    MachineQueue* resdQueue_ = nullptr;
    MachineQueue* regmgrQueue_ = nullptr;
    std::mutex queueMu_;
    std::unique_ptr<SslSecurity> ssl_;
    std::map<std::string, MachineQueue*> clusterQueues_;  // "<gateway>:<port>", under queueMu_
    // Per cluster, whether each of its queues ("<gateway>:<port>") answered at its last attempt.
    std::mutex clusterStateMu_;
    std::map<std::string, std::map<std::string, bool>> clusterAnswers_;

    void startMasterWatch();
    void stopMasterWatch();
    pid_t masterPid_ = 0;
    std::thread masterWatch_;
    bool masterWatchStop_ = false;  // under mu_
};

// Is the peer of an inbound transaction the named machine (e.g. the configured central
// manager)? Compares machine names (short and full forms).
int peerIsMachine(Machine* peer, const string& name);

// Whether the request this thread serves may act for the user a message names: its
// credential's user is that user, an administrator or a daemon (root or the system's
// administrator user).
int requestMayActFor(const string& user);
// Whether the request this thread serves comes from a daemon (root or the system's
// administrator user, by its credential).
int requestFromDaemon();
