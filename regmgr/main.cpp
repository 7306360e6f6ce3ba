#include "regmgr/RegMgrDaemon.h"

int main(int argc, char** argv) {
    RegMgrDaemon* d = new RegMgrDaemon();
    int rc = d->main(argc, argv);
    delete d;
    return rc;
}
