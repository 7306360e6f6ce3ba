// Stand-in for the kernel's module loader, as the execution daemon runs it:
//
//   brev_insmod <module file>
//
// Appends its command line to the file named by BREV_PT_LOADER_LOG. Fails (exit 1) when
// BREV_PT_LOADER_FAIL is set, and refuses (exit 2) a module file whose first line reads
// "version N" with N other than 1000. Otherwise the module shows as "vorsk" in
// <BREV_ROOT_PREFIX>/proc/modules and the loader exits 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (const char* log = getenv("BREV_PT_LOADER_LOG")) {
        if (FILE* f = fopen(log, "a")) {
            for (int i = 0; i < argc; ++i) fprintf(f, "%s%s", i ? " " : "", argv[i]);
            fprintf(f, "\n");
            fclose(f);
        }
    }
    if (argc != 2) return 1;
    if (getenv("BREV_PT_LOADER_FAIL")) return 1;
    FILE* m = fopen(argv[1], "r");
    if (!m) return 1;
    char line[128] = "";
    if (!fgets(line, sizeof line, m)) line[0] = '\0';
    fclose(m);
    int version = 1000;
    if (sscanf(line, "version %d", &version) == 1 && version != 1000) return 2;
    const char* root = getenv("BREV_ROOT_PREFIX");
    std::string modules = std::string(root ? root : "") + "/proc/modules";
    FILE* out = fopen(modules.c_str(), "a");
    if (!out) return 1;
    fprintf(out, "vorsk 16384 0 - Live 0x0000000000000000\n");
    fclose(out);
    return 0;
}
