// The interface command stand-in: takes the two forms the scheduler daemon runs,
//
//   bvifcmd <interface> alias <address> netmask <netmask> up
//   bvifcmd <interface> delete <address>
//
// checks every word, and applies them with "ip address add|del <address>/<prefix> dev
// <interface>", run by argument vector (never a shell). The prefix of a delete is the one the
// address has on the interface. Exit status: ip's, or 2 for words it refuses, 3 for an address
// that is not on the interface.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int refuse(const char* why, const char* what) {
    fprintf(stderr, "bvifcmd: %s: %s\n", why, what);
    return 2;
}

bool interfaceName(const char* s) {
    size_t n = strlen(s);
    if (n == 0 || n >= IFNAMSIZ) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        if (!(isalnum((unsigned char)c) || c == '_' || c == '-' || c == '.' || c == ':')) return false;
    }
    return true;
}

bool ipv4(const char* s, in_addr& a) { return inet_pton(AF_INET, s, &a) == 1; }

// The prefix length of a contiguous netmask, or -1.
int prefixOf(const in_addr& mask) {
    uint32_t m = ntohl(mask.s_addr);
    int len = 0;
    while (len < 32 && (m & (0x80000000u >> len))) ++len;
    if (len < 32 && (m << len) != 0) return -1;
    return len;
}

const char* ipProgram() {
    for (const char* p : {"/sbin/ip", "/usr/sbin/ip", "/bin/ip", "/usr/bin/ip"})
        if (access(p, X_OK) == 0) return p;
    return "/sbin/ip";
}

int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const char* ip = ipProgram();
    execv(ip, argv.data());
    fprintf(stderr, "bvifcmd: cannot run %s: %s\n", ip, strerror(errno));
    return 127;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && strcmp(argv[2], "alias") == 0 && strcmp(argv[4], "netmask") == 0 && strcmp(argv[6], "up") == 0) {
        in_addr a, m;
        if (!interfaceName(argv[1])) return refuse("not an interface name", argv[1]);
        if (!ipv4(argv[3], a)) return refuse("not an IPv4 address", argv[3]);
        int len = ipv4(argv[5], m) ? prefixOf(m) : -1;
        if (len < 0) return refuse("not a netmask", argv[5]);
        return run({"ip", "address", "add", std::string(argv[3]) + "/" + std::to_string(len), "dev", argv[1]});
    }
    if (argc == 4 && strcmp(argv[2], "delete") == 0) {
        in_addr a;
        if (!interfaceName(argv[1])) return refuse("not an interface name", argv[1]);
        if (!ipv4(argv[3], a)) return refuse("not an IPv4 address", argv[3]);
        int len = -1;
        struct ifaddrs* all = nullptr;
        if (getifaddrs(&all) == 0) {
            for (struct ifaddrs* i = all; i; i = i->ifa_next) {
                if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
                // An alias carries a label "<interface>:<n>"; the device is the part before it.
                std::string dev = i->ifa_name;
                if (dev.find(':') != std::string::npos) dev.resize(dev.find(':'));
                if (dev != argv[1] || ((sockaddr_in*)i->ifa_addr)->sin_addr.s_addr != a.s_addr) continue;
                len = prefixOf(((sockaddr_in*)i->ifa_netmask)->sin_addr);
                break;
            }
            freeifaddrs(all);
        }
        if (len < 0) {
            fprintf(stderr, "bvifcmd: %s is not an address of %s\n", argv[3], argv[1]);
            return 3;
        }
        return run({"ip", "address", "del", std::string(argv[3]) + "/" + std::to_string(len), "dev", argv[1]});
    }
    fprintf(stderr, "usage: bvifcmd <interface> alias <address> netmask <netmask> up\n"
                    "       bvifcmd <interface> delete <address>\n");
    return 2;
}
