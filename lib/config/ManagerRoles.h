#pragma once
// The three manager roles of a cluster, each with a failover of its own run by the masters:
// the central manager, the resource manager and the region manager. One table holds what
// the layers above share about a role: its log word and text and its two failover settings.
// The master's failover engines, the failover times and the daemons' notice rules use it.

namespace brev {

enum class ManagerRole { Central, Resource, Region };

struct ManagerRoleEntry {
    ManagerRole role;
    const char* word;         // "CM", "RESD", "REGMGR": log words
    const char* text;         // "central manager"
    const char* intervalKey;  // the heartbeat interval, seconds
    const char* countKey;     // the intervals after which a silent manager counts as dead
};

inline constexpr ManagerRoleEntry kManagerRoles[] = {
    {ManagerRole::Central, "CM", "central manager", "CENTRAL_MANAGER_HEARTBEAT_INTERVAL", "CENTRAL_MANAGER_TIMEOUT"},
    {ManagerRole::Resource, "RESD", "resource manager", "RESOURCE_MANAGER_HEARTBEAT_INTERVAL",
     "RESOURCE_MANAGER_TIMEOUT"},
    {ManagerRole::Region, "REGMGR", "region manager", "FAILOVER_HEARTBEAT_INTERVAL", "FAILOVER_HEARTBEAT_RETRIES"},
};

constexpr const ManagerRoleEntry& managerRole(ManagerRole role) { return kManagerRoles[static_cast<int>(role)]; }

// Each entry sits at the index of its role.
static_assert(kManagerRoles[0].role == ManagerRole::Central && kManagerRoles[1].role == ManagerRole::Resource &&
              kManagerRoles[2].role == ManagerRole::Region);

}  // namespace brev
