#pragma once
// The command line of the execution daemon.
#include <string>

namespace startd {

struct StartdOptions {
    enum Action { Run, Version, Usage };
    Action action = Run;
    bool foreground = false;
    bool drain = false;         // -d: drained from the start
    std::string cString;        // -C value
    std::string commDir;        // -c directory
    std::string fullName;       // argv[0]
    std::string baseName;       // after the last slash
};

// Walks argv as the daemon does: a lone "-", an unknown letter or an option longer than two
// characters ask for the usage; -v asks for the version line at once.
StartdOptions parseOptions(int argc, char** argv);

// "%1$s: Usage: %2$s [-f] [-v] [-d] [-c <directory>]\n"
std::string usageText(const std::string& command, const std::string& baseName);

}  // namespace startd
