#include "Wait.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace brevtest {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int countOf(const std::string& s, const std::string& text) {
    if (text.empty()) return 0;
    int n = 0;
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size())) ++n;
    return n;
}

bool waitForText(const std::string& path, const std::string& text, std::chrono::milliseconds deadline) {
    return waitUntil([&] { return readFile(path).find(text) != std::string::npos; }, deadline);
}

bool waitForCount(const std::string& path, const std::string& text, int n, std::chrono::milliseconds deadline) {
    return waitUntil([&] { return countOf(readFile(path), text) >= n; }, deadline);
}

}  // namespace brevtest
