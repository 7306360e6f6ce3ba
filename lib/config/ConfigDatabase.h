#pragma once
// The configuration database: the configuration's raw form (global lines, stanzas, keyword
// values with the file and line they came from) in tables of our own, the cluster record with
// the change times, and the hosts registered as reading their configuration from it. The
// schema is described in docs/configuration.md. Every value reaches SQL as a bound
// parameter. The caller owns the connection and the transaction around a change.
#include <string>
#include <vector>

#include "config/BvConfigStats.h"
#include "config/ConfigFile.h"

class DBConnection;

namespace brev {

class ConfigDatabase {
public:
    explicit ConfigDatabase(DBConnection& c) : c_(c) {}

    // Creates the tables that are missing; 0 or -1.
    int createSchema();
    // Replaces the configuration rows (not the registered hosts) with `raw` and starts new
    // change times. 0 or -1.
    int store(const RawConfig& raw, const std::string& loadedBy);
    // Reads the configuration rows into `out` in the order they were stored. 0 or -1.
    int load(RawConfig& out);
    // The cluster record's change times. 0, or -1 when there is no record.
    int times(long long& created, long long& changed, long long& generation);
    // Marks a change: a new change time and generation. 0 or -1.
    int touch();

    // Sets `keyword` (upper case) to `value` in the machine stanza `host` ("default" is the
    // default machine, made when missing). 0; -1 on a database failure; -2 when the host is
    // not a machine of the configuration.
    int setValue(const std::string& host, const std::string& keyword, const std::string& value,
                 const std::string& source);

    // Registered hosts: one row per host, in the order of first registration.
    int registerHost(const std::string& host, const std::string& server);
    int deregisterHost(const std::string& host);
    int registeredHosts(std::vector<std::string>& out);

    const std::string& error() const { return error_; }

private:
    int exec(const std::string& sql, const std::vector<std::string>& params = {}, long* rows = nullptr);
    DBConnection& c_;
    std::string error_;
};

// The "host:keyword=value" text of the display (-d) of `keyword` (as typed) on `host` from a
// configuration's raw form: the host's own value; "#<group>#value" when it comes from the
// host's machine group, "#default#value" from the default machine or the cluster-wide lines;
// "NULL" when nothing sets it. For the host "default": its value or "NULL". False with `error`
// set when the host is not a machine of the configuration or the keyword is not one.
bool displayValue(const RawConfig& raw, const std::string& host, const std::string& keyword, std::string& text,
                  std::string& error);

}  // namespace brev
