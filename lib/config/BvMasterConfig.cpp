/*
 * Finds the master configuration file, parses it into a map with upper-cased keys and answers
 * questions from that map. read() gives all or nothing: the first bad line ends it with a message
 * and no object. path() and setPath() share one override string under a mutex, while the accessors
 * work on a parsed object without a lock and interpret its text anew at each call. flags() builds
 * on database() and configFiles(), so their rules for "none" and for lists decide it too.
 */
#include "config/BvMasterConfig.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "config/ConfigFile.h"
#include "core/KernelPath.h"

namespace {
// A function-local static is built at its first use, so setPath works even when called from
// another static initializer.
std::mutex& pathLock() {
    static std::mutex m;
    return m;
}
std::string& pathOverride() {
    static std::string s;
    return s;
}
// Applied both when read() stores a key and when value() or has() looks one up; the two must stay
// alike or keys are not found. The cast matters because toupper is undefined for negative char
// values.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}
}  // namespace

string BvMasterConfig::path() {
    const char* env = std::getenv("BREV_CFG");
    // A variable that is set but empty counts as not set.
    if (env && *env) return string(env);
    std::lock_guard<std::mutex> g(pathLock());
    if (!pathOverride().empty()) return string(pathOverride());
    return string(brev::kernelPath("/etc/Brev.cfg"));
}

void BvMasterConfig::setPath(const string& p) {
    std::lock_guard<std::mutex> g(pathLock());
    pathOverride() = p.str();
}

// Read with the C library's streams: every program reads this file at its start, and the
// first C++ file stream of a process sets up the locale machinery, which costs more than the
// reading.
std::unique_ptr<BvMasterConfig> BvMasterConfig::read(const string& file, string& error) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(file.c_str(), "re"), &std::fclose);
    if (!in) {
        error = string(brev::configFault(file.str(), 0, std::string("cannot be read: ") + std::strerror(errno)));
        return nullptr;
    }
    std::string text;
    char chunk[4096];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, in.get())) > 0;) text.append(chunk, got);
    auto m = std::make_unique<BvMasterConfig>();
    m->file_ = file;
    int n = 0;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        ++n;
        std::string t = trim(line);
        // Tested before the comment check, so a NUL inside a comment line also refuses the file.
        if (t.find('\0') != std::string::npos) {
            error = string(brev::configFault(file.str(), n, "the line holds a NUL byte; the file may be damaged"));
            return nullptr;
        }
        // Only a '#' that is the first non-blank character makes a comment; "BrevDB = a#b" gives
        // the value "a#b".
        if (t.empty() || t[0] == '#') continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos || trim(t.substr(0, eq)).empty()) {
            error = string(brev::configFault(file.str(), n, "expected \"Key = value\", found \"" + t + "\""));
            return nullptr;
        }
        // Splits at the first '=', so "BrevDB = DSN=x" stores "DSN=x" under BREVDB. A repeated key
        // keeps its last value, and "Key =" stores an empty one, which has() reports and value()
        // cannot tell from an absent key.
        m->values_[upper(trim(t.substr(0, eq)))] = trim(t.substr(eq + 1));
    }
    return m;
}

string BvMasterConfig::value(const char* key) const {
    auto it = values_.find(upper(key));
    return it == values_.end() ? string() : string(it->second);
}

bool BvMasterConfig::has(const char* key) const { return values_.count(upper(key)) != 0; }

std::vector<string> BvMasterConfig::configFiles() const { return splitList(value("BrevConfig").str()); }

std::vector<string> BvMasterConfig::splitList(const std::string& v) {
    std::vector<string> out;
    std::string cur;
    for (char c : v) {
        // Runs of separators yield no empty items: "a, b,,c" gives a, b and c.
        if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
            if (!cur.empty()) out.emplace_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.emplace_back(cur);
    return out;
}

string BvMasterConfig::database() const {
    string v = value("BrevDB");
    std::string l = v.str();
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l == "none") return string();
    return v;
}

string BvMasterConfig::userid() const {
    string v = value("BrevUserid");
    return v.empty() ? string("brev") : v;
}

string BvMasterConfig::groupid() const {
    string v = value("BrevGroupid");
    return v.empty() ? string("brev") : v;
}

int BvMasterConfig::shmKey() const {
    std::string v = value("BrevConfigShmKey").str();
    if (v.empty()) return 0;
    // Base 0 reads "0x10" as 16 and "010" as 8; text without a leading number gives 0, the same as
    // an absent key.
    return static_cast<int>(std::strtol(v.c_str(), nullptr, 0));
}

std::vector<string> BvMasterConfig::configServers() const { return splitList(value("BrevConfigServer").str()); }

int BvMasterConfig::flags() const {
    int f = 0;
    // Files win over the database: the bit is set only when no file is named.
    if (!database().empty() && configFiles().empty()) f |= CONFIG_IN_DATABASE;
    return f;
}
