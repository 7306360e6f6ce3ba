// The keywords of the control command and the control codes they stand for.
#include <strings.h>

#include "config/CmdParms.h"

// Compares argv[index] without regard to case. Gives 0 with cmdType set, -1 for an unknown word or
// a wrong number of words, and -2 when capture lacks its argument; a failure leaves cmdType as it
// was.
int CtlParms::setResmgrCtlParms(int argc, char** argv, int index) {
    if (index < 0 || index >= argc || !argv[index]) return -1;
    const char* word = argv[index];
    const char* next = index + 1 < argc ? argv[index + 1] : nullptr;
    // With argc 4 and index 2, extra is 1 and next is argv[3].
    int extra = argc - index - 1;  // words after the keyword
    static const struct {
        const char* word;
        int code;
    } plain[] = {{"start", CTL_START},       {"stop", CTL_STOP},         {"recycle", CTL_RECYCLE},
                 {"reconfig", CTL_RECONFIG}, {"version", CTL_VERSION},   {"dumplogs", CTL_DUMPLOGS},
                 {"ckconfig", CTL_CKCONFIG}, {"rmshm", CTL_RMSHM}};
    for (const auto& p : plain) {
        if (strcasecmp(word, p.word) != 0) continue;
        if (extra != 0) return -1;
        cmdType = p.code;
        return 0;
    }
    bool drain = strcasecmp(word, "drain") == 0;
    if (drain || strcasecmp(word, "resume") == 0) {
        if (extra == 0) {
            cmdType = drain ? CTL_DRAIN : CTL_RESUME;
            return 0;
        }
        // The count is tested first because next is null when no word follows.
        if (extra == 1 && strcasecmp(next, "jobmgr") == 0) {
            cmdType = drain ? CTL_DRAIN_SCHEDD : CTL_RESUME_SCHEDD;
            return 0;
        }
        return -1;
    }
    if (strcasecmp(word, "capture") == 0) {
        // An empty argument counts as missing and gives -2, while two arguments give -1.
        if (extra == 0 || !next || !*next) return -2;
        if (extra != 1) return -1;
        cmdType = CTL_CAPTURE;
        // Cleared so that a second call does not add to the first one's name.
        classNames.clear();
        classNames.insert(string(next));
        return 0;
    }
    return -1;
}
