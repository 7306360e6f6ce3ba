#include "model/MachineName.h"

#include <strings.h>

int brev::machineNameCompare(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return a.empty() && b.empty() ? 0 : 1;
    if (strcasecmp(a.c_str(), b.c_str()) == 0) return 0;
    const std::string& shorter = a.size() < b.size() ? a : b;
    const std::string& longer = a.size() < b.size() ? b : a;
    if (shorter.find('.') != std::string::npos) return 1;
    if (longer.size() > shorter.size() && longer[shorter.size()] == '.' &&
        strncasecmp(longer.c_str(), shorter.c_str(), shorter.size()) == 0)
        return 0;
    return 1;
}
