/*
 * Keeps a parsed configuration in SQL tables and works out which value a keyword has for a
 * machine. store flattens a RawConfig into rows, and load rebuilds the same shape from them;
 * stanza ids and sequence numbers carry the file order, which matters because the last line for a
 * keyword wins. The methods report a database failure as -1 with the text in error_. setValue and
 * the host methods leave the configuration's generation alone; touch raises it. displayValue needs
 * no database: it searches a RawConfig in memory.
 */
#include "config/ConfigDatabase.h"

#include <strings.h>

#include <ctime>
#include <map>

#include "dbapi/DBConnection.h"

namespace brev {

namespace {
// The tables, in the order they are made. Global lines are keyword rows of stanza 0.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS RBV_Cluster (cluster_name VARCHAR(255), created BIGINT, changed BIGINT, "
    "generation BIGINT, loaded_by VARCHAR(255))",
    "CREATE TABLE IF NOT EXISTS RBV_ConfigFile (file_seq INTEGER, path VARCHAR(4096))",
    "CREATE TABLE IF NOT EXISTS RBV_Stanza (stanza_id INTEGER, kind VARCHAR(32), name VARCHAR(255), "
    "file VARCHAR(4096), line INTEGER)",
    "CREATE TABLE IF NOT EXISTS RBV_Keyword (stanza_id INTEGER, seq INTEGER, keyword VARCHAR(255), value TEXT, "
    "file VARCHAR(4096), line INTEGER)",
    "CREATE INDEX IF NOT EXISTS RBV_Keyword_stanza ON RBV_Keyword (stanza_id, seq)",
    "CREATE TABLE IF NOT EXISTS RBV_Host (host VARCHAR(255) PRIMARY KEY, server VARCHAR(255), seq INTEGER, "
    "registered BIGINT, last_seen BIGINT)",
};

std::string num(long long v) { return std::to_string(v); }
long long now() { return static_cast<long long>(std::time(nullptr)); }

bool sameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }
}  // namespace

// Copies the connection's error text on failure, so callers only have to pass the -1 on. When rows
// is given, registerHost relies on it receiving the number of rows the statement changed.
int ConfigDatabase::exec(const std::string& sql, const std::vector<std::string>& params, long* rows) {
    if (c_.execute(sql, params, rows) != 0) {
        error_ = c_.error();
        return -1;
    }
    return 0;
}

// Can be run on a database already in use: IF NOT EXISTS leaves present tables and their rows as
// they are. The order matters for the index, which needs RBV_Keyword to exist.
int ConfigDatabase::createSchema() {
    for (const char* s : kSchema)
        if (exec(s) != 0) return -1;
    return 0;
}

// The three results are written only on success. An empty table counts as an error here, while
// store takes it as the normal state before a first load.
int ConfigDatabase::times(long long& created, long long& changed, long long& generation) {
    DBResult r;
    if (c_.query("SELECT created, changed, generation FROM RBV_Cluster", {}, r) != 0) {
        error_ = c_.error();
        return -1;
    }
    if (r.rows.empty()) {
        error_ = "the configuration database holds no configuration";
        return -1;
    }
    created = std::atoll(r.rows[0][0].c_str());
    changed = std::atoll(r.rows[0][1].c_str());
    generation = std::atoll(r.rows[0][2].c_str());
    return 0;
}

// Replaces the whole configuration. RBV_Host is not among the emptied tables, so host
// registrations survive a new load.
int ConfigDatabase::store(const RawConfig& raw, const std::string& loadedBy) {
    if (createSchema() != 0) return -1;
    long long c = 0, ch = 0, gen = 0;
    // Must come before the DELETEs, which remove the row holding the generation. With generation 7
    // stored, the new row gets 8; with no row yet, gen stays 0 and the new row gets 1.
    if (times(c, ch, gen) != 0) gen = 0;
    for (const char* t : {"RBV_Keyword", "RBV_Stanza", "RBV_ConfigFile", "RBV_Cluster"})
        if (exec(std::string("DELETE FROM ") + t) != 0) return -1;
    for (size_t i = 0; i < raw.files.size(); ++i)
        if (exec("INSERT INTO RBV_ConfigFile (file_seq, path) VALUES (?, ?)", {num((long long)i + 1), raw.files[i]}) != 0)
            return -1;
    const std::string insertKeyword =
        "INSERT INTO RBV_Keyword (stanza_id, seq, keyword, value, file, line) VALUES (?, ?, ?, ?, ?, ?)";
    long long seq = 0;
    for (const ConfigEntry& e : raw.globals)
        if (exec(insertKeyword, {"0", num(++seq), e.keyword, e.value, e.file, num(e.line)}) != 0) return -1;
    for (size_t i = 0; i < raw.stanzas.size(); ++i) {
        const RawStanza& s = raw.stanzas[i];
        // Ids start at 1 because stanza id 0 marks the global lines: the stanza at index 0 gets id
        // 1.
        std::string id = num((long long)i + 1);
        if (exec("INSERT INTO RBV_Stanza (stanza_id, kind, name, file, line) VALUES (?, ?, ?, ?, ?)",
                 {id, s.kind, s.name, s.file, num(s.line)}) != 0)
            return -1;
        // Numbering restarts in each stanza; load sorts by stanza id and then seq, so the pair
        // restores the line order.
        seq = 0;
        for (const ConfigEntry& e : s.entries)
            if (exec(insertKeyword, {id, num(++seq), e.keyword, e.value, e.file, num(e.line)}) != 0) return -1;
    }
    long long t = now();
    return exec("INSERT INTO RBV_Cluster (cluster_name, created, changed, generation, loaded_by) VALUES (?, ?, ?, ?, ?)",
                {"bv_cluster", num(t), num(t), num(gen + 1), loadedBy});
}

// Runs all three queries before filling anything, so a failure leaves out empty rather than half
// loaded.
int ConfigDatabase::load(RawConfig& out) {
    out = RawConfig();
    DBResult files, stanzas, keywords;
    if (c_.query("SELECT path FROM RBV_ConfigFile ORDER BY file_seq", {}, files) != 0 ||
        c_.query("SELECT stanza_id, kind, name, file, line FROM RBV_Stanza ORDER BY stanza_id", {}, stanzas) != 0 ||
        c_.query("SELECT stanza_id, keyword, value, file, line FROM RBV_Keyword ORDER BY stanza_id, seq", {},
                 keywords) != 0) {
        error_ = c_.error();
        return -1;
    }
    for (auto& row : files.rows) out.files.push_back(row[0]);
    // Maps a stanza id to its position in out.stanzas. Positions stay valid while the vector
    // grows, which pointers to its elements would not.
    std::map<long long, size_t> index;
    for (auto& row : stanzas.rows) {
        index[std::atoll(row[0].c_str())] = out.stanzas.size();
        out.stanzas.push_back(RawStanza{row[1], row[2], row[3], std::atoi(row[4].c_str()), {}});
    }
    for (auto& row : keywords.rows) {
        long long id = std::atoll(row[0].c_str());
        ConfigEntry e{row[1], row[2], row[3], std::atoi(row[4].c_str())};
        if (id == 0) {
            out.globals.push_back(std::move(e));
            continue;
        }
        auto it = index.find(id);
        if (it == index.end()) continue;  // a value of a stanza that is gone
        out.stanzas[it->second].entries.push_back(std::move(e));
    }
    return 0;
}

// The database does the increment itself, so the old generation need not be read first.
int ConfigDatabase::touch() {
    return exec("UPDATE RBV_Cluster SET changed = ?, generation = generation + 1", {num(now())});
}

// Returns 0 when stored, -1 on a database error and -2 for an unknown machine. The keyword is
// matched exactly as given; unlike displayValue, nothing normalises it here.
int ConfigDatabase::setValue(const std::string& host, const std::string& keyword, const std::string& value,
                             const std::string& source) {
    DBResult r;
    if (c_.query("SELECT stanza_id FROM RBV_Stanza WHERE kind = ? AND lower(name) = lower(?) ORDER BY stanza_id",
                 {"machine", host}, r) != 0) {
        error_ = c_.error();
        return -1;
    }
    std::vector<std::string> ids;
    for (auto& row : r.rows) ids.push_back(row[0]);
    if (ids.empty()) {
        // Only the default machine may be missing: its stanza is made on first use, while any
        // other unknown name is refused.
        if (!sameName(host, "default")) {
            error_ = host + " is not a machine of the configuration";
            return -2;
        }
        // COALESCE turns an empty table into id 1, so a new stanza never gets 0, the id of the
        // global lines.
        if (c_.query("SELECT COALESCE(MAX(stanza_id), 0) + 1 FROM RBV_Stanza", {}, r) != 0) {
            error_ = c_.error();
            return -1;
        }
        ids.push_back(r.rows[0][0]);
        if (exec("INSERT INTO RBV_Stanza (stanza_id, kind, name, file, line) VALUES (?, ?, ?, ?, ?)",
                 {ids[0], "machine", "default", source, "0"}) != 0)
            return -1;
    }
    // A stanza given twice has rows under each id; the value goes to the last one.
    for (const std::string& id : ids)
        if (exec("DELETE FROM RBV_Keyword WHERE stanza_id = ? AND keyword = ?", {id, keyword}) != 0) return -1;
    // One past the highest number left, so gaps from the DELETE do no harm: with 1, 2 and 4 left,
    // the new line gets 5 and sorts last.
    if (c_.query("SELECT COALESCE(MAX(seq), 0) + 1 FROM RBV_Keyword WHERE stanza_id = ?", {ids.back()}, r) != 0) {
        error_ = c_.error();
        return -1;
    }
    return exec("INSERT INTO RBV_Keyword (stanza_id, seq, keyword, value, file, line) VALUES (?, ?, ?, ?, ?, ?)",
                {ids.back(), r.rows[0][0], keyword, value, source, "0"});
}

int ConfigDatabase::registerHost(const std::string& host, const std::string& server) {
    long long t = now();
    long changed = 0;
    if (exec("UPDATE RBV_Host SET server = ?, last_seen = ? WHERE host = ?", {server, num(t), host}, &changed) != 0)
        return -1;
    // A known host keeps its seq and first registration time; only its server and last_seen
    // change. A new host goes on to the INSERT.
    if (changed > 0) return 0;
    DBResult r;
    if (c_.query("SELECT COALESCE(MAX(seq), 0) + 1 FROM RBV_Host", {}, r) != 0) {
        error_ = c_.error();
        return -1;
    }
    return exec("INSERT INTO RBV_Host (host, server, seq, registered, last_seen) VALUES (?, ?, ?, ?, ?)",
                {host, server, r.rows[0][0], num(t), num(t)});
}

int ConfigDatabase::deregisterHost(const std::string& host) {
    return exec("DELETE FROM RBV_Host WHERE host = ?", {host});
}

// Appends to out in order of first registration, without clearing what it already holds.
int ConfigDatabase::registeredHosts(std::vector<std::string>& out) {
    DBResult r;
    if (c_.query("SELECT host FROM RBV_Host ORDER BY seq", {}, r) != 0) {
        error_ = c_.error();
        return -1;
    }
    for (auto& row : r.rows) out.push_back(row[0]);
    return 0;
}

// ------------------------------------------------------------------ display

namespace {
// The last value of the keyword in the stanzas of that kind and name (a stanza given twice
// is one stanza; later lines win).
bool stanzaValue(const RawConfig& raw, const char* kind, const std::string& name, const std::string& kw,
                 std::string& v) {
    // v is written only on a match, so a caller can try the next source with the same variable.
    bool found = false;
    for (const RawStanza& s : raw.stanzas) {
        if (s.kind != kind || !sameName(s.name, name)) continue;
        for (const ConfigEntry& e : s.entries)
            if (e.keyword == kw) v = e.value, found = true;
    }
    return found;
}

bool globalValue(const RawConfig& raw, const std::string& kw, std::string& v) {
    bool found = false;
    for (const ConfigEntry& e : raw.globals)
        if (e.keyword == kw) v = e.value, found = true;
    return found;
}

// Tells a known machine without any keyword lines from an unknown one, which a failed value lookup
// cannot do.
bool hasStanza(const RawConfig& raw, const char* kind, const std::string& name) {
    for (const RawStanza& s : raw.stanzas)
        if (s.kind == kind && sameName(s.name, name)) return true;
    return false;
}

// The default machine's value, else the cluster-wide line's.
bool defaultValue(const RawConfig& raw, const std::string& kw, std::string& v) {
    return stanzaValue(raw, "machine", "default", kw, v) || globalValue(raw, kw, v);
}
}  // namespace

// Searches the machine's own stanza, then its group, then the defaults, and marks an inherited
// value with its source. For host n1 in group g, where only the group sets K to 5, text becomes
// "n1:K=#g#5". The text is an answer only when the result is true.
bool displayValue(const RawConfig& raw, const std::string& host, const std::string& keyword, std::string& text,
                  std::string& error) {
    std::string kw = keyword;
    if (!normaliseKeyword(kw)) {
        error = "\"" + keyword + "\" is not a keyword";
        return false;
    }
    std::string v;
    text = host + ":" + keyword + "=";
    // Handled before the stanza check, so "default" gets an answer even when no such stanza
    // exists.
    if (sameName(host, "default")) {
        text += defaultValue(raw, kw, v) ? v : "NULL";
        return true;
    }
    if (!hasStanza(raw, "machine", host)) {
        error = host + " is not a machine of the configuration";
        return false;
    }
    if (stanzaValue(raw, "machine", host, kw, v)) {
        text += v;
        return true;
    }
    std::string group;
    // The group name is itself inheritable: a machine that names none takes the one from the
    // default machine or the global lines.
    if (!stanzaValue(raw, "machine", host, "MACHINE_GROUP", group)) defaultValue(raw, "MACHINE_GROUP", group);
    if (!group.empty() && stanzaValue(raw, "machine_group", group, kw, v)) {
        text += "#" + group + "#" + v;
        return true;
    }
    if (defaultValue(raw, kw, v)) {
        // The mark is the same whether the value came from the default machine or from a global
        // line.
        text += "#default#" + v;
        return true;
    }
    text += "NULL";
    return true;
}

}  // namespace brev
