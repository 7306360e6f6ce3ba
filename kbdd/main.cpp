/*
 * Runs one Kbdd object as the daemon process and exits with the status its main returns.
 */
#include "kbdd/Kbdd.h"

int main(int argc, char** argv) {
    Kbdd* d = new Kbdd();
    int rc = d->main(argc, argv);
    delete d;
    return rc == 0 ? 0 : rc;
}
