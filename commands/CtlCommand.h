#pragma once
// The control command's side of the system: the client of the master's Control (71), the
// cluster's machine names (from the resource manager's machine query, 32), the hosts
// registered in the configuration database (the resource manager's 223), and the programs it
// runs locally or through the remote shell, always from an argument vector.
#include <sys/types.h>

#include <vector>

#include "core/String.h"

class BvCluster;
class CtlParms;

namespace brev {
// The configurator's fixed path, "/usr/bin/Brev_configurator" under the root prefix of the
// installation's fixed paths (BREV_ROOT_PREFIX, core/KernelPath.h), as "/etc/Brev.cfg" is.
string configuratorPath();
// A host name or a LANG value that the remote shell can take as one plain word: letters,
// digits and ".-_" (and "@" in a locale), not beginning with '-'.
bool plainHostName(const string& host);
bool plainLocale(const string& lang);
// Runs a program from its argument vector and waits for it: its wait status, -1 when it could
// not be started. `closeFrom` > 0 closes the descriptors from there up to 255 in the child.
int runAndWait(const std::vector<string>& argv, int closeFrom = 0);
}  // namespace brev

// The client of the master's Control transaction (71): reads the configuration on creation.
class ControlCommand {
public:
    explicit ControlCommand(const char* name);

    // 0 the caller may control the system; -1 no configuration; -2 no administrator list;
    // -3 the caller is not an administrator; -8 a file the configuration names is missing
    // (missingFile()).
    int verifyConfig();
    // Sends the control parameters to the daemon of `host` (3: the master). 1 sent and
    // accepted; 0 failed (status() -3 when the master refused for lack of rights).
    int sendTransaction(CtlParms& parms, int daemon, const string& host);
    int status() const { return status_; }

    BvCluster* config() const { return config_; }
    const string& localHost() const { return localHost_; }
    const string& masterPath() const { return masterPath_; }
    const string& user() const { return user_; }
    const string& missingFile() const { return missingFile_; }

private:
    string name_;
    BvCluster* config_ = nullptr;
    string localHost_;
    string masterPath_;
    string user_;
    string missingFile_;
    int status_ = 0;
};

// The names of the cluster's machines that the resource manager knows (32); their number, or
// a negative value when no resource manager answered.
int getClusterMachineNamesFromResd(std::vector<string>& names);
// The hosts registered in the configuration database, then the configured machines it lacks
// (223); their number, or a negative value when no answer came.
int getRegisteredHostNames(std::vector<string>& names);
