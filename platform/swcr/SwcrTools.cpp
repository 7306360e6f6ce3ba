// Stand-ins of the product's small programs, one source built once per program (SWCR_TOOL):
//   bv_swr-halt <job id>            halts the job's processes;
//   extractcpu -d <data> -x <file>  copies "<data>/cpu_data" (the CPU records the checkpoint
//                                   holds) to <file>; exit 1 when there is none;
//   pexa <program> [args...]        the parallel launcher: runs the program in its place;
//   pexarestart <checkpoint path>   the launcher's restart: records the call and ends with 0.
// Every call is recorded (SwcrStandIn.h).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "SwcrStandIn.h"

int main(int argc, char** argv) {
    std::string tool = SWCR_TOOL;
    std::vector<std::string> args(argv + 1, argv + argc);
    swcr::record(tool, args);
    if (tool == "bv_swr-halt") {
        if (argc != 2) return 2;
        swcr::haltJob(argv[1]);
        return 0;
    }
    if (tool == "extractcpu") {
        if (argc != 5 || std::strcmp(argv[1], "-d") != 0 || std::strcmp(argv[3], "-x") != 0) return 2;
        std::ifstream in(std::string(argv[2]) + "/cpu_data", std::ios::binary);
        if (!in) return 1;
        std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        return out ? 0 : 1;
    }
    if (tool == "pexa") {
        if (argc < 2) return 2;
        ::execv(argv[1], argv + 1);
        std::perror(argv[1]);
        return 127;
    }
    return argc == 2 ? 0 : 2;  // pexarestart
}
