// bvrclusterauth: makes the keys with which the gateway machines of this cluster and of
// the clusters it works with know each other (a private key, a certificate naming the
// cluster, and the directory of the other clusters' certificates).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/CmdUtil.h"
#include "commands/ResMgrApi.h"
#include "core/BvError.h"
#include "core/Log.h"
#include "core/Version.h"
#include "daemon/ClusterAuth.h"

namespace {

void shortUsage() {
    catOut(1, 41, "Usage: %1$s", MyName);
    catOut(1, 44, " {");
    catOut(1, 48, " -?");
    catOut(1, 47, " |");
    catOut(1, 46, " -H");
    catOut(1, 47, " |");
    catOut(1, 49, " -v");
    catOut(1, 47, " |");
    catOut(1, 129, "-k");
    catOut(1, 45, " }");
    std::fputc('\n', brev::cmdOut());
    std::fflush(brev::cmdOut());
}

void help() {
    shortUsage();
    std::fputc('\n', brev::cmdOut());
    catOut(1, 61, "Options:");
    std::fputs("\n\n", brev::cmdOut());
    catOut(1, 63, " -?  Provides a short usage message.");
    std::fputs("\n\n", brev::cmdOut());
    catOut(1, 62, " -H  Provides extended help information.");
    std::fputs("\n\n", brev::cmdOut());
    catOut(1, 119,
           " -v  Outputs the name of the command, release number, service level,\n"
           "     service level date, and operating system used to build the command.");
    std::fputs("\n\n", brev::cmdOut());
    catOut(1, 129, " -k");
    catOut(54, 5, "  Creates a public and private key, a security certificate,\n     and a directory for authorized keys.");
    std::fputs("\n\n", brev::cmdOut());
    std::fflush(brev::cmdOut());
}

}  // namespace

int main(int argc, char** argv) {
    MyName = "bvrclusterauth";
    dprintf_init("bvrclusterauth");
    for (int pass = 0; pass < 2; ++pass)
        if (NLS_CommandLineCheck(argc, argv, MyName) != 0) {
            catErr(kNonAsciiArgumentsSet, kNonAsciiArgumentsNumber, kNonAsciiArgumentsText, MyName);
            return 1;
        }
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "-?", 2) == 0) {
            shortUsage();
            return 0;
        }
    int kCount = 0;
    BvGetOpt opts(argc, argv, "v?Hk");
    int letter = 0;
    while (opts.next(&letter) != -1) {
        switch (letter) {
        case 'H': help(); return 0;
        case 'v': brev::printVersion(MyName, brev::cmdOut()); return 0;
        case 'k': ++kCount; break;
        default: shortUsage(); return 1;
        }
    }
    if (kCount != 1) {
        shortUsage();
        return 1;
    }
    int operation = BVR_CLUSTER_AUTH_CREATE;
    void* request[2] = {&operation, nullptr};
    BvError* error = nullptr;
    int rc = bvr_cluster_auth(410, request, &error);
    if (error) {
        std::free(bvr_error(error, 0));
        delete error;
    }
    return rc == 0 ? 0 : 1;
}
