/*
 * Runs the scheduler daemon and returns its main's exit code.
 */
#include "schedd/SqDaemon.h"

int main(int argc, char** argv) {
    SqDaemon* d = new SqDaemon(1);
    int rc = d->main(argc, argv);
    delete d;
    return rc;
}
