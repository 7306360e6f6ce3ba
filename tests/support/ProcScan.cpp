/*
 * Reads /proc afresh at each call, so an answer is a snapshot that may be outdated at once. A
 * process that vanishes during a scan is passed over and does not make the call fail.
 */
#include "tests/support/ProcScan.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace brevtest {

std::map<pid_t, std::string> childrenOf(pid_t parent) {
    std::map<pid_t, std::string> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        // Entries that are not processes, such as "self", give 0 and are skipped.
        pid_t p = atoi(e->d_name);
        if (p <= 0) continue;
        std::ifstream st("/proc/" + std::to_string(p) + "/stat");
        std::string s;
        std::getline(st, s);
        // The name stands between the first '(' and the last ')': it may hold either.
        size_t l = s.find('('), r = s.rfind(')');
        // Also catches a process that has just gone, whose line is empty, and keeps substr within
        // the text.
        if (l == std::string::npos || r == std::string::npos || r + 2 > s.size()) continue;
        std::istringstream rest(s.substr(r + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        // From "12 (a) b) S 7" come the name "a) b", the state S and the parent 7.
        if (ppid == parent && state != 'Z') out[p] = s.substr(l + 1, r - l - 1);
    }
    closedir(d);
    return out;
}

bool processEnded(pid_t pid) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    if (!std::getline(st, s)) return true;
    size_t r = s.rfind(')');
    // The state letter stands two places after the last ')'.
    return r != std::string::npos && s.size() > r + 2 && s[r + 2] == 'Z';
}

std::string commandLine(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    // The kernel ends each argument with a null byte, hence the replacement below.
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : cmd)
        if (c == '\0') c = ' ';
    while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
    return cmd;
}

int threadsOf(pid_t pid) {
    int n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

}  // namespace brevtest
