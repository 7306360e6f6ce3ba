#include <cstring>

#include "core/Version.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++)
        if (std::strcmp(argv[i], "-v") == 0) {
            brev::printVersion("Brev_schedd");
            return 0;
        }
    return 0;
}
