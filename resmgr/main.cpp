/*
 * Runs the daemon; an exception from its constructor gives exit code 1.
 */
#include "resmgr/ResMgrDaemon.h"

int main(int argc, char** argv) {
    ResMgrDaemon* d = nullptr;
    try {
        d = new ResMgrDaemon();
    } catch (...) {
        return 1;
    }
    int rc = d->main(argc, argv);
    delete d;
    return rc;
}
