/*
 * Holds the configuration's typed keywords with their defaults and checks text values against
 * those types. A keyword is found through a hash index built from the table on first use, and its
 * entry tells checkKeywordValue which parser to run. The parsers build on one another: a limit
 * pair is split into time limits, and each part of a time limit is a whole number read by
 * parseInt. They report a bad value by returning false and keep nothing between calls. The only
 * shared data are the table and its index, which do not change once built.
 */
#include "config/KeywordTable.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <unordered_map>

namespace brev {

namespace {
using T = KwType;
// Keep in step with docs/configuration.md.
const KeywordInfo kTable[] = {
    // Cluster-wide settings
    {"BREV_ADMIN", T::List, nullptr},
    {"CENTRAL_MANAGER_LIST", T::List, nullptr},
    {"RESOURCE_MGR_LIST", T::List, nullptr},
    {"RESOURCE_MGR_SPOOL", T::String, nullptr},
    {"MACHINE_AUTHENTICATE", T::Bool, "false"},
    {"ALLOW_ROOT_JOBS", T::Bool, "false"},
    {"MAIL", T::String, "/usr/sbin/sendmail"},
    {"SECURITY_MECHANISM", T::String, nullptr},
    {"DCE_ENABLEMENT", T::Bool, "false"},
    {"KBDD_RUNS_HERE", T::Bool, "false"},
    {"SCHEDD_RUNS_HERE", T::Bool, "true"},
    {"SCHEDD_FENCED", T::Bool, "false"},
    {"STARTD_RUNS_HERE", T::Bool, "true"},
    // Directories
    {"RELEASEDIR", T::String, nullptr},
    {"BIN", T::String, nullptr},
    {"LOG", T::String, nullptr},
    {"SAVELOGS", T::String, nullptr},
    {"SPOOL", T::String, nullptr},
    {"EXECUTE", T::String, nullptr},
    {"COMM", T::String, nullptr},
    {"HISTORY", T::String, nullptr},
    {"RESERVATION_HISTORY", T::String, nullptr},
    {"JOB_HISTORY", T::Bool, "true"},
    {"GLOBAL_HISTORY", T::String, nullptr},
    {"BV_RSH_COMMAND", T::String, "default"},
    {"SEC_ADMIN_GROUP", T::String, nullptr},
    {"SEC_SERVICES_GROUP", T::String, nullptr},
    // Programs
    {"MASTER", T::String, nullptr},
    {"SCHEDD", T::String, nullptr},
    {"STARTD", T::String, nullptr},
    {"STARTER", T::String, nullptr},
    {"NEGOTIATOR", T::String, nullptr},
    {"RESOURCE_MGR", T::String, nullptr},
    {"REGION_MGR", T::String, nullptr},
    {"KBDD", T::String, nullptr},
    {"JOB_PROLOG", T::String, nullptr},
    {"JOB_EPILOG", T::String, nullptr},
    {"JOB_USER_PROLOG", T::String, nullptr},
    {"JOB_USER_EPILOG", T::String, nullptr},
    // Command-line strings handed to daemons with -C
    {"MASTER_ARGS", T::String, nullptr},
    {"SCHEDD_ARGS", T::String, nullptr},
    {"STARTD_ARGS", T::String, nullptr},
    {"STARTER_ARGS", T::String, nullptr},
    {"NEGOTIATOR_ARGS", T::String, nullptr},
    {"RESOURCE_MGR_ARGS", T::String, nullptr},
    {"REGION_MGR_ARGS", T::String, nullptr},
    {"KBDD_ARGS", T::String, nullptr},
    // Logs
    {"MASTER_LOG", T::String, nullptr},
    {"SCHEDD_LOG", T::String, nullptr},
    {"STARTD_LOG", T::String, nullptr},
    {"STARTER_LOG", T::String, nullptr},
    {"NEGOTIATOR_LOG", T::String, nullptr},
    {"RESOURCE_MGR_LOG", T::String, nullptr},
    {"REGION_MGR_LOG", T::String, nullptr},
    {"KBDD_LOG", T::String, nullptr},
    {"MAX_MASTER_LOG", T::Int, "2000000"},
    {"MAX_SCHEDD_LOG", T::Int, "2000000"},
    {"MAX_STARTD_LOG", T::Int, "2000000"},
    {"MAX_STARTER_LOG", T::Int, "2000000"},
    {"MAX_NEGOTIATOR_LOG", T::Int, "2000000"},
    {"MAX_RESOURCE_MGR_LOG", T::Int, "2000000"},
    {"MAX_REGION_MGR_LOG", T::Int, "2000000"},
    {"MAX_KBDD_LOG", T::Int, "2000000"},
    {"MASTER_LOG_BUFFER", T::Int, "0"},
    {"SCHEDD_LOG_BUFFER", T::Int, "0"},
    {"STARTD_LOG_BUFFER", T::Int, "0"},
    {"STARTER_LOG_BUFFER", T::Int, "0"},
    {"NEGOTIATOR_LOG_BUFFER", T::Int, "0"},
    {"RESOURCE_MGR_LOG_BUFFER", T::Int, "0"},
    {"REGION_MGR_LOG_BUFFER", T::Int, "0"},
    {"KBDD_LOG_BUFFER", T::Int, "0"},
    {"TRUNC_MASTER_LOG_ON_OPEN", T::Bool, "false"},
    {"TRUNC_SCHEDD_LOG_ON_OPEN", T::Bool, "false"},
    {"TRUNC_STARTD_LOG_ON_OPEN", T::Bool, "false"},
    {"TRUNC_STARTER_LOG_ON_OPEN", T::Bool, "false"},
    {"TRUNC_NEGOTIATOR_LOG_ON_OPEN", T::Bool, "false"},
    {"TRUNC_RESOURCE_MGR_LOG_ON_OPEN", T::Bool, "false"},
    {"TRUNC_REGION_MGR_LOG_ON_OPEN", T::Bool, "false"},
    {"TRUNC_KBDD_LOG_ON_OPEN", T::Bool, "false"},
    {"MASTER_DEBUG", T::String, nullptr},
    {"SCHEDD_DEBUG", T::String, nullptr},
    {"STARTD_DEBUG", T::String, nullptr},
    {"STARTER_DEBUG", T::String, nullptr},
    {"NEGOTIATOR_DEBUG", T::String, nullptr},
    {"RESD_DEBUG", T::String, nullptr},
    {"REGM_DEBUG", T::String, nullptr},
    {"KBDD_DEBUG", T::String, nullptr},
    {"BVNETPROCESS_DEBUG", T::String, nullptr},
    // Ports
    {"MASTER_STREAM_PORT", T::Int, "9616"},
    {"MASTER_DGRAM_PORT", T::Int, "9617"},
    {"MASTER_CONFIG_PORT", T::Int, "9601"},
    {"SCHEDD_STREAM_PORT", T::Int, "9605"},
    {"SCHEDD_STATUS_PORT", T::Int, "9606"},
    {"SCHEDD_SSL_PORT", T::Int, "9607"},
    {"NEGOTIATOR_SSL_PORT", T::Int, "9608"},
    {"STARTD_STREAM_PORT", T::Int, "9611"},
    {"STARTD_DGRAM_PORT", T::Int, "9615"},
    {"NEGOTIATOR_STREAM_PORT", T::Int, "9614"},
    {"RESOURCE_MGR_STREAM_PORT", T::Int, "9618"},
    {"REGION_MGR_STREAM_PORT", T::Int, "9680"},
    {"ADAPTER_HEARTBEAT_PORT", T::Int, "9681"},
    // Intervals and policies
    {"SCHEDD_INTERVAL", T::Int, "120"},
    {"CKPT_CLEANUP_INTERVAL", T::Int, "0"},
    // The site's checkpoint cleanup program (an absolute path; none: no cleanup).
    {"CKPT_CLEANUP_PROGRAM", T::String, nullptr},
    // The vipservers of the checkpoint/restart product: "network=address:port" entries.
    {"VIPSERVER_LIST", T::List, nullptr},
    // The interface command that mounts and unmounts the scheduler daemon's virtual address.
    {"VIP_INTERFACE_COMMAND", T::String, "/etc/ifconfig"},
    // Seconds the scheduler daemon waits for a history client's acknowledgement.
    {"HISTORY_ACK_TIMEOUT", T::Int, "60"},
    {"POLLING_FREQUENCY", T::Int, "5"},
    {"POLLS_PER_UPDATE", T::Int, "24"},
    {"JOB_LIMIT_POLICY", T::Int, "0"},
    {"JOB_ACCT_Q_POLICY", T::Int, "300"},
    {"MACHINE_UPDATE_INTERVAL", T::Int, "300"},
    {"RESTARTS_PER_HOUR", T::Int, "12"},
    {"PUBLISHOBITUARIES", T::Bool, "true"},
    {"OBITUARY_LOG_LENGTH", T::Int, "25"},
    {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", T::Int, "300"},
    {"CENTRAL_MANAGER_TIMEOUT", T::Int, "6"},
    {"RESOURCE_MANAGER_HEARTBEAT_INTERVAL", T::Int, "300"},
    {"RESOURCE_MANAGER_TIMEOUT", T::Int, "6"},
    {"FAILOVER_HEARTBEAT_INTERVAL", T::Int, "300"},
    {"FAILOVER_HEARTBEAT_RETRIES", T::Int, "6"},
    {"ADAPTER_HEARTBEAT_INTERVAL", T::Int, "10"},
    {"ADAPTER_HEARTBEAT_RETRIES", T::Int, "3"},
    {"MIN_CKPT_INTERVAL", T::Int, "900"},
    {"MAX_CKPT_INTERVAL", T::Int, "7200"},
    {"ACTION_ON_SWITCH_TABLE_ERROR", T::String, nullptr},
    {"MAX_STEP_REJECTS", T::Int, "-1"},
    {"REJECT_LIMIT_ACTION", T::String, "HOLD"},
    {"REJECT_LIMIT_HOLD", T::String, "USER"},
    {"AFFINITY", T::String, nullptr},
    {"FS_INTERVAL", T::Int, "0"},
    {"FS_NOTIFY", T::List, "750M 1G"},
    {"FS_SUSPEND", T::List, "500M 750M"},
    {"FS_TERMINATE", T::List, "100M 200M"},
    {"INODE_NOTIFY", T::List, "1000 1500"},
    {"INODE_SUSPEND", T::List, "500 750"},
    {"INODE_TERMINATE", T::List, "100 200"},
    // Execution daemon
    {"START", T::String, "T"},
    {"ACCT", T::Bool, "false"},
    {"CUSTOM_METRIC_COMMAND", T::String, nullptr},
    {"CUSTOM_METRIC_TIMEOUT", T::Int, "30"},
    {"CUSTOM_METRIC_AS_ROOT", T::Bool, "false"},
    {"KEYBOARD_IDLE_DEVICES", T::List, nullptr},
    {"PROCESS_TRACKING", T::Bool, "false"},
    {"PROCESS_TRACKING_EXTENSION", T::String, nullptr},
    {"PROCESS_TRACKING_LOADER", T::String, "/sbin/insmod"},
    {"PREEMPTION_SUPPORT", T::Int, "0"},
    {"MAIL_LOG_LINES", T::Int, "20"},
    // Machine stanza
    {"ADDRESS", T::List, nullptr},
    {"REGION", T::String, nullptr},
    {"MACHINE_GROUP", T::String, nullptr},
    {"MAX_STARTERS", T::Int, "1"},
    {"PRESTARTED_STARTERS", T::Int, "1"},
    // Consumable resources: what a machine offers, and which of them the cluster enforces
    {"MACHINE_RESOURCES", T::List, nullptr},
    {"ENFORCE_RESOURCES", T::List, nullptr},
    {"MACHINE_ENFORCES_RESOURCES", T::Bool, "true"},
    {"RSET_SUPPORT", T::String, "RSET_NONE"},
    // Class stanza
    {"NICE", T::Int, "0"},
    {"WALL_CLOCK_LIMIT", T::Limit, "unlimited"},
    {"CKPT_TIME_LIMIT", T::Limit, "unlimited"},
    {"DEFAULT_RESOURCES", T::List, nullptr},
    {"DEFAULT_NODE_RESOURCES", T::List, nullptr},
    {"ALLOW_SCALE_ACROSS_JOBS", T::Bool, "false"},
    // Multicluster: this cluster, the cluster stanzas, TLS between clusters
    {"MULTICLUSTER", T::Bool, "false"},
    {"CLUSTER_NAME", T::String, nullptr},
    {"INBOUND_HOSTS", T::List, nullptr},
    {"OUTBOUND_HOSTS", T::List, nullptr},
    {"ADDRESSES", T::List, nullptr},
    {"SCALE_ACROSS", T::Bool, "false"},
    {"HIDDEN", T::Bool, "false"},
    {"SCALE_ACROSS_MAIN", T::String, nullptr},
    {"SCALE_ACROSS_TIMEOUT", T::Int, "300"},
    {"CLUSTER_METRIC", T::String, nullptr},
    {"CLUSTER_USER_MAPPER", T::String, nullptr},
    // How long bvsubmit waits for the final report of a job for another cluster (seconds).
    {"REMOTE_SUBMIT_WAIT", T::Int, "300"},
    {"CLUSTER_EXIT_TIMEOUT", T::Int, "60"},
    {"CLUSTER_KEY_FILE", T::String, nullptr},
    {"CLUSTER_CERT_FILE", T::String, nullptr},
    {"CLUSTER_AUTHORIZED_KEYS", T::String, nullptr},
    // Region stanza
    {"REGION_MGR_LIST", T::List, nullptr},
    // Machine group stanza
    {"MACHINE_LIST", T::List, nullptr},
    // The AFS token cipher (bv_crypt); unset means its built-in values
    {"AFS_TOKEN_K1", T::String, nullptr},
    {"AFS_TOKEN_K3", T::String, nullptr},
    {"AFS_TOKEN_CHAIN", T::String, nullptr},
    {"AFS_TOKEN_MASK", T::String, nullptr},
    // Adapters: the machine stanza's list of adapter stanzas, and an adapter stanza's lines
    {"ADAPTER_STANZAS", T::List, nullptr},
    {"ADAPTER_NAME", T::String, nullptr},
    {"INTERFACE_NAME", T::String, nullptr},
    {"INTERFACE_ADDRESS", T::String, nullptr},
    {"INTERFACE_NETMASK", T::String, nullptr},
    {"NETWORK_TYPE", T::String, nullptr},
    {"ADAPTER_TYPE", T::String, "ethernet"},
    {"MEMBERS", T::List, nullptr},
    // A switch adapter's (or an aggregate's) network, id and number of windows
    {"NETWORK_ID", T::String, nullptr},
    {"ADAPTER_ID", T::Int, nullptr},
    {"ADAPTER_WINDOWS", T::Int, nullptr},
    // The execution daemon on a switch-table error: drain, and resume once the adapters are back
    {"DRAIN_ON_SWITCH_TABLE_ERROR", T::Bool, "false"},
    {"RESUME_ON_SWITCH_TABLE_ERROR_CLEAR", T::Bool, "false"},
};

// Builds the map on the first call and returns the same one afterwards. The language runs the
// initialiser of a local static once, even if several threads make the first call together, so no
// lock is needed here. The map's values point into kTable, which lasts for the whole program, so
// an entry handed out by findKeyword stays valid.
const std::unordered_map<std::string, const KeywordInfo*>& index() {
    static const std::unordered_map<std::string, const KeywordInfo*> m = [] {
        std::unordered_map<std::string, const KeywordInfo*> r;
        // The key is the name exactly as the table spells it. emplace leaves an existing key
        // alone, so if a name were entered twice the first row would count and the later one would
        // be dropped without a message.
        for (const KeywordInfo& k : kTable) r.emplace(k.name, &k);
        return r;
    }();
    return m;
}

// Works on its own copy of the text, so the caller still has the value as the user wrote it, for
// instance to quote it in an error message.
std::string lower(std::string s) {
    // tolower accepts only EOF and the values of unsigned char. A plain char may be negative for
    // bytes above 127, so it has to be cast before the call.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

// The name is not folded to upper case here: MAX_STARTERS finds its Int row with default "1",
// while max_starters finds nothing. Callers must test for null before they use the entry.
const KeywordInfo* findKeyword(const std::string& kw) {
    auto it = index().find(kw);
    return it == index().end() ? nullptr : it->second;
}

// Reads a decimal whole number that must fill the string up to its end. strtoll skips leading
// blanks and takes a sign, so " 12" and "-1" pass, while "12 ", "12x" and "0x10" fail at the first
// character that is not a digit. The value of out is left alone on failure.
bool parseInt(const std::string& s, long long& out) {
    if (s.empty()) return false;
    // strtoll sets errno on overflow but does not reset it on success, so a value left by an
    // earlier call would make a good number look wrong.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    // errno catches a number outside the range of long long, end == s.c_str() catches text without
    // digits, and the last test catches anything after the number.
    if (errno != 0 || end == s.c_str() || *end != '\0') return false;
    out = v;
    return true;
}

// Accepts four spellings for each value, in any mix of case. Blanks are not trimmed and other
// numbers are not taken as true, so "Yes" gives true but "yes " and "2" are refused.
bool parseBool(const std::string& s, bool& out) {
    std::string l = lower(s);
    if (l == "true" || l == "yes" || l == "on" || l == "1") {
        out = true;
        return true;
    }
    if (l == "false" || l == "no" || l == "off" || l == "0") {
        out = false;
        return true;
    }
    // An unknown word leaves out as it was, so a caller must look at the return value before it
    // uses the result.
    return false;
}

// Reads the parts from left to right in base 60. "1:30:00" runs through 1, then 1*60+30 = 90, then
// 90*60+0 = 5400 seconds; "90" has one part and stays 90. The parts are not held below 60, so
// "0:90" is also 90 seconds. out is written only when the whole text is good.
bool parseTimeLimit(const std::string& in, long long& out) {
    std::string s = lower(in);
    // Tested on the whole value before it is split, because the loop below refuses negative
    // numbers. "-1" therefore means no limit, while "-2" or "1:-1" is an error.
    if (s == "unlimited" || s == "-1") {
        out = -1;
        return true;
    }
    long long total = 0;
    int parts = 0;
    size_t pos = 0;
    while (true) {
        size_t colon = s.find(':', pos);
        // substr takes a length, not an end position, and the last part has no colon after it, so
        // it runs to the end of the string.
        std::string part = s.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        long long v;
        // parseInt refuses empty text, so a missing part, as in ":30", "5:" or "1::2", makes the
        // whole limit wrong instead of counting as zero.
        if (!parseInt(part, v) || v < 0) return false;
        // At most hours, minutes and seconds: "1:2:3:4" fails when its fourth part is counted.
        if (++parts > 3) return false;
        if (total > LLONG_MAX / 60) return false;
        total = total * 60 + v;
        if (colon == std::string::npos) break;
        pos = colon + 1;
    }
    out = total;
    return true;
}

// Splits at the first comma only. In "1:00:00, 50:00" the hard limit becomes 3600 and the soft one
// 3000. With "1,2,3" the soft text is "2,3", which is no time limit, so the pair fails. The two
// limits are not compared with each other.
bool parseLimitPair(const std::string& s, long long& hard, long long& soft) {
    size_t comma = s.find(',');
    // parseInt does not accept blanks after a number and "unlimited" must match exactly, so the
    // blanks around the comma and at both ends have to go first.
    auto trim = [](std::string v) {
        while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
        size_t b = 0;
        while (b < v.size() && std::isspace(static_cast<unsigned char>(v[b]))) ++b;
        return v.substr(b);
    };
    // Without a comma, substr(0, npos) is the whole string, so this line serves both forms. hard
    // is already stored when the soft part turns out to be wrong, so neither result may be used
    // after false.
    if (!parseTimeLimit(trim(s.substr(0, comma)), hard)) return false;
    if (comma == std::string::npos) {
        soft = hard;
        return true;
    }
    // A comma promises a soft limit: "100," leaves empty text here and is refused, unlike "100",
    // which takes the branch above.
    return parseTimeLimit(trim(s.substr(comma + 1)), soft);
}

// Tests only the form of a value. The parsed result is thrown away, and why is written only when
// the answer is false, so a caller can keep an earlier text in it across good values.
bool checkKeywordValue(const KeywordInfo& info, const std::string& value, std::string& why) {
    // Values that refer to other keywords are checked after expansion, by the reader.
    if (value.find("$(") != std::string::npos) return true;
    // The locals in the cases exist only because the parsers need somewhere to store a result;
    // each case has braces of its own so that it can declare them.
    switch (info.type) {
        // No range is checked, and negative numbers pass, as they must for MAX_STEP_REJECTS with
        // its default of "-1". Empty text fails here, though it passes for a String or a List.
        case KwType::Int: {
            long long v;
            if (!parseInt(value, v)) {
                why = std::string("value \"") + value + "\" of " + info.name + " is not a whole number";
                return false;
            }
            return true;
        }
        case KwType::Bool: {
            bool b;
            if (!parseBool(value, b)) {
                why = std::string("value \"") + value + "\" of " + info.name +
                      " is not true or false";
                return false;
            }
            return true;
        }
        // One value is enough for a limit, so the default "unlimited" passes and sets both halves
        // to -1.
        case KwType::Limit: {
            long long h, s;
            if (!parseLimitPair(value, h, s)) {
                why = std::string("value \"") + value + "\" of " + info.name +
                      " is not a limit (\"hard[,soft]\", each \"unlimited\", seconds or hh:mm:ss)";
                return false;
            }
            return true;
        }
        // String and List values are free text at this level. A new KwType without a case of its
        // own would also end up here and be accepted unchecked.
        default:
            return true;
    }
}

}  // namespace brev
