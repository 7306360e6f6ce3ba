/*
 * Polls files and sockets until a condition holds or the time runs out. The waitFor functions hand
 * waitUntil() a predicate that repeats its whole check on each pass, so a file that appears or is
 * replaced later is still noticed.
 */
#include "Wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace brevtest {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    // The steady clock keeps the deadline right when the system time is changed.
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // With a deadline of zero the loop is skipped and this is the only check. A slow done() is not
    // interrupted and can overrun the deadline.
    return done();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int countOf(const std::string& s, const std::string& text) {
    // An empty text would match at the same position again and again, and the loop below would
    // never end.
    if (text.empty()) return 0;
    int n = 0;
    // The search resumes behind each match: "aa" is found twice in "aaaa", not three times.
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size())) ++n;
    return n;
}

bool waitForText(const std::string& path, const std::string& text, std::chrono::milliseconds deadline) {
    return waitUntil([&] { return readFile(path).find(text) != std::string::npos; }, deadline);
}

bool waitForCount(const std::string& path, const std::string& text, int n, std::chrono::milliseconds deadline) {
    return waitUntil([&] { return countOf(readFile(path), text) >= n; }, deadline);
}

bool accepts(const char* address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, address, &a.sin_addr) != 1) return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // This is a real connection, so the server sees one opened and closed for each successful
    // probe.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

bool waitForListener(const char* address, int port, std::chrono::milliseconds deadline) {
    return waitUntil([&] { return accepts(address, port); }, deadline);
}

bool closedByPeer(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char c;
    // Only the end of the stream gives 0. Waiting data gives 1 and so false, even if the peer
    // closed after sending it, and that byte is consumed.
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

}  // namespace brevtest
