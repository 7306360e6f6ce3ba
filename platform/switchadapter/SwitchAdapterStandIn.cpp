#include "SwitchAdapterStandIn.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace switchadapter {

void Service::addSwitch(const std::string& name, unsigned long long networkId, int adapterId, int windows,
                        const std::string& address) {
    std::lock_guard<std::mutex> g(mu_);
    // An adapter configured again keeps the windows its steps hold.
    auto it = adapters_.find(name);
    if (it != adapters_.end() && it->second.kind == 1 && it->second.adapterId == adapterId &&
        it->second.networkId == networkId)
        return;
    Adapter a;
    a.kind = 1;
    a.networkId = networkId;
    a.adapterId = adapterId;
    a.address = address;
    for (int w = 0; w < windows && w < 65536; ++w) a.freeList.push_back(w);
    adapters_[name] = a;
    writeFree(name, a);
}

void Service::addAggregate(const std::string& name, unsigned long long networkId, const std::vector<std::string>& members) {
    std::lock_guard<std::mutex> g(mu_);
    Adapter a;
    a.kind = 2;
    a.networkId = networkId;
    a.members = members;
    adapters_[name] = a;
}

void Service::addPlain(const std::string& name, const std::string& address) {
    std::lock_guard<std::mutex> g(mu_);
    Adapter a;
    a.address = address;
    adapters_[name] = a;
}

void Service::clear() {
    std::lock_guard<std::mutex> g(mu_);
    adapters_.clear();
}

void Service::setDirectory(const std::string& dir) {
    std::lock_guard<std::mutex> g(mu_);
    dir_ = dir;
}

// The script's line for an operation on an adapter: "fail <op> [<adapter>|*] <text>".
bool Service::scripted(const std::string& op, const std::string& adapter, std::string& err) {
    if (dir_.empty()) return false;
    std::ifstream f(dir_ + "/script");
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string word, o, who;
        if (!(in >> word >> o) || word != "fail" || o != op) continue;
        if (!(in >> who)) who = "*";
        if (who != "*" && who != adapter) continue;
        std::getline(in >> std::ws, err);
        if (err.empty()) err = op + " failed";
        return true;
    }
    return false;
}

std::string Service::scriptValue(const std::string& word) {
    if (dir_.empty()) return "";
    std::ifstream f(dir_ + "/script");
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string w, v;
        if (in >> w >> v && w == word) return v;
    }
    return "";
}

void Service::journal(const std::string& line) {
    if (dir_.empty()) return;
    std::string l = line + "\n";
    int fd = open((dir_ + "/calls").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t n = write(fd, l.data(), l.size());
    (void)n;
    close(fd);
}

void Service::writeFree(const std::string& name, const Adapter& a) {
    if (dir_.empty() || a.kind != 1) return;
    std::string path = dir_ + "/free." + name, tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::trunc);
        std::vector<int> sorted = a.freeList;
        std::sort(sorted.begin(), sorted.end());
        for (size_t i = 0; i < sorted.size(); ++i) f << (i ? " " : "") << sorted[i];
        f << "\n";
    }
    rename(tmp.c_str(), path.c_str());
}

int Service::allocateResources(const std::string& adapter, const Request& r, Usage& u) {
    std::lock_guard<std::mutex> g(mu_);
    journal("allocate " + adapter + " " + std::to_string(r.taskId));
    std::string err;
    if (scripted("allocate", adapter, err)) return 0;
    auto it = adapters_.find(adapter);
    if (it == adapters_.end()) return 0;
    u = Usage();
    u.a[0] = r.taskId;
    u.a[1] = r.ip;
    u.a[6] = r.mcmId;
    if (it->second.kind != 2) {
        u.a[3] = it->second.adapterId;
        u.a[4] = -1;
        u.s = adapter;
        u.address = it->second.address;
        return 1;
    }
    // An aggregate gives a window of its first member that has one free.
    for (const std::string& m : it->second.members) {
        auto mi = adapters_.find(m);
        if (mi == adapters_.end() || mi->second.freeList.empty()) continue;
        Adapter& a = mi->second;
        u.a[3] = a.adapterId;
        u.a[4] = a.freeList.front();
        u.a[5] = (int)(a.networkId & 0xffff);
        u.b = (long long)a.networkId;
        u.s = m;
        u.address = a.address;
        a.freeList.erase(a.freeList.begin());
        writeFree(m, a);
        return 1;
    }
    return 0;
}

void Service::clearPreemptedResources(const std::string&) {}

namespace {
std::string tableLine(const char* op, const std::string& adapter, const Table& t) {
    return std::string(op) + " " + adapter + " " + t.stepId + " " + t.label + " " + (t.protocol.empty() ? "-" : t.protocol);
}
}  // namespace

int Service::loadSwitchTable(const std::string& adapter, const Table& t, std::string& err) {
    std::lock_guard<std::mutex> g(mu_);
    journal(tableLine("load", adapter, t));
    return scripted("load", adapter, err) ? 1 : 0;
}

int Service::unloadSwitchTable(const std::string& adapter, const Table& t, std::string& err) {
    std::lock_guard<std::mutex> g(mu_);
    journal(tableLine("unload", adapter, t));
    return scripted("unload", adapter, err) ? 1 : 0;
}

// The windows of the table's rows on this adapter go back to its free list.
int Service::freeSwitchTable(const std::string& adapter, const Table& t, std::string& err) {
    std::lock_guard<std::mutex> g(mu_);
    journal(tableLine("free", adapter, t));
    if (scripted("free", adapter, err)) return 1;
    auto it = adapters_.find(adapter);
    if (it == adapters_.end() || it->second.kind != 1) return 0;
    Adapter& a = it->second;
    for (auto [id, w] : t.adapterWindows)
        if (id == a.adapterId && w >= 0 && std::find(a.freeList.begin(), a.freeList.end(), w) == a.freeList.end())
            a.freeList.push_back(w);
    writeFree(adapter, a);
    return 0;
}

// The windows of the table's rows on this adapter are taken again (after a restart).
int Service::consumeSwitchTable(const std::string& adapter, const Table& t, std::string& err) {
    std::lock_guard<std::mutex> g(mu_);
    journal(tableLine("consume", adapter, t));
    if (scripted("consume", adapter, err)) return 1;
    auto it = adapters_.find(adapter);
    if (it == adapters_.end() || it->second.kind != 1) return 0;
    Adapter& a = it->second;
    for (auto [id, w] : t.adapterWindows)
        if (id == a.adapterId) a.freeList.erase(std::remove(a.freeList.begin(), a.freeList.end(), w), a.freeList.end());
    writeFree(adapter, a);
    return 0;
}

int Service::preemptSwitchTable(const std::string& adapter, const Table& t, std::string& err) {
    std::lock_guard<std::mutex> g(mu_);
    journal(tableLine("preempt", adapter, t));
    return scripted("preempt", adapter, err) ? 1 : 0;
}

int Service::actSwitchTable(const std::string& adapter, const Table& t, int action) {
    std::lock_guard<std::mutex> g(mu_);
    const char* op = action == ENABLE ? "enable" : action == DISABLE ? "disable" : "check";
    journal(tableLine(op, adapter, t));
    std::string err;
    return scripted(op, adapter, err) ? 1 : 0;
}

int Service::allSwitchTablesRequired(const std::string& adapter) {
    std::lock_guard<std::mutex> g(mu_);
    return scriptValue("partial") == adapter ? 0 : 1;
}

int Service::record_status(const std::string& adapter, std::string& err) {
    std::lock_guard<std::mutex> g(mu_);
    if (scripted("record_status", adapter, err)) return 1;
    // "windows <adapter> <ids...>": the adapter's free windows as the refresh finds them.
    auto it = adapters_.find(adapter);
    if (it == adapters_.end() || dir_.empty()) return 0;
    std::ifstream f(dir_ + "/script");
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string w, who;
        if (!(in >> w >> who) || w != "windows" || who != adapter) continue;
        it->second.freeList.clear();
        for (int id; in >> id;) it->second.freeList.push_back(id);
        writeFree(adapter, it->second);
    }
    return 0;
}

std::vector<int> Service::freeWindows(const std::string& adapter) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = adapters_.find(adapter);
    return it == adapters_.end() ? std::vector<int>() : it->second.freeList;
}

int Service::evaluateDynamicAdapters(bool ioctlOnly) {
    std::lock_guard<std::mutex> g(mu_);
    journal(std::string("evaluate ") + (ioctlOnly ? "1" : "0"));
    std::string v = scriptValue("dynamic");
    return v.empty() ? 0 : (int)std::strtol(v.c_str(), nullptr, 0);
}

bool Service::isCurrent(const std::string& adapter) {
    std::lock_guard<std::mutex> g(mu_);
    return adapters_.count(adapter) != 0;
}

bool Service::isSwitch(const std::string& adapter) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = adapters_.find(adapter);
    return it != adapters_.end() && it->second.kind == 1;
}

void Service::markBadWindows(const std::string& adapter, const std::vector<int>& windows) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = adapters_.find(adapter);
    if (it == adapters_.end()) return;
    std::string line = "bad " + adapter;
    for (int w : windows) {
        line += " " + std::to_string(w);
        it->second.badWindows.push_back(w);
    }
    journal(line);
}

bool Service::restoreWindows(const std::string& adapter) {
    std::lock_guard<std::mutex> g(mu_);
    std::string err;
    if (scripted("restore", adapter, err)) return false;
    auto it = adapters_.find(adapter);
    if (it != adapters_.end()) it->second.badWindows.clear();
    return true;
}

}  // namespace switchadapter
