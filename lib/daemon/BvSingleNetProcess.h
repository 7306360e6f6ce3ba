#pragma once
// The process frame of single-threaded programs (the starter, the commands): the same
// main sequence and hooks as BvNetProcess, but listeners are descriptor callbacks of
// SingleThread::dispatcher, signals arrive through the loop, and every MachineQueue sends
// before enQueue returns.
#include "daemon/BvNetProcess.h"
#include "daemon/SingleThread.h"

class BvSingleNetProcess : public BvNetProcess {
public:
    explicit BvSingleNetProcess(int arg = 0);
    ~BvSingleNetProcess() override;

    // Runs SingleThread::dispatcher() until stop().
    void listen() override;
    // Ends the loop; main returns the code.
    void stop(int code) override;
    // Signals are read by the loop.
    void startSignalThread() override;

    // Registers the listening socket with the loop (opens it first when needed).
    // Nonzero on success.
    int enableUnixConnection(UnixListenInfo& li) override;
    int enableStreamConnection(InetListenInfo* li) override;
    int enableUnixDgramConnection(UnixListenInfo& li);

    // The queue to the local execution daemon's Unix stream socket at path (opened on
    // first use; runs the transaction with its retries before returning).
    int queueLocalStartd(OutboundTransAction* tx);
    void disableLocalStartdQueue();
    // Ends the connection to the execution daemon that the queue keeps open (if any).
    void closeLocalStartdConnection();
    void setLocalStartdPath(const string& path) { localStartdPath_ = path; }

protected:
    static void acceptReady(void* arg);
    static void dgramReady(void* arg);
    static void connectionReady(void* arg);

    MachineQueue* localStartdQueue_ = nullptr;
    string localStartdPath_;
    // How long the connection to the execution daemon stays open after a message.
    static constexpr int kLocalStartdKeepMs = 1000;
    int keptTimer_ = -1;  // closes that connection when no message follows
    void cancelKeptTimer();
};
