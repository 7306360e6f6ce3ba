/*
 * Ends the process with the status run returns.
 */
#include <cstdlib>

#include "checkpriv/CheckPriv.h"

// The low byte is kept: -1 & 0xff gives 255.
int main(int argc, char** argv) { std::exit(checkpriv::run(argc, argv) & 0xff); }
