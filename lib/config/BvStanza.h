#pragma once
// The stanza classes of a configuration. Each reads its keywords by name (BvConfig); the
// accessors below are the settings most programs need, read through the same lookups.
#include <netinet/in.h>

#include <mutex>
#include <vector>

#include "config/BvConfig.h"

// [machine <name>]: one machine of the cluster.
class BvMachineStanza : public BvConfig {
public:
    explicit BvMachineStanza(const string& name) : BvConfig(BV_STANZA_MACHINE, name) {}

    // The machine's IPv4 addresses: ADDRESS when set, else the addresses its name resolves
    // to (resolved once, on first use). Several machines of one test host get distinct
    // loopback addresses (127.0.0.2, 127.0.0.3, ...).
    std::vector<in_addr> addresses() const;
    // The first address in dotted form, "" when there is none.
    string address() const;
    bool hasAddress(const in_addr& a) const;

    string region() const { return value("REGION"); }
    string machineGroup() const { return value("MACHINE_GROUP"); }
    bool scheddRunsHere() const { return boolValue("SCHEDD_RUNS_HERE", true); }
    bool startdRunsHere() const { return boolValue("STARTD_RUNS_HERE", true); }

protected:
    std::string hostForExpansion() const override;

private:
    mutable std::once_flag resolved_;
    mutable std::vector<in_addr> addrs_;
};

// [class <name>]: a job class.
class BvClass : public BvConfig {
public:
    explicit BvClass(const string& name) : BvConfig(BV_STANZA_CLASS, name) {}
    int nice() const { return static_cast<int>(intValue("NICE", 0)); }
    // Seconds, -1 = unlimited.
    void wallClockLimit(long long& hard, long long& soft) const;
    void ckptTimeLimit(long long& hard, long long& soft) const;
};

// [user <name>]
class BvUser : public BvConfig {
public:
    explicit BvUser(const string& name) : BvConfig(BV_STANZA_USER, name) {}
};

// [group <name>]
class BvGroup : public BvConfig {
public:
    explicit BvGroup(const string& name) : BvConfig(BV_STANZA_GROUP, name) {}
};

// [cluster <name>]: another cluster this one works with.
class BvClusterStanza : public BvConfig {
public:
    explicit BvClusterStanza(const string& name) : BvConfig(BV_STANZA_CLUSTER, name) {}
};

// [machine_group <name>]: its member machines (MACHINE_LIST) and the group's values; the
// running groups and their instances are model/MachineGroup.h's BvMachineGroup.
class BvMachineGroupStanza : public BvConfig {
public:
    explicit BvMachineGroupStanza(const string& name) : BvConfig(BV_STANZA_MACHINE_GROUP, name) {}
};

// [adapter <name>]: one network adapter a machine names in ADAPTER_STANZAS (its
// interface, address, netmask, kind and, for an aggregate, its members).
class BvAdapterStanza : public BvConfig {
public:
    explicit BvAdapterStanza(const string& name) : BvConfig(BV_STANZA_ADAPTER, name) {}
};

// [region <name>]: a region with its region-manager machines (REGION_MGR_LIST, the first
// is the primary, the rest alternates). Machines name their region with REGION.
class BvRegion : public BvConfig {
public:
    explicit BvRegion(const string& name) : BvConfig(BV_STANZA_REGION, name) {}
    // Copies the region-manager list into `out`.
    void get_region_mgr_list(std::vector<string>& out) const;
    void set_activeRegMgr(const string& name);
    string activeRegMgr() const;

private:
    mutable std::mutex lock_;
    string active_;
};
