// Stand-ins of the product's small programs, one source built once per program (SWCR_TOOL):
//   bv_swr-halt <job id>            halts the job's processes;
//   extractcpu -d <data> -x <file>  copies "<data>/cpu_data" (the CPU records the checkpoint
//                                   holds) to <file>; exit 1 when there is none;
//   pexa <program> [args...]        the parallel launcher: runs the program in its place;
//   pexarestart <checkpoint path>   the launcher's restart: records the call and ends with 0.
// Every call is recorded (SwcrStandIn.h).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "SwcrStandIn.h"

namespace {
// The tool's fixed path under the product root.
std::string fixedPath(const std::string& tool) {
    if (tool == "bv_swr-halt") return "/opt/keltbv/Brev/resmgr/full/bin/bv_swr-halt";
    if (tool == "extractcpu") return "/opt/swr/bin/extractcpu";
    return "/usr/bin/" + tool;
}
}  // namespace

int main(int argc, char** argv) {
    std::string tool = SWCR_TOOL;
    // Started by its path under the product root with an environment that does not name the
    // root (a task's): the root is what precedes the fixed path.
    std::string self = argv[0], fixed = fixedPath(tool);
    if (swcr::root().empty() && self.size() > fixed.size() && self.compare(self.size() - fixed.size(), fixed.size(), fixed) == 0)
        ::setenv("BREV_PRODUCT_ROOT", self.substr(0, self.size() - fixed.size()).c_str(), 1);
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
