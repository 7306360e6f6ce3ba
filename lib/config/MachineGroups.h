#pragma once
// The machine groups of a configuration: which machines each group has.
//
// A [machine_group <name>] stanza lists its machines with MACHINE_LIST; a machine stanza may
// name its group with MACHINE_GROUP instead (also through the default machine stanza). A
// machine named by no group belongs to the group "default", which always exists. The group's
// other values fall back to the [machine_group default] stanza like every stanza's.
#include <map>
#include <vector>

#include "core/String.h"

class BvCluster;

namespace brev {

// Group name -> member machines ("default" always present). False, with `error` saying what
// is wrong, when a machine would belong to more than one group, names a group that is not
// configured, or a group lists a machine that is not configured.
bool machineGroupMembers(const BvCluster& c, std::map<string, std::vector<string>>& groups, string& error);

}  // namespace brev
