#include "model/ProcId.h"

#include <cstdlib>
#include <cstring>

namespace {
// Digits only, at most nine of them (the number fits an int).
bool allDigits(const char* s, const char* end) {
    if (s >= end || end - s > 9) return false;
    for (const char* p = s; p < end; p++)
        if (*p < '0' || *p > '9') return false;
    return true;
}
}  // namespace

string ProcId::jobId() const { return host.empty() ? string::format("%d", cluster) : string::format("%s.%d", host.c_str(), cluster); }

string ProcId::stepId() const { return jobId() + string::format(".%d", proc); }

std::optional<ProcId> brev::ConvertToProcId(const char* word) {
    if (!word || !*word) return std::nullopt;
    const char* end = word + std::strlen(word);
    const char* last = std::strrchr(word, '.');
    const char* n1s = last ? last + 1 : word;
    if (!allDigits(n1s, end)) return std::nullopt;
    ProcId p;
    p.cluster = std::atoi(n1s);
    const char* hostEnd = last;  // end of what is left before the numbers
    if (last) {
        // A second number before it makes the pair job.step.
        const char* prev = last - 1;
        while (prev >= word && *prev != '.') prev--;
        if (allDigits(prev + 1, last)) {
            p.cluster = std::atoi(prev + 1);
            p.proc = std::atoi(n1s);
            hostEnd = prev >= word ? prev : nullptr;
        }
    }
    if (p.cluster <= 0) return std::nullopt;
    if (hostEnd) {
        if (hostEnd == word) return std::nullopt;  // ".12" names no host
        p.host = string(word, (int)(hostEnd - word));
    }
    return p;
}
