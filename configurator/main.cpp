/*
 * Runs one Configurator and passes its status on as exit status.
 */
#include "configurator/Configurator.h"

int main(int argc, char** argv) {
    Configurator* c = new Configurator();
    int rc = c->run(argc, argv);
    delete c;
    return rc;
}
