// The vipserver client: one connection per request, one line each way.
#include "config/VelmoraVipClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/BvError.h"
#include "core/Log.h"

namespace {

// Each request opens its own connection, sends one blank-separated line and reads one line back;
// the public calls differ only in the words they send and how they check the answer. The private
// request step checks its input before it opens a socket, then runs connect, send and receive on a
// non-blocking descriptor against a single deadline. Failures leave as thrown BvError pointers, so
// the int results are 0 whenever a call returns. Use and reference counts are kept apart from the
// requests and do not serialize them.
std::string errnoText(int e) {
    char buf[128];
    // The GNU strerror_r may return a static text and leave buf untouched, so its return value is
    // what counts.
    return strerror_r(e, buf, sizeof buf);
}

// Waits until the descriptor is ready for `events` or the deadline passes.
bool waitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // The time left is worked out anew on each pass, so an interrupted poll does not lengthen
        // the wait. Less than one millisecond truncates to 0 and counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        struct pollfd p = {fd, events, 0};
        int n = ::poll(&p, 1, (int)left.count());
        // An error or hang-up also makes poll return above 0; the caller's next socket call then
        // reports it.
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

}  // namespace

VelmoraVipClient::VelmoraVipClient(const string& network, const string& address, int port)
    : network_(network), address_(address), port_(port) {}

void VelmoraVipClient::beginUse(const char* caller) {
    std::lock_guard<std::mutex> g(useLock_);
    ++inUse_;
    dprintfx(D_LOCKING, "%s: begin use of the vipserver of network %s (%d).\n", caller, network_.c_str(), inUse_);
}

void VelmoraVipClient::endUse(const char* caller) {
    std::lock_guard<std::mutex> g(useLock_);
    // An end without a matching begin leaves the count at 0 instead of driving it negative.
    if (inUse_ > 0) --inUse_;
    dprintfx(D_LOCKING, "%s: end use of the vipserver of network %s (%d).\n", caller, network_.c_str(), inUse_);
}

int VelmoraVipClient::get_ref(const char*) { return ++refs_; }
// This only counts: reaching 0 deletes nothing, since the cluster configuration owns the client.
int VelmoraVipClient::rel_ref(const char*) { return --refs_; }

std::vector<string> VelmoraVipClient::request(const std::vector<string>& words) {
    std::string line;
    for (const string& w : words) {
        std::string s = w.str();
        // Blanks separate the words and a line end closes the request, so either inside a word
        // would change its meaning. An empty word would shift the ones after it. A null requester
        // becomes an empty word and so fails here, before any connection.
        if (s.empty() || s.find_first_of(" \t\r\n") != std::string::npos)
            throw new BvError(-1, "vipserver %s: the request word \"%s\" is empty or holds a blank.",
                              address_.c_str(), s.c_str());
        if (!line.empty()) line += ' ';
        line += s;
    }
    line += '\n';
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port_);
    // The port's range is tested on the int, because the 16-bit cast above would turn 70000 into
    // 4464.
    if (port_ <= 0 || port_ > 65535 || inet_pton(AF_INET, address_.c_str(), &sa.sin_addr) != 1)
        throw new BvError(-1, "vipserver of network %s: \"%s\" port %d is not an IPv4 address and port.",
                          network_.c_str(), address_.c_str(), port_);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw new BvError(-1, "vipserver %s: socket: %s.", address_.c_str(), errnoText(errno).c_str());
    // One deadline covers the whole exchange: with 10 seconds, a connect that takes 4 leaves 6 for
    // sending and the answer.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_);
    // Closes the descriptor and builds the exception, so it must be called once and its result
    // thrown. The caller passes errno by value before close can change it; 0 stands for a timeout.
    auto fail = [&](const char* what, int e) {
        ::close(fd);
        return new BvError(-1, "vipserver %s:%d of network %s: %s: %s.", address_.c_str(), port_, network_.c_str(),
                           what, e ? errnoText(e).c_str() : "timed out");
    };
    if (::connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0) {
        if (errno != EINPROGRESS) throw fail("cannot connect", errno);
        if (!waitReady(fd, POLLOUT, deadline)) throw fail("cannot connect", 0);
        int err = 0;
        socklen_t len = sizeof err;
        // A descriptor becomes writable when the connect fails as well, so only SO_ERROR tells the
        // outcome.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) throw fail("cannot connect", err);
    }
    size_t sent = 0;
    while (sent < line.size()) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a
        // SIGPIPE that would end the process.
        ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += (size_t)n;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitReady(fd, POLLOUT, deadline)) throw fail("cannot send the request", 0);
        } else {
            throw fail("cannot send the request", errno);
        }
    }
    std::string answer;
    char buf[1024];
    while (answer.find('\n') == std::string::npos) {
        if (answer.size() > 65536) throw fail("the answer is too long", EMSGSIZE);
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            answer.append(buf, (size_t)n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitReady(fd, POLLIN, deadline)) throw fail("no answer", 0);
        } else {
            // A result of 0 means the peer closed before the line end; errno is not set then, so
            // ECONNRESET takes its place.
            throw fail("the connection ended without an answer", n < 0 ? errno : ECONNRESET);
        }
    }
    ::close(fd);
    // Whatever arrived after the first line end is dropped.
    answer.resize(answer.find('\n'));
    std::vector<string> out;
    size_t at = 0;
    while (at < answer.size()) {
        size_t end = answer.find(' ', at);
        if (end == std::string::npos) end = answer.size();
        // Repeated blanks yield no empty words: "OK 2  a" gives "OK", "2" and "a".
        if (end > at) out.push_back(string(answer.substr(at, end - at).c_str()));
        at = end + 1;
    }
    if (out.empty() || out[0] != "OK")
        throw new BvError(-1, "vipserver %s:%d refused %s for network %s: %s", address_.c_str(), port_,
                          words.empty() ? "" : words[0].c_str(), network_.c_str(), answer.c_str());
    out.erase(out.begin());
    return out;
}

int VelmoraVipClient::status(int* count, std::vector<string>* addresses) {
    std::vector<string> a = request({"STATUS", network_});
    if (count) *count = a.empty() ? 0 : (int)a[0].toLong();
    // The list is replaced by all the answer's words, the first one included, whereas get appends
    // to its list.
    if (addresses) *addresses = a;
    return 0;
}

string& VelmoraVipClient::getVipserverNetmask(string& mask) {
    std::vector<string> a = request({"NETMASK", network_});
    if (a.size() != 1) throw new BvError(-1, "vipserver %s gave no netmask for network %s.", address_.c_str(), network_.c_str());
    mask = a[0];
    return mask;
}

int VelmoraVipClient::get(int count, std::vector<string>& addresses, const char* requester) {
    std::vector<string> a = request({"GET", network_, string::format("%d", count), string(requester ? requester : "")});
    // The number is checked before anything is appended, so a short or long answer leaves the
    // caller's list as it was.
    if ((int)a.size() != count)
        throw new BvError(-1, "vipserver %s gave %d addresses of the %d asked on network %s.", address_.c_str(),
                          (int)a.size(), count, network_.c_str());
    for (const string& s : a) addresses.push_back(s);
    return 0;
}

int VelmoraVipClient::use(const std::vector<string>& addresses, const char* requester) {
    std::vector<string> w{"USE", network_, string(requester ? requester : "")};
    w.insert(w.end(), addresses.begin(), addresses.end());
    // The answer's words are not needed; a refusal arrives as an exception.
    request(w);
    return 0;
}

int VelmoraVipClient::release(const std::vector<string>& addresses) {
    std::vector<string> w{"RELEASE", network_};
    w.insert(w.end(), addresses.begin(), addresses.end());
    request(w);
    return 0;
}
