#include "core/UserCache.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>

#include <map>
#include <mutex>

namespace brev {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

bool groupNameOf(gid_t gid, std::string* name) {
    std::vector<char> buf(1024);
    for (;;) {
        struct group g, *res = nullptr;
        int rc = getgrgid_r(gid, &g, buf.data(), buf.size(), &res);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc == 0 && res && name) *name = g.gr_name;
        return rc == 0 && res != nullptr;
    }
}

namespace {

// Group lists handed over by another process (presetGroups), by user name.
struct Presets {
    std::mutex lock;
    std::map<std::string, std::vector<gid_t>> byName;
};

Presets& presets() {
    static Presets* p = new Presets();
    return *p;
}

bool presetGroupsOf(const std::string& name, std::vector<gid_t>* groups) {
    Presets& p = presets();
    std::lock_guard<std::mutex> g(p.lock);
    auto it = p.byName.find(name);
    if (it == p.byName.end()) return false;
    *groups = it->second;
    return true;
}

// getpwnam_r / getpwuid_r with a buffer that grows as needed; with `groups`, then the primary
// group's name and the supplementary groups.
bool systemLookup(const char* name, uid_t uid, UserEntry& out, bool groups = true) {
    std::vector<char> buf(1024);
    struct passwd pw, *res = nullptr;
    for (;;) {
        res = nullptr;
        int rc = name ? getpwnam_r(name, &pw, buf.data(), buf.size(), &res)
                      : getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !res) return false;
        break;
    }
    out = UserEntry();
    out.name = pw.pw_name;
    out.uid = pw.pw_uid;
    out.gid = pw.pw_gid;
    out.home = pw.pw_dir ? pw.pw_dir : "";
    out.shell = pw.pw_shell ? pw.pw_shell : "";
    if (!groups) return true;
    groupNameOf(pw.pw_gid, &out.groupName);
    if (presetGroupsOf(out.name, &out.groups)) return true;
    int n = 32;
    std::vector<gid_t> gs(static_cast<size_t>(n));
    while (getgrouplist(pw.pw_name, pw.pw_gid, gs.data(), &n) < 0) gs.resize(static_cast<size_t>(n));
    gs.resize(static_cast<size_t>(n));
    out.groups = std::move(gs);
    return true;
}

struct Cached {
    bool found = false;
    UserEntry entry;
    Clock::time_point at;
};

struct Cache {
    std::mutex lock;
    UserSource source;
    std::function<Clock::time_point()> now;
    std::chrono::milliseconds lifetime{5000};
    std::map<std::string, Cached> byName;
    std::map<uid_t, Cached> byUid;
    // Entries of the password database alone (accountByName, accountByUid).
    std::map<std::string, Cached> accountsByName;
    std::map<uid_t, Cached> accountsByUid;
    // Entries past their lifetime are dropped now and then, so that the maps do not grow
    // with every name ever asked for.
    Clock::time_point lastSweep{};

    Clock::time_point time() { return now ? now() : Clock::now(); }
    bool fresh(const Cached& c, Clock::time_point t) const { return t - c.at < lifetime; }
    void sweep(Clock::time_point t) {
        if (t - lastSweep < lifetime) return;
        lastSweep = t;
        for (auto it = byName.begin(); it != byName.end();) it = fresh(it->second, t) ? std::next(it) : byName.erase(it);
        for (auto it = byUid.begin(); it != byUid.end();) it = fresh(it->second, t) ? std::next(it) : byUid.erase(it);
        for (auto it = accountsByName.begin(); it != accountsByName.end();)
            it = fresh(it->second, t) ? std::next(it) : accountsByName.erase(it);
        for (auto it = accountsByUid.begin(); it != accountsByUid.end();)
            it = fresh(it->second, t) ? std::next(it) : accountsByUid.erase(it);
    }
    void clear() {
        byName.clear();
        byUid.clear();
        accountsByName.clear();
        accountsByUid.clear();
    }
};

Cache& cache() {
    static Cache* c = new Cache();
    return *c;
}

template <class Key>
using Shelf = std::map<Key, Cached>& (*)(Cache&);

// A fresh entry from the first of `readFrom` that has one, else a lookup (made without the
// lock: a slow name service holds up only its asker) kept under `key` and, when found, under
// both its name and its uid on the shelves `names` and `uids`.
template <class Key>
bool lookupThrough(std::initializer_list<Shelf<Key>> readFrom, Shelf<Key> keep, Shelf<std::string> names,
                   Shelf<uid_t> uids, const Key& key, const std::function<bool(UserEntry&)>& lookup, UserEntry& out) {
    Cache& c = cache();
    {
        std::lock_guard<std::mutex> g(c.lock);
        Clock::time_point t = c.time();
        for (Shelf<Key> which : readFrom) {
            auto it = which(c).find(key);
            if (it != which(c).end() && c.fresh(it->second, t)) {
                if (it->second.found) out = it->second.entry;
                return it->second.found;
            }
        }
    }
    Cached fresh;
    fresh.found = lookup(fresh.entry);
    std::lock_guard<std::mutex> g(c.lock);
    Clock::time_point t = c.time();
    fresh.at = t;
    c.sweep(t);
    keep(c)[key] = fresh;
    if (fresh.found) {
        // Found by one key, the entry answers the other too.
        names(c)[fresh.entry.name] = fresh;
        uids(c)[fresh.entry.uid] = fresh;
        out = fresh.entry;
    }
    return fresh.found;
}

std::map<std::string, Cached>& namesOf(Cache& c) { return c.byName; }
std::map<uid_t, Cached>& uidsOf(Cache& c) { return c.byUid; }

std::map<std::string, Cached>& accountNamesOf(Cache& c) { return c.accountsByName; }
std::map<uid_t, Cached>& accountUidsOf(Cache& c) { return c.accountsByUid; }

template <class Key>
bool cachedLookup(Shelf<Key> which, const Key& key, const std::function<bool(UserEntry&)>& lookup, UserEntry& out) {
    return lookupThrough<Key>({which}, which, namesOf, uidsOf, key, lookup, out);
}

// The password database's entry: a fresh full entry when the cache has one, else a lookup of
// that database alone, kept apart from the full entries (it has no groups).
template <class Key>
bool accountLookup(Shelf<Key> full, Shelf<Key> accounts, const Key& key, const std::function<bool(UserEntry&)>& lookup,
                   UserEntry& out) {
    return lookupThrough<Key>({full, accounts}, accounts, accountNamesOf, accountUidsOf, key, lookup, out);
}

// A source's entry takes the groups handed over for its user (the system's lookup does so
// itself, before it searches the group database).
bool withPresetGroups(UserEntry& e) {
    presetGroupsOf(e.name, &e.groups);
    return true;
}

// A full entry by name from `src`, or from the system's databases when it has none.
bool fullByName(const UserSource& src, const std::string& name, UserEntry& e) {
    if (!src.byName) return systemLookup(name.c_str(), 0, e);
    return src.byName(name, e) && withPresetGroups(e);
}

}  // namespace

bool userByName(const std::string& name, UserEntry& out) {
    if (name.empty()) return false;
    UserSource src;
    {
        std::lock_guard<std::mutex> g(cache().lock);
        src = cache().source;
    }
    return cachedLookup(namesOf, name, [&](UserEntry& e) { return fullByName(src, name, e); }, out);
}

bool userByNameNow(const std::string& name, UserEntry& out) {
    if (name.empty()) return false;
    UserSource src;
    {
        std::lock_guard<std::mutex> g(cache().lock);
        src = cache().source;
    }
    return fullByName(src, name, out);
}

std::string encodeOwnerGroups(const std::string& name, const std::vector<gid_t>& groups) {
    std::string text = name + ":";
    for (size_t i = 0; i < groups.size(); ++i) {
        if (i) text += ",";
        text += std::to_string(groups[i]);
        if (text.size() > kOwnerGroupsLimit) return {};
    }
    return text;
}

bool decodeOwnerGroups(const std::string& text, std::string* name, std::vector<gid_t>* groups) {
    // A user name has no colon; the list after the last one has none either.
    size_t colon = text.rfind(':');
    if (text.size() > kOwnerGroupsLimit || colon == std::string::npos || colon == 0 || colon + 1 >= text.size())
        return false;
    std::vector<gid_t> list;
    const char* p = text.c_str() + colon + 1;
    for (;;) {
        if (*p < '0' || *p > '9') return false;
        unsigned long long v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<unsigned>(*p++ - '0');
            if (v >= static_cast<gid_t>(-1)) return false;  // beyond a group id, or (gid_t)-1
        }
        list.push_back(static_cast<gid_t>(v));
        if (*p == 0) break;
        if (*p++ != ',') return false;
    }
    if (name) *name = text.substr(0, colon);
    if (groups) *groups = std::move(list);
    return true;
}

void presetGroups(const std::string& name, std::vector<gid_t> groups) {
    {
        Presets& p = presets();
        std::lock_guard<std::mutex> g(p.lock);
        p.byName[name] = std::move(groups);
    }
    // Entries read before now carry the database's list.
    std::lock_guard<std::mutex> g(cache().lock);
    cache().clear();
}

bool userByUid(uid_t uid, UserEntry& out) {
    UserSource src;
    {
        std::lock_guard<std::mutex> g(cache().lock);
        src = cache().source;
    }
    return cachedLookup(uidsOf, uid, [&](UserEntry& e) {
        if (!src.byUid) return systemLookup(nullptr, uid, e);
        return src.byUid(uid, e) && withPresetGroups(e);
    }, out);
}

bool accountByName(const std::string& name, UserEntry& out) {
    if (name.empty()) return false;
    UserSource src;
    {
        std::lock_guard<std::mutex> g(cache().lock);
        src = cache().source;
    }
    return accountLookup<std::string>(namesOf, accountNamesOf, name, [&](UserEntry& e) {
        if (!src.byName) return systemLookup(name.c_str(), 0, e, false);
        if (!src.byName(name, e)) return false;
        e.groupName.clear();
        e.groups.clear();
        return true;
    }, out);
}

bool accountByUid(uid_t uid, UserEntry& out) {
    UserSource src;
    {
        std::lock_guard<std::mutex> g(cache().lock);
        src = cache().source;
    }
    return accountLookup<uid_t>(uidsOf, accountUidsOf, uid, [&](UserEntry& e) {
        if (!src.byUid) return systemLookup(nullptr, uid, e, false);
        if (!src.byUid(uid, e)) return false;
        e.groupName.clear();
        e.groups.clear();
        return true;
    }, out);
}

void setUserSource(const UserSource& source) {
    std::lock_guard<std::mutex> g(cache().lock);
    cache().source = source;
    cache().clear();
}

void setUserCacheClock(std::function<Clock::time_point()> now) {
    std::lock_guard<std::mutex> g(cache().lock);
    cache().now = std::move(now);
    cache().clear();
    cache().lastSweep = Clock::time_point{};
}

void setUserCacheLifetime(std::chrono::milliseconds lifetime) {
    std::lock_guard<std::mutex> g(cache().lock);
    cache().lifetime = lifetime;
}

void clearUserCache() {
    {
        Presets& p = presets();
        std::lock_guard<std::mutex> g(p.lock);
        p.byName.clear();
    }
    std::lock_guard<std::mutex> g(cache().lock);
    cache().clear();
}

}  // namespace brev
