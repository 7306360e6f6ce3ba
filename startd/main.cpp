// Brev_startd: the execution daemon of one machine.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "core/Log.h"
#include "core/Version.h"
#include "startd/Startd.h"
#include "startd/StartdNet.h"
#include "startd/StartdOptions.h"

int main(int argc, char** argv) {
    dprintf_init("Brev_startd");
    startd::StartdOptions opts = startd::parseOptions(argc, argv);
    if (opts.action == startd::StartdOptions::Version) {
        brev::printVersion(opts.baseName.c_str());
        std::fflush(stdout);
        return 0;
    }
    if (opts.action == startd::StartdOptions::Usage) {
        std::string text = startd::usageText(opts.baseName, opts.baseName);
        std::fputs(text.c_str(), stderr);
        return 1;
    }
    Startd* d = new Startd(1);
    d->options = opts;
    // The options are stored and a requested drain is applied before main() runs, so the daemon
    // begins its work with both already in place.
    if (opts.drain) d->drainStartd();
    StartdProcess* p = new StartdProcess(d);  // owned by the daemon object from here on
    int rc = p->main(argc, argv);
    // _exit() below runs no atexit handlers or static destructors and does not flush stdio, so
    // output still buffered would be lost without this call.
    std::fflush(nullptr);
    _exit(rc);
}
