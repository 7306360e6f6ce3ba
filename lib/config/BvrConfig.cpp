/*
 * Loads, changes and shows the configuration kept in a database, and reads the small "key = value"
 * files that say which database that is. bvr_config checks its arguments and picks loadFiles,
 * changeValues or showValues by mode. They reach the database through connect; the latter two also
 * begin a transaction and load the stored configuration through connectAndLoad. Before a commit,
 * checked builds the new configuration as a BvCluster, so data that cannot be built is not
 * committed. Failures go through fail, which hands back the result code to return.
 */
#include "config/BvrConfig.h"

#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/BvCluster.h"
#include "config/ConfigDatabase.h"
#include "core/KernelPath.h"
#include "core/Log.h"
#include "dbapi/DBConnection.h"

namespace {
std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

char* copy(const std::string& s) { return strdup(s.c_str()); }

// The value of "Key = value" lines of a file (the last one wins), or false.
bool keyOfFile(const char* path, const char* key, std::string& out) {
    // A null path or key counts as not found, so the result of get_brev_cfg can be passed on
    // unchecked.
    if (!path || !key) return false;
    std::ifstream in(path);
    if (!in) return false;
    bool found = false;
    std::string line;
    while (std::getline(in, line)) {
        if (ckcommentln(line.c_str()) || blankline(line.c_str())) continue;
        // The line is split at its first '=', so "DSN = a=b" gives the value "a=b". A '#' after
        // the value is not a comment and stays part of it.
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (strcasecmp(trim(line.substr(0, eq)).c_str(), key) != 0) continue;
        // No early return: a later line with the same key replaces the value, even with an empty
        // one. `out` is untouched when the key is not found.
        out = trim(line.substr(eq + 1));
        found = true;
    }
    return found;
}

// The name belongs to the real user id, not the effective one. Without a password entry the id
// itself stands in, so user 1234 becomes "1234".
std::string callerName() {
    struct passwd pw {}, *res = nullptr;
    char buf[1024];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res) return pw.pw_name;
    return std::to_string(getuid());
}

int fail(BvError** error, int code, const std::string& text) {
    // `error` may be null; the failure is then only logged. An earlier *error is overwritten,
    // which is why bvr_config sets it to null once at the start.
    if (error) *error = new BvError(code, "%s: %s", dprintf_command(), text.c_str());
    dprintfx(D_DATABASE, "bvr_config: %s (result %d)\n", text.c_str(), code);
    return code;
}

// The database of the master configuration file, connected; null with the result in `rc`.
std::unique_ptr<DBConnection> connect(BvError** error, int& rc, std::string& dsn) {
    // Both lookups return strdup copies, so they are held with free as the deleter and released on
    // every return path.
    std::unique_ptr<char, decltype(&std::free)> cfg(get_brev_cfg(), &std::free);
    std::unique_ptr<char, decltype(&std::free)> db(cfg ? get_config_value(cfg.get(), "BrevDB", 0) : nullptr,
                                                    &std::free);
    // A missing file, a missing key, an empty value and "none" in any case all mean that no
    // database is configured.
    if (!db || !*db.get() || strcasecmp(db.get(), "none") == 0) {
        rc = fail(error, BVR_CONFIG_NO_BREVDB, "the master configuration file names no configuration database (BrevDB)");
        return nullptr;
    }
    dsn = db.get();
    if (DBLibrary::init("libodbc.so") != 0) {
        rc = fail(error, BVR_CONFIG_NO_ODBC, DBLibrary::lastError());
        return nullptr;
    }
    auto c = std::make_unique<DBConnection>(dsn, nullptr, nullptr);
    if (!c->ok()) {
        rc = fail(error, BVR_CONFIG_NO_CONNECTION, c->error());
        return nullptr;
    }
    return c;
}

// The database connected, a transaction begun and the configuration read into `raw`; null
// with the result in `rc`.
std::unique_ptr<DBConnection> connectAndLoad(BvError** error, int& rc, brev::RawConfig& raw) {
    std::string dsn;
    std::unique_ptr<DBConnection> c = connect(error, rc, dsn);
    if (!c) return nullptr;
    brev::ConfigDatabase db(*c);
    // If begin fails, load is skipped and db has no error text; the connection's text is reported
    // instead.
    if (c->begin() != 0 || db.load(raw) != 0) {
        rc = fail(error, BVR_CONFIG_DB_FAILED, db.error().empty() ? c->error() : db.error());
        c->rollback();
        return nullptr;
    }
    return c;
}

// Gives back the reference that checked took, so a held cluster is released when its HeldCluster
// goes out of scope.
struct ClusterRef {
    void operator()(BvCluster* c) const { c->rel_ref("bvr_config"); }
};
using HeldCluster = std::unique_ptr<BvCluster, ClusterRef>;

// Checks a configuration's raw form as the programs would read it; the configuration built,
// held, when `keep` is given.
bool checked(const brev::RawConfig& raw, BvError** error, int& rc, HeldCluster* keep = nullptr) {
    string why;
    BvCluster* c = BvCluster::build(raw, why);
    if (!c) {
        rc = fail(error, BVR_CONFIG_BAD_DATA, why.str());
        return false;
    }
    // The reference is taken before the pointer is wrapped, since the deleter will release one.
    // Without `keep` it is dropped on return and only the verdict remains.
    c->get_ref("bvr_config");
    HeldCluster held(c);
    if (keep) *keep = std::move(held);
    return true;
}

int loadFiles(char** list, BvError** error) {
    brev::RawConfig raw;
    // All files are parsed into the same RawConfig, and the first one that fails ends the load
    // before a database connection is made.
    for (char** f = list; *f; ++f) {
        std::string why;
        if (!brev::parseConfigFile(*f, raw, why)) return fail(error, BVR_CONFIG_BAD_DATA, why);
    }
    int rc = 0;
    if (!checked(raw, error, rc)) return rc;
    std::string dsn;
    std::unique_ptr<DBConnection> c = connect(error, rc, dsn);
    if (!c) return rc;
    char host[256] = {0};
    // One byte less than the buffer is offered, so the zero at its end survives a host name that
    // fills it.
    gethostname(host, sizeof host - 1);
    brev::ConfigDatabase db(*c);
    // The short circuit keeps the order begin, store, commit; a failure at one of them leads to
    // the rollback below. The stored origin has the form "user@host".
    if (c->begin() != 0 || db.store(raw, callerName() + "@" + host) != 0 || c->commit() != 0) {
        // The text is fetched before the rollback, which is itself a database call on the same
        // connection.
        std::string why = db.error().empty() ? c->error() : db.error();
        c->rollback();
        return fail(error, BVR_CONFIG_DB_FAILED, why);
    }
    dprintfx(D_DATABASE, "bvr_config: %zu files, %zu stanzas loaded into %s\n", raw.files.size(),
             raw.stanzas.size(), dsn.c_str());
    return 0;
}

int changeValues(char** list, char** hosts, BvError** error) {
    // Every item first: nothing is changed when one of them is wrong.
    std::vector<std::pair<std::string, std::string>> items;
    for (char** p = list; *p; ++p) {
        std::string item = *p;
        size_t eq = item.find('=');
        std::string kw = trim(item.substr(0, eq));
        // "NICE = 5" gives the keyword "NICE" and the value "5"; "NICE" without '=' gives an empty
        // value.
        std::string v = eq == std::string::npos ? std::string() : trim(item.substr(eq + 1));
        // The message quotes the item's own text again because normaliseKeyword works on kw
        // itself.
        if (!brev::normaliseKeyword(kw)) return fail(error, BVR_CONFIG_BAD_DATA, "\"" + trim(item.substr(0, eq)) + "\" is not a keyword");
        items.emplace_back(kw, v);
    }
    int rc = 0;
    brev::RawConfig raw;
    std::unique_ptr<DBConnection> c = connectAndLoad(error, rc, raw);
    if (!c) return rc;
    brev::ConfigDatabase db(*c);
    // The administrators are the ones of the configuration being changed.
    if (getuid() != 0) {
        HeldCluster now;
        std::string user = callerName();
        // A stored configuration that cannot be built has no administrators to ask, so a user
        // other than root is refused then too. The null error keeps the build failure out of the
        // caller's BvError, which gets the refusal instead.
        if (!checked(raw, nullptr, rc, &now) || !now->isAdmin(string(user))) {
            c->rollback();
            return fail(error, BVR_CONFIG_NOT_ADMIN,
                        "user " + user + " is neither root nor a Brevane administrator (BREV_ADMIN); the "
                        "configuration was not changed");
        }
    }
    auto dbFail = [&](int code) {
        std::string why = db.error().empty() ? c->error() : db.error();
        c->rollback();
        return fail(error, code, why);
    };
    for (char** h = hosts; h && *h; ++h)
        for (auto& [kw, v] : items) {
            int r = db.setValue(*h, kw, v, "bvrconfig -c");
            if (r == -2) return dbFail(BVR_CONFIG_BAD_DATA);
            if (r != 0) return dbFail(BVR_CONFIG_DB_FAILED);
        }
    // The changes are read back inside the open transaction, so the check sees the whole
    // configuration as it would be after the commit. If it fails, the rollback undoes the values
    // set for all hosts.
    if (db.load(raw) != 0) return dbFail(BVR_CONFIG_DB_FAILED);
    if (!checked(raw, error, rc)) {
        c->rollback();
        return rc;
    }
    // These come last, once the changed configuration has passed the check.
    if (db.touch() != 0 || c->commit() != 0) return dbFail(BVR_CONFIG_DB_FAILED);
    return 0;
}

int showValues(char** list, char** hosts, char*** results, BvError** error) {
    int rc = 0;
    brev::RawConfig raw;
    std::unique_ptr<DBConnection> c = connectAndLoad(error, rc, raw);
    if (!c) return rc;
    // The values are already in `raw`, so the transaction can end before they are formatted.
    c->rollback();  // only read
    std::vector<std::string> texts;
    for (char** h = hosts; h && *h; ++h)
        for (char** k = list; *k; ++k) {
            std::string text, why;
            if (!brev::displayValue(raw, *h, *k, text, why)) return fail(error, BVR_CONFIG_BAD_DATA, why);
            texts.push_back(text);
        }
    // The texts run host by host: two hosts and three keywords give entries 0 to 2 for the first
    // host and 3 to 5 for the second. The extra zeroed slot is the terminator bvr_config_free
    // stops at.
    char** out = static_cast<char**>(std::calloc(texts.size() + 1, sizeof(char*)));
    if (!out) return fail(error, BVR_CONFIG_BAD_ARGS, "out of memory");
    for (size_t i = 0; i < texts.size(); ++i) out[i] = copy(texts[i]);
    *results = out;
    return 0;
}
}  // namespace

int bvr_config(int version, int mode, char** list, char*** results, char** hosts, BvError** error) {
    // Both outputs are cleared before any check, so after a failure the caller finds no stale
    // pointer in *results.
    if (error) *error = nullptr;
    if (results) *results = nullptr;
    if (version != 410 || !list || !*list) return fail(error, BVR_CONFIG_BAD_ARGS, "bad arguments to bvr_config");
    switch (mode) {
        case 0: return loadFiles(list, error);
        case 1:
            if (!hosts || !*hosts) return fail(error, BVR_CONFIG_BAD_ARGS, "no host for the change");
            return changeValues(list, hosts, error);
        case 2:
            if (!results || !hosts || !*hosts) return fail(error, BVR_CONFIG_BAD_ARGS, "bad arguments to bvr_config");
            return showValues(list, hosts, results, error);
        default: return fail(error, BVR_CONFIG_BAD_ARGS, "unknown mode " + std::to_string(mode) + " of bvr_config");
    }
}

void bvr_config_free(char** results) {
    if (!results) return;
    for (char** p = results; *p; ++p) std::free(*p);
    std::free(results);
}

char* get_brev_cfg() {
    // Only existence is tested here; a file that cannot be read shows up later as a missing key.
    string p = BvMasterConfig::path();
    if (access(p.c_str(), F_OK) != 0) return nullptr;
    return copy(p.str());
}

char* get_config_value(const char* path, const char* keyword, int) {
    std::string v;
    if (!keyOfFile(path, keyword, v)) return nullptr;
    return copy(v);
}

const char* dsn_location_file() {
    // The returned pointer refers to this thread's string and holds until the same thread calls
    // again.
    static thread_local std::string p;
    const char* env = std::getenv("BREV_DSN_FILE");
    // An empty environment variable counts as unset.
    p = env && *env ? std::string(env) : brev::kernelPath("/etc/Brev.dsn").str();
    return p.c_str();
}

char* get_dsn(const char* locationFile) {
    std::string v;
    // An empty DSN value is treated like a missing one, unlike in get_config_value, which returns
    // the empty text.
    if (!keyOfFile(locationFile, "DSN", v) || v.empty()) return nullptr;
    return copy(v);
}

int ckcommentln(const char* line) {
    if (!line) return 0;
    while (*line == ' ' || *line == '\t') ++line;
    return *line == '#';
}

int blankline(const char* line) {
    // A null line counts as blank, while ckcommentln says it is no comment.
    if (!line) return 1;
    for (; *line; ++line)
        if (!std::isspace(static_cast<unsigned char>(*line))) return 0;
    return 1;
}

const char* sample_config_file() {
    static thread_local std::string p;
    p = brev::kernelPath("/opt/keltbv/Brev/etc/Brev_config").str();
    return access(p.c_str(), R_OK) == 0 ? p.c_str() : nullptr;
}
