#pragma once
// Brev_starter: the one process that runs one job step on this machine. The execution
// daemon starts it for a step (-s), ahead of demand (no -s; it announces itself and waits
// for a step), or to recover a step (-r). It talks to the execution daemon over Unix
// stream sockets in the COMM directory and runs the step through its job manager.
#include <memory>
#include <sys/types.h>

#include "core/String.h"
#include "daemon/BvSingleNetProcess.h"
#include "daemon/ListenInfo.h"
#include "starter/StarterLink.h"
#include "starter/StarterLog.h"

class Job;
class JobMgr;
class Step;
class OutboundTransAction;

class Starter : public BvSingleNetProcess, public StarterLog {
public:
    // Results of an exchange run through a queue (read right after the queuing call).
    enum { TX_OK = StarterLink::TX_OK, TX_FAILED = StarterLink::TX_FAILED, TX_RETRY_FRESH_QUEUE = StarterLink::TX_RETRY_FRESH_QUEUE };
    typedef int return_code;

    Starter();
    ~Starter() override;


    // ---- the main sequence --------------------------------------------------------
    int initialize(int argc, char** argv) override;
    void config() override;
    void set_sigs() override;
    void startThreads() override;
    void init_printer(int) override;
    void form_logfilename(string& name) override;
    void exit(int code) override;
    void usage() override;
    void shutdown() override {}
    const char* netprocessUnixPath() override { return startdSocketPath.c_str(); }
    int check_orphan() override;
    // Set when the adapters of this starter's step change.
    void set_reconfig_adapters() override { reconfigAdapters_ = 1; }
    int get_reconfig_adapters() override { return reconfigAdapters_; }
    void clear_reconfig_adapters() override { reconfigAdapters_ = 0; }
    void set_dynamic_adapters() override { dynamicAdapters_ = 1; }
    int get_dynamic_adapters() override { return dynamicAdapters_; }
    void clear_dynamic_adapters() override { dynamicAdapters_ = 0; }

    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    void handleSigtstp() override;
    void handleSigusr1() override;
    void handleSigusr2() override;
    void handleSigcont() override;

    // ---- the step ---------------------------------------------------------------------
    int processJob();
    // What the job manager uses of this starter; made once the configuration is read.
    const StarterLink& link();
    void assignJob(Job* job);
    void jobLimitExceeded(int type);

    // Every transaction to the execution daemon goes through here; 1 when it failed for
    // good, else 0.
    return_code enqueueToStartd(OutboundTransAction* tx);

    // The socket on which the starter's own children report start-up failures.
    int childListenSocket(Step* step, string& error);
    // The socket on which the execution daemon hands over open sockets of the parallel
    // environment (opened by the managers of parallel steps once set up).
    int enableBaseUnixSocket(string& error);
    static void baseUnixSocketReady(void* starter);
    // The children's end is heard on the loop: the process manager's descriptor, and a look
    // now and then.
    static void watchChildren(int fd);
    static void lookAtChildren();
    // The master port of an MPICH step (a TCP socket on a port the system chooses); the port,
    // or -1.
    int enableMasterListenSocket(InetListenInfo* li);
    void startBaseUnixConnection(UnixListenInfo* socket);
    void receiveOpenSocket(int fd, int command);

    // Identities: the administrator's for good (prolog and epilog children).
    int setBrevUid();
    void init_userid();

    // Removes this starter's own log file (an ending that leaves nothing to keep).
    void removeLogFile();
    void enableOrphanTimer();
    void reportCommDirError();
    void setCoreDumpHandlers();

    // Whether a local peer may use the execution daemon socket: root or the administrator.
    int peerMayCommand(uid_t uid) const;

    static string hostName();
    const char* programBase() const { return programBase_.c_str(); }

    // ---- fields ---------------------------------------------------------------------
    int number_of_networks = -1;
    int orphanTimer = -1;
    JobMgr* jobMgr = nullptr;
    Job* job = nullptr;
    string protocol;
    string stepIdArg;  // -s
    string logFileName;
    int recovery = 0;
    UnixListenInfo childListen;
    UnixListenInfo posListen;
    string childSocketPath;
    string startdSocketPath;
    int transactionResult = TX_OK;
    string commArg;  // -c

    // The administrator (filled by init_userid).
    string adminName, adminGroup, adminHome;
    uid_t adminUid = 0;
    gid_t adminGid = 0;

private:
    int reconfigAdapters_ = 0;
    int dynamicAdapters_ = 0;
    std::unique_ptr<StarterLink> link_;
};

// Checkpoint/restart entry points kept for callers outside the starter; fixed answers.
extern "C" {
int mkcrid();
int setcrid();
int getcrid(int id);
int restart();
int restart_wait();
}
