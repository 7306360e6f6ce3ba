#pragma once
// Command tables: each program writes its table as one array of rows, one per transaction
// it serves: {transaction, driver, thread use, who may send it}. The listeners look the
// number up, refuse a sender the row does not name (daemon/SenderRule.h), and run the driver,
// normally CommandDriver<CMD>::run, which creates, filters, runs and releases one CMD per
// request.
//
//   const CommandRow rows[] = {
//       {Trans::JobArrived, drv<JobArrivedInboundTransaction>(), Threads::Global, Sender::Cluster},
//   };
//   commands().add(rows);
//
// A handler class derives from InboundTransAction and has a constructor
// CMD(BvStream&, Machine*). The listener passes its process (BvNetProcess*) as the
// driver's `arg`; the handler finds it in its `arg` field.
#include <vector>

#include "core/Log.h"
#include "wire/BvStream.h"
#include "daemon/TransAction.h"
#include "daemon/TransActionCounter.h"
#include "thread/Thread.h"

typedef int (*CommandDriverFn)(BvStream&, Machine*, void*);

struct CommandEntry {
    string name;
    CommandDriverFn driver = nullptr;
    Threads threads = Threads::Global;
    Sender who = Sender::Cluster;
};

struct CommandRow {
    Trans trans;
    CommandDriverFn driver;
    Threads threads;
    Sender who;
    // The name this program's table gives the number, where it is not the system list's
    // (the program logs the transaction under it).
    const char* name = nullptr;
};

template <class CMD>
struct CommandDriver;
// The driver of a handler class, for table rows.
template <class CMD>
constexpr CommandDriverFn drv() {
    return &CommandDriver<CMD>::run;
}

class CommandTable {
public:
    explicit CommandTable(int slots = 256);
    ~CommandTable();

    // Fills the entry of a transaction of the system's list under the list's name
    // (wire/Transactions.def); the programs' tables use this form only.
    int add(Trans t, CommandDriverFn driver);
    // Fills the entries of a program's table.
    void add(const CommandRow* rows, std::size_t count);
    template <std::size_t N>
    void add(const CommandRow (&rows)[N]) {
        add(rows, N);
    }
    // Fills the entry of a number under a name of its own (grows the table when needed).
    // Returns 0, or -1 for a negative number.
    int add(int number, const char* name, CommandDriverFn driver);
    // The entry of a number, or null when the number has no driver.
    const CommandEntry* lookup(int number) const;
    int size() const { return (int)entries_.size(); }
    CommandEntry& operator[](int number);

private:
    std::vector<CommandEntry> entries_;
};

namespace brev {
// Lets a routed object ask the running transaction what to send (enableRoute).
class TransRouteFilter : public RouteFilter {
public:
    explicit TransRouteFilter(TransAction* t) : t_(t) {}
    int enableRoute(Element* e) override { return t_->enableRoute(e); }

private:
    TransAction* t_;
};
// Set by CommandDriver::run: whether the last request on this thread was refused by its
// filter (the listener then closes the connection, so that a sender waiting for an
// answer is not left hanging).
int lastRequestRefused();
void setLastRequestRefused(int refused);
// Set by CommandDriver::run: whether the last request's handler left its status 0.
int lastRequestFailed();
void setLastRequestFailed(int failed);
// The transaction counter of a peer machine (null when there is none).
TransActionCounter* transactionCounterOf(Machine* peer);
// Whether the stream still has its connection.
int streamConnected(BvStream& s);
// The thread column of the row the listener is running on this thread.
Threads requestThreads();
void setRequestThreads(Threads t);
// The place of the request's connection in the order this process accepted its stream
// connections (1 for the first; 0 outside a connection). A sender's requests on connections
// it made one after another are served side by side, so a handler may run before that of an
// earlier connection: this says which connection came first.
unsigned long long requestConnectionOrder();
void setRequestConnectionOrder(unsigned long long order);
// For what a sender's requests keep up to date (the last one taken holds `taken`): true when
// a request of connection `order` came on an earlier connection than the one taken, so it is
// older; otherwise `taken` becomes `order`. An unknown order (0) is never older.
bool olderThanTaken(unsigned long long& taken, unsigned long long order);
}  // namespace brev

template <class CMD>
struct CommandDriver {
    static int run(BvStream& stream, Machine* peer, void* arg) {
        CMD* cmd = new CMD(stream, peer);
        brev::setLastRequestRefused(0);
        cmd->get_ref(nullptr);
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n",
                 __PRETTY_FUNCTION__, (void*)cmd, cmd->display_ref());
        cmd->arg = arg;
        cmd->threads = brev::requestThreads();
        TransActionCounter* counter = brev::transactionCounterOf(peer);
        if (counter) counter->incrData(TransActionCounter::RECEIVED);
        if (cmd->commandFilter() != 0) {
            dprintfx(D_SECURITY, 28, 1, "%1$s: Filter prevented transaction from executing.\n",
                     dprintf_command());
            brev::setLastRequestRefused(1);
        } else {
            brev::TransRouteFilter filter(cmd);
            RouteFilter* prevFilter = stream.routeFilter();
            stream.setRouteFilter(&filter);
            Machine* prevPeer = Thread::setPeer(peer);
            while (cmd->reExecute() == 0) {
            }
            Thread::loseControl();
            Thread::setPeer(prevPeer);
            stream.setRouteFilter(prevFilter);
        }
        int ok = cmd->status;
        brev::setLastRequestFailed(ok == 0 ? 1 : 0);
        if (ok == 0 && counter) counter->incrData(TransActionCounter::RECEIVE_FAILED);
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n",
                 __PRETTY_FUNCTION__, (void*)cmd, cmd->display_ref() - 1);
        cmd->rel_ref(nullptr);
        return (ok != 0 && brev::streamConnected(stream)) ? 1 : 0;
    }
};
