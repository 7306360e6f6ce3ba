/*
 * Turns the daemon's argument list into a StartdOptions record and words the usage line. Nothing
 * here prints or exits: what was asked for is left in the record's action, which stays Run unless
 * an option changes it.
 */
#include "startd/StartdOptions.h"

namespace startd {

StartdOptions parseOptions(int argc, char** argv) {
    StartdOptions o;
    o.fullName = argc > 0 && argv[0] ? argv[0] : "Brev_startd";
    size_t slash = o.fullName.rfind('/');
    o.baseName = slash == std::string::npos ? o.fullName : o.fullName.substr(slash + 1);
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!a || a[0] != '-') continue;
        // A lone "-" is caught first, so a[2] is read only when a[1] is a character. Letters
        // cannot be joined: "-fd" asks for the usage.
        if (a[1] == '\0' || a[2] != '\0') {
            o.action = StartdOptions::Usage;
            return o;
        }
        switch (a[1]) {
            case 'C':
                if (i + 1 < argc) o.cString = argv[++i];
                break;
            case 'c':
                if (i + 1 < argc) o.commDir = argv[++i];
                break;
            case 'd':
                o.drain = true;
                break;
            case 'f':
                o.foreground = true;
                break;
            // The value is skipped unused, so "-i -v" does not ask for the version.
            case 'i':
                if (i + 1 < argc) ++i;
                break;
            case 'v':
                o.action = StartdOptions::Version;
                return o;
            default:
                o.action = StartdOptions::Usage;
                return o;
        }
    }
    return o;
}

std::string usageText(const std::string& command, const std::string& baseName) {
    return command + ": Usage: " + baseName + " [-f] [-v] [-d] [-c <directory>]\n";
}

}  // namespace startd
