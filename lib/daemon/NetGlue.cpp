/*
 * Small lookups between machine records and the network code, which give a fixed answer for a null
 * machine, an empty name or a missing descriptor.
 */
#include "daemon/NetGlue.h"

#include <map>
#include <mutex>

#include "model/Machine.h"
#include "wire/BvStream.h"
#include "daemon/CommandDriver.h"
#include "wire/FileDesc.h"
#include "daemon/TransActionCounter.h"

namespace brev {

int machineVersion(BvMachine* m) {
    if (!m) return BV_PROTOCOL_VERSION;
    int v = m->getLastKnownVersion();
    return v > 0 ? v : BV_PROTOCOL_VERSION;
}

void setMachineVersion(Machine* m, int version) {
    // Zero and negative versions are dropped, so they cannot overwrite a known one.
    if (m && version > 0) m->setLastKnownVersion(version);
}

string machineHostName(BvMachine* m) { return m ? m->name() : string(); }

Machine* machineByName(const string& name) {
    if (name.empty()) return nullptr;
    return Machine::get_machine(name);
}

// Counters are kept by machine name, so that they outlive a record that is replaced.
TransActionCounter* transactionCounterOf(Machine* peer) {
    if (!peer) return nullptr;
    static std::mutex mu;
    static std::map<std::string, TransActionCounter>* counters =
        new std::map<std::string, TransActionCounter>;
    std::lock_guard<std::mutex> g(mu);
    // A name's first request creates its counter. Map nodes do not move, so the pointer stays
    // valid while other names are added. The lock covers this lookup, not later use of the
    // counter.
    return &(*counters)[peer->name().str()];
}

int streamConnected(BvStream& s) { return (s.fileDesc() && s.get_fd() >= 0) ? 1 : 0; }

}  // namespace brev
