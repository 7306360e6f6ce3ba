#pragma once
// The machine's network adapters as the execution daemon uses them for the network tables of
// its steps (StartdNetworkManager), and the operations on a step's tables, one per adapter
// operation (StepSwitchTableFunctor and its subclasses), applied by
// StartdStep::traverseSwitchTables to each pair of a table and an adapter that serves it.
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/String.h"
#include "model/BvAdapter.h"
#include "model/BvSwitchTable.h"
#include "SwitchAdapterStandIn.h"

class Step;
class StartdStep;
class BvCluster;
struct BvNetworkUsage;

namespace startd {

// The adapter's name begins with the prefix ("eth", "ml").
bool nameBegins(const string& name, const char* prefix);
// The two names denote the same machine.
bool sameMachine(const string& a, const string& b);

class StartdNetworkManager {
public:
    StartdNetworkManager() = default;
    ~StartdNetworkManager();
    StartdNetworkManager(const StartdNetworkManager&) = delete;
    StartdNetworkManager& operator=(const StartdNetworkManager&) = delete;

    // The machine's adapters from the configuration (kept across reconfigurations by name, so
    // windows in use stay taken); the adapter services' fixture directory.
    void configure(BvCluster* c, const string& hostName, const std::string& fixtureDir);
    // In configuration order; switch adapters: the plain ones and the members of aggregates.
    std::vector<BvAdapter*> allAdapters();
    std::vector<BvAdapter*> getSwitchAdapters();

    // Fills the rows of this machine's task instances into the usage's new tables; false when
    // an adapter refused an allocation.
    bool buildLocalPartialNetworkTables(StartdStep* step, BvNetworkUsage& usage, std::vector<BvSwitchTable*>& tables);
    void clearPreemptedResources();

    // What the adapter services see of a table.
    static switchadapter::Table tableOf(BvSwitchTable* t);

    // The machine's managed semaphore: builds and switch-table walks take it exclusively,
    // single loads shared.
    std::shared_mutex managed;
    switchadapter::Service service;
    int adapterTypeCode = 32;

private:
    std::mutex listLock_;
    std::vector<BvAdapter*> adapters_;
};

class StepSwitchTableFunctor {
public:
    explicit StepSwitchTableFunctor(std::string label) : label(std::move(label)) {}
    virtual ~StepSwitchTableFunctor() = default;
    // Non-zero: go on with the next pair; 0: stop here.
    virtual int operator()(BvAdapter* a, Step* s, BvSwitchTable* t) = 0;
    std::string label;
    StartdNetworkManager* net = nullptr;
    int rc = 0;
    std::string error;
};

class LoadSWT : public StepSwitchTableFunctor {
public:
    using StepSwitchTableFunctor::StepSwitchTableFunctor;
    int operator()(BvAdapter* a, Step* s, BvSwitchTable* t) override;
    std::vector<std::string> protocols;
    std::vector<int> succeeded;
    int allTablesRequired = 1;
    // The load failed, as the decision over the protocols says.
    bool failed() const;
};

// Unload, free, consume and preempt: one call of the adapter service for each pair; always go
// on, keep the last return code.
class ServiceSWT : public StepSwitchTableFunctor {
public:
    using Op = int (switchadapter::Service::*)(const std::string&, const switchadapter::Table&, std::string&);
    ServiceSWT(std::string label, Op op) : StepSwitchTableFunctor(std::move(label)), op_(op) {}
    int operator()(BvAdapter* a, Step* s, BvSwitchTable* t) override;

private:
    Op op_;
};
class UnloadSWT : public ServiceSWT {
public:
    explicit UnloadSWT(std::string label) : ServiceSWT(std::move(label), &switchadapter::Service::unloadSwitchTable) {}
};
class FreeSWT : public ServiceSWT {
public:
    explicit FreeSWT(std::string label) : ServiceSWT(std::move(label), &switchadapter::Service::freeSwitchTable) {}
};
class ConsumeSWT : public ServiceSWT {
public:
    explicit ConsumeSWT(std::string label) : ServiceSWT(std::move(label), &switchadapter::Service::consumeSwitchTable) {}
};
class PreemptSWT : public ServiceSWT {
public:
    explicit PreemptSWT(std::string label) : ServiceSWT(std::move(label), &switchadapter::Service::preemptSwitchTable) {}
};
// Enable goes on after a failure; disable and check-for-disable stop at it.
class EnableSWT : public StepSwitchTableFunctor {
public:
    using StepSwitchTableFunctor::StepSwitchTableFunctor;
    int operator()(BvAdapter* a, Step* s, BvSwitchTable* t) override;
    int failures = 0;
};
class DisableSWT : public StepSwitchTableFunctor {
public:
    using StepSwitchTableFunctor::StepSwitchTableFunctor;
    int operator()(BvAdapter* a, Step* s, BvSwitchTable* t) override;
};
class CheckForDisableSWT : public StepSwitchTableFunctor {
public:
    using StepSwitchTableFunctor::StepSwitchTableFunctor;
    int operator()(BvAdapter* a, Step* s, BvSwitchTable* t) override;
};

}  // namespace startd
