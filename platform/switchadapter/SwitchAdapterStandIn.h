#pragma once
// The services of a machine's switch and aggregate adapters as the execution daemon calls
// them: window allocation for a task instance, the load, unload, free, consume and preempt
// of a step's network table, the table actions (enable, disable, check for disable), the
// adapter's status refresh and the scan for changed adapters.
//
// This stand-in keeps the windows of each switch adapter in memory and is scripted from a
// fixture directory, so that any call can be made to fail:
//   <dir>/script  read at every call; lines "fail <op> [<adapter>|*] <error text>" make every
//                 call of the operation (on that adapter) fail with the text; "dynamic <bits>"
//                 is what evaluateDynamicAdapters answers (hex or decimal); "partial <adapter>"
//                 makes a refused load not require all tables; "windows <adapter> <ids>" is
//                 the free window list a status refresh finds. Ops: allocate, load, unload,
//                 free, consume, preempt, enable, disable, check, record_status, restore.
//   <dir>/calls   one line appended per call: "<op> <adapter> <step> <label>" (allocate:
//                 "<op> <adapter> <task>").
//   <dir>/free.<adapter>  the adapter's free window ids, rewritten after every change.
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace switchadapter {

// One task instance's request.
struct Request {
    int mcmId = -1;
    std::string protocol;
    int usageValue = 0;
    int reserved = 0;
    int ip = 0;
    unsigned long long networkId = 0;
    int taskId = 0;
};

// What an allocation gives one task instance: seven ints (a4 the adapter id, a5 the window),
// one 64-bit value, one text and the interface address.
struct Usage {
    int a[7] = {0, 0, 0, 0, 0, 0, 0};
    long long b = 0;
    std::string s;
    std::string address;
};

// What the services need of a table: its step and label, network, and for each row of this
// machine the adapter id (column 6) and window (column 7).
struct Table {
    std::string stepId;
    std::string label;
    std::string protocol;
    unsigned long long networkId = 0;
    std::vector<std::pair<int, int>> adapterWindows;
};

enum Action { ENABLE = 3, DISABLE = 5, CHECK_FOR_DISABLE = 6 };

class Service {
public:
    // A switch adapter with its network, id and windows 0 to windows-1; an aggregate names
    // its member switch adapters.
    void addSwitch(const std::string& name, unsigned long long networkId, int adapterId, int windows,
                   const std::string& address);
    void addAggregate(const std::string& name, unsigned long long networkId, const std::vector<std::string>& members);
    void addPlain(const std::string& name, const std::string& address);
    void clear();
    void setDirectory(const std::string& dir);

    // Non-zero on success (the usage filled).
    int allocateResources(const std::string& adapter, const Request& r, Usage& u);
    void clearPreemptedResources(const std::string& adapter);
    // 0 on success; otherwise the error text is set.
    int loadSwitchTable(const std::string& adapter, const Table& t, std::string& err);
    int unloadSwitchTable(const std::string& adapter, const Table& t, std::string& err);
    int freeSwitchTable(const std::string& adapter, const Table& t, std::string& err);
    int consumeSwitchTable(const std::string& adapter, const Table& t, std::string& err);
    int preemptSwitchTable(const std::string& adapter, const Table& t, std::string& err);
    int actSwitchTable(const std::string& adapter, const Table& t, int action);
    // 1 when a refused load on the adapter fails the whole step.
    int allSwitchTablesRequired(const std::string& adapter);
    // Refreshes the adapter's state; 0 on success.
    int record_status(const std::string& adapter, std::string& err);
    std::vector<int> freeWindows(const std::string& adapter);
    // The bits of what changed among the machine's adapters (0x8 reconfigure, 0x4 with it
    // ioctl only from now on).
    int evaluateDynamicAdapters(bool ioctlOnly);
    // The adapter is still configured.
    bool isCurrent(const std::string& adapter);
    // Windows of a switch adapter that failed (reported by a starter); restoreWindows tries
    // them again: true when the adapter works again (the script has no "fail restore" for it).
    void markBadWindows(const std::string& adapter, const std::vector<int>& windows);
    bool restoreWindows(const std::string& adapter);
    bool isSwitch(const std::string& adapter);

private:
    struct Adapter {
        int kind = 0;  // 0 plain, 1 switch, 2 aggregate
        unsigned long long networkId = 0;
        int adapterId = -1;
        std::string address;
        std::vector<int> freeList;
        std::vector<std::string> members;
        std::vector<int> badWindows;
    };
    bool scripted(const std::string& op, const std::string& adapter, std::string& err);
    std::string scriptValue(const std::string& word);
    void journal(const std::string& line);
    void writeFree(const std::string& name, const Adapter& a);

    std::mutex mu_;
    std::string dir_;
    std::map<std::string, Adapter> adapters_;
};

}  // namespace switchadapter
