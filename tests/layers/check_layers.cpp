// Checks the include rules of the tree (LayerCheck.h): prints each include that breaks one
// and exits 1, or exits 0 when none does.
//   check_layers <repository root>
#include <cstdio>

#include "tests/layers/LayerCheck.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <repository root>\n", argv[0]);
        return 2;
    }
    auto v = brevtest::layerViolations(argv[1]);
    for (const auto& s : v) std::printf("%s\n", s.c_str());
    if (!v.empty()) {
        std::printf("%zu include(s) break the layers of lib/ (docs/foundation.md)\n", v.size());
        return 1;
    }
    std::printf("no include runs upward\n");
    return 0;
}
