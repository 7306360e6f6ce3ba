#pragma once
// Waiting for an event with a deadline: a predicate polled at a short interval, the text of a
// file, a number of occurrences of a text in a file.
#include <chrono>
#include <functional>
#include <string>

namespace brevtest {

using namespace std::chrono_literals;

// True as soon as `done()` holds; false when it still does not hold at the deadline (it is
// asked once more then).
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = 20s);

// The text of a file ("" when missing).
std::string readFile(const std::string& path);
// How often `text` stands in `s` (occurrences that do not overlap).
int countOf(const std::string& s, const std::string& text);

// Waits until the file at `path` holds `text`.
bool waitForText(const std::string& path, const std::string& text, std::chrono::milliseconds deadline = 20s);
// Waits until `text` stands at least `n` times in the file at `path`.
bool waitForCount(const std::string& path, const std::string& text, int n,
                  std::chrono::milliseconds deadline = 60s);

// Whether a TCP port of an IPv4 address takes a connection now (its listener is up).
bool accepts(const char* address, int port);
// Waits until it does.
bool waitForListener(const char* address, int port, std::chrono::milliseconds deadline = 20s);
// Whether the other end closed the connection `fd` (a read gives its end) within `ms`
// milliseconds.
bool closedByPeer(int fd, int ms);

}  // namespace brevtest
