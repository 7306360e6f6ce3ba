// The vipserver stand-in: an address pool per network served over TCP, one request line and
// one answer line per connection (docs/vipserver.md).
//
//   bvvipserver --listen ADDRESS [--port N] [--port-file FILE] [--journal FILE]
//               --pool NETWORK=FIRST-LAST [--netmask NETWORK=MASK] ... [--fail OP[:COUNT]] ...
//
// Requests: "STATUS net", "NETMASK net", "GET net count owner", "USE net owner addr...",
// "RELEASE net addr...", and "FAIL op count" (the next COUNT requests of OP are refused).
// Answers: "OK words..." or "ERR text". Every request served is appended to the journal, one
// line each ("get net owner a b", "use net owner a", "release net a b", "status net", "netmask
// net"), so that tests can tell what the daemons asked and gave back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One network's pool. Keys of owner are always found in addresses, because get picks from that
// list and use checks against it. STATUS relies on this when it subtracts the two sizes as
// unsigned numbers.
struct Pool {
    std::vector<std::string> addresses;       // in order
    std::map<std::string, std::string> owner;  // address -> owner while held
    std::string netmask = "255.255.255.0";
};

std::map<std::string, Pool> pools;
std::map<std::string, int> failures;  // op -> requests still to refuse (-1: all)
std::string journal;
// Written by the signal handler and read by the accept loop, hence the volatile sig_atomic_t type.
volatile sig_atomic_t stopping = 0;

void onTerm(int) { stopping = 1; }

// Gives the address in host byte order, so that main can compare the two ends of a pool and count
// from one to the other. On false, host is left unset.
bool parseAddr(const std::string& s, uint32_t& host) {
    in_addr a;
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
    host = ntohl(a.s_addr);
    return true;
}

std::string addrText(uint32_t host) {
    in_addr a;
    a.s_addr = htonl(host);
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

// Opens and closes the file for each line, so the text is out of the stream's buffer on return.
// serve records before handle writes the answer, so a client that has its answer can already find
// its request in the journal.
void record(const std::string& line) {
    if (journal.empty()) return;
    std::ofstream out(journal, std::ios::app);
    out << line << "\n";
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// Puts a space before each word, not between words, so callers can append the result directly to
// "OK" or a network name. With nothing from that index on, the result is empty.
std::string join(const std::vector<std::string>& v, size_t from) {
    std::string s;
    for (size_t i = from; i < v.size(); ++i) s += " " + v[i];
    return s;
}

// Uses up one refusal when the count is positive; a negative count is never lowered and so refuses
// for good. With "get:1" the first get is refused and leaves 0, and the second goes through.
bool failing(const std::string& op) {
    auto it = failures.find(op);
    if (it == failures.end() || it->second == 0) return false;
    if (it->second > 0) --it->second;
    return true;
}

std::string serve(const std::string& line) {
    std::vector<std::string> w = words(line);
    if (w.empty()) return "ERR empty request";
    std::string op = w[0];
    // Lets clients send the operation in either case. Keys in failures are not lowered, so they
    // match only when given in lower case.
    for (char& c : op) c = (char)tolower((unsigned char)c);
    // Handled ahead of the network lookup because the second word here is an operation, not a
    // network. A later FAIL for the same operation replaces the remaining count.
    if (op == "fail" && w.size() == 3) {
        failures[w[1]] = atoi(w[2].c_str());
        return "OK";
    }
    if (w.size() < 2) return "ERR no network";
    auto pit = pools.find(w[1]);
    if (pit == pools.end()) return "ERR network " + w[1] + " is not served here";
    Pool& p = pit->second;
    // Checked after the network lookup, so a request for an unknown network does not use up a
    // refusal. The journal line starts with "refused", which keeps it apart from requests that
    // were served.
    if (failing(op)) {
        record("refused " + op + join(w, 1));
        return "ERR " + op + " refused on request";
    }
    if (op == "status" && w.size() == 2) {
        record("status " + w[1]);
        return "OK " + std::to_string(p.addresses.size() - p.owner.size()) + " " + std::to_string(p.owner.size());
    }
    if (op == "netmask" && w.size() == 2) {
        record("netmask " + w[1]);
        return "OK " + p.netmask;
    }
    if (op == "get" && w.size() == 4) {
        int n = atoi(w[2].c_str());
        std::vector<std::string> got;
        // Collects candidates without marking them, so a request that cannot be met in full
        // changes nothing. With six addresses and four held, a get of 3 finds two and is refused,
        // and both stay free.
        for (const std::string& a : p.addresses) {
            if ((int)got.size() == n) break;
            if (!p.owner.count(a)) got.push_back(a);
        }
        // A count that is not a number comes out of atoi as 0 and is refused here too.
        if (n <= 0 || (int)got.size() < n) return "ERR not enough free addresses on " + w[1];
        for (const std::string& a : got) p.owner[a] = w[3];
        record("get " + w[1] + " " + w[3] + join(got, 0));
        return "OK" + join(got, 0);
    }
    if (op == "use" && w.size() >= 3) {
        // Checks every address before the first is claimed, so one foreign address leaves the
        // whole pool as it was.
        for (size_t i = 3; i < w.size(); ++i) {
            bool ours = false;
            for (const std::string& a : p.addresses) ours = ours || a == w[i];
            if (!ours) return "ERR " + w[i] + " is not an address of " + w[1];
        }
        // Overwrites whatever owner the address had: a use takes over an address that is already
        // held.
        for (size_t i = 3; i < w.size(); ++i) p.owner[w[i]] = w[2];
        record("use " + w[1] + " " + w[2] + join(w, 3));
        return "OK";
    }
    if (op == "release" && w.size() >= 2) {
        // Erasing an address that is not held does nothing, so a repeated release still answers
        // OK.
        for (size_t i = 2; i < w.size(); ++i) p.owner.erase(w[i]);
        record("release " + w[1] + join(w, 2));
        return "OK";
    }
    return "ERR unknown request " + w[0];
}

// Serves one connection to its end, and main accepts no other meanwhile. The 5 second limit
// applies to each wait for data, not to the whole request. A client that stops, closes or sends 64
// KiB without a newline gets no answer; text after the first newline is dropped.
void handle(int fd) {
    std::string line;
    char buf[4096];
    while (line.find('\n') == std::string::npos && line.size() < 65536) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, (size_t)n);
    }
    if (line.find('\n') == std::string::npos) return;
    line.resize(line.find('\n'));
    std::string answer = serve(line) + "\n";
    ssize_t w = ::write(fd, answer.data(), answer.size());
    (void)w;
}

int usage(const char* why) {
    fprintf(stderr, "bvvipserver: %s\n", why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen = "127.0.0.1", portFile;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Steps i past the option's value. An option at the end of the command line gets an empty
        // string.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--listen") listen = next();
        else if (a == "--port") port = atoi(next().c_str());
        else if (a == "--port-file") portFile = next();
        else if (a == "--journal") journal = next();
        else if (a == "--pool" || a == "--netmask") {
            std::string v = next();
            size_t eq = v.find('=');
            if (eq == std::string::npos) return usage("expected NETWORK=VALUE");
            std::string net = v.substr(0, eq), val = v.substr(eq + 1);
            if (a == "--netmask") {
                // Creates the network if needed, so --netmask may come before or after the --pool
                // it belongs to.
                pools[net].netmask = val;
                continue;
            }
            size_t dash = val.find('-');
            uint32_t first, last;
            if (dash == std::string::npos || !parseAddr(val.substr(0, dash), first) ||
                !parseAddr(val.substr(dash + 1), last) || last < first || last - first > 65535)
                return usage("a pool is NETWORK=FIRST-LAST");
            for (uint32_t h = first; h <= last; ++h) pools[net].addresses.push_back(addrText(h));
        } else if (a == "--fail") {
            std::string v = next();
            size_t colon = v.find(':');
            // "get:1" refuses one get; plain "get" has no colon and stores -1, which refuses them
            // all.
            failures[v.substr(0, colon)] = colon == std::string::npos ? -1 : atoi(v.c_str() + colon + 1);
        } else {
            return usage(("unknown option " + a).c_str());
        }
    }
    if (pools.empty()) return usage("no --pool given");
    // Without this, writing an answer to a client that has already closed could kill the server.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = onTerm;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, listen.c_str(), &addr.sin_addr) != 1) return usage("--listen needs an IPv4 address");
    if (::bind(s, (struct sockaddr*)&addr, sizeof addr) != 0 || ::listen(s, 64) != 0) {
        fprintf(stderr, "bvvipserver: cannot listen on %s:%d: %s\n", listen.c_str(), port, strerror(errno));
        return 1;
    }
    // With port 0 the system picks a free port, so the number to publish is read back from the
    // socket.
    socklen_t len = sizeof addr;
    getsockname(s, (struct sockaddr*)&addr, &len);
    if (!portFile.empty()) {
        // The port is written to a temporary name, closed by the inner scope and then renamed, so
        // a reader waiting for the file never sees it half written. The socket is listening by
        // then, so the reader can connect at once.
        std::string tmp = portFile + ".tmp";
        {
            std::ofstream out(tmp);
            out << ntohs(addr.sin_port) << "\n";
        }
        if (rename(tmp.c_str(), portFile.c_str()) != 0) return 1;
    }
    while (!stopping) {
        struct pollfd p = {s, POLLIN, 0};
        // The half-second limit bounds how long a stop request can go unnoticed if the signal
        // arrives between the test of stopping and the poll.
        if (::poll(&p, 1, 500) <= 0) continue;
        int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        handle(c);
        ::close(c);
    }
    ::close(s);
    return 0;
}
