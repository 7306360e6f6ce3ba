#pragma once
// The network adapters of this machine, from the configuration and from the machine itself.
//
// A machine stanza may name its adapters in ADAPTER_STANZAS; each named [adapter] stanza gives
// ADAPTER_NAME (default: the stanza's name), INTERFACE_NAME, INTERFACE_ADDRESS,
// INTERFACE_NETMASK, NETWORK_TYPE and ADAPTER_TYPE ("switch", "aggregate" or any other word
// for a plain adapter); an aggregate lists its member adapter stanzas in MEMBERS. A machine
// without ADAPTER_STANZAS has one plain adapter per IPv4 interface of the machine other than
// loopback, with the interface's address and netmask.
//
// An interface's state comes from <root>/sys/class/net/<interface>/operstate (the kernel
// path prefix, core/KernelPath.h): "down", "lowerlayerdown" or "notpresent" make it ErrDown,
// anything else (or no such file) READY.
#include <utility>
#include <vector>

#include "core/String.h"

class BvCluster;
class BvMachine;
class BvAdapter;

namespace BvAdapterConfig {

// Fills the machine record's adapter list with this machine's adapters (the record's name
// picks the machine stanza). 0, or -1 when a named adapter stanza is missing (the adapters
// that could be built are kept). `noStartd` is kept for callers that run no execution daemon
// on the machine; the list is the same.
int buildLocalAdapters(BvCluster* c, BvMachine* machine, int noStartd = 0);

// The adapters of one machine of the configuration, new (one reference each, for the caller).
int adaptersOf(BvCluster* c, const string& machineName, std::vector<BvAdapter*>& out);

// An interface of this machine that is down: its name, then (address, netmask).
typedef std::pair<string, std::pair<string, string>> DownInterface;
// The interfaces of this machine (machineName) whose state is not READY: the number listed,
// or -1 when the adapters could not be built.
int getListOfDownInterfaces(BvCluster* c, const string& machineName, std::vector<DownInterface>& out);

// The state of an interface from its operstate file.
int interfaceState(const string& interfaceName);

}  // namespace BvAdapterConfig
