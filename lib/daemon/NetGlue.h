#pragma once
// What the net library needs of the machine model and the configuration, in one place.
#include "core/String.h"

class Machine;
class BvMachine;
class TransActionCounter;

namespace brev {
// The version last heard from a machine (203 when unknown or no machine).
int machineVersion(BvMachine* m);
// Records the version a machine sent with a request.
void setMachineVersion(Machine* m, int version);
// The host name of a machine record ("" for none).
string machineHostName(BvMachine* m);
// The machine record of a configured name (created on first use), or null.
Machine* machineByName(const string& name);
}  // namespace brev
