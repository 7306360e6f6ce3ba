/*
 * Runs one Negotiator and exits with its result.
 */
#include "negotiator/Negotiator.h"

int main(int argc, char** argv) {
    Negotiator* n = new Negotiator();
    // Saved because n is gone before the return.
    int rc = n->main(argc, argv);
    delete n;
    return rc;
}
