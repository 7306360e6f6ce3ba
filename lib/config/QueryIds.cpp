#include "config/QueryIds.h"

#include <cctype>
#include <vector>

bool brev::wellFormedJobOrStepId(const std::string& id) {
    // host.job[.step]: the host a name of letters, digits, '-', '_' and dots; the last one
    // or two parts numbers.
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        size_t dot = id.find('.', at);
        parts.push_back(id.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    if (parts.size() < 2 || id.size() > 1024) return false;
    auto number = [](const std::string& s) {
        if (s.empty() || s.size() > 9) return false;
        for (char c : s)
            if (c < '0' || c > '9') return false;
        return true;
    };
    auto hostPart = [](const std::string& s) {
        if (s.empty()) return false;
        for (char c : s)
            if (!(std::isalnum((unsigned char)c) || c == '-' || c == '_')) return false;
        return s[0] != '-';
    };
    // The last part is a number; the one before is one too when it is a step id. A host of
    // several parts is told from a job id by the numbers at the end: host.job or host.job.step.
    size_t n = parts.size();
    if (!number(parts[n - 1])) return false;
    size_t hostEnd = n - 1;
    if (n >= 3 && number(parts[n - 2])) hostEnd = n - 2;
    for (size_t i = 0; i < hostEnd; ++i)
        if (!hostPart(parts[i])) return false;
    return hostEnd >= 1;
}

