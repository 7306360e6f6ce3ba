#pragma once
// The configuration database's programming interface, used by bvrconfig: loading files into
// the database, changing and showing keyword values per machine; and the small routines
// around the master configuration file and the data-source location file.
#include "core/BvError.h"

// Results of bvr_config.
enum {
    BVR_CONFIG_OK = 0,
    BVR_CONFIG_NO_CONNECTION = -2,   // the database cannot be reached
    BVR_CONFIG_BAD_DATA = -3,        // the configuration (files or change) has faults
    BVR_CONFIG_DB_FAILED = -4,       // a statement failed; nothing was changed
    BVR_CONFIG_BAD_ARGS = -5,        // unknown mode, version or empty list
    BVR_CONFIG_NO_ODBC = -10,        // the ODBC driver manager cannot be loaded
    BVR_CONFIG_NO_BREVDB = -11,      // the master configuration file names no database
    BVR_CONFIG_NOT_ADMIN = -12,      // a change by a user who is neither root nor an administrator
};

// mode 0: `list` is the configuration files, read in order by the file parser and checked;
//         they replace the database's configuration in one transaction.
// mode 1: `list` is "keyword=value" items, set on each machine of `hosts` ("default" is the
//         default machine); the caller must be root or in BREV_ADMIN. All or nothing.
// mode 2: `list` is keywords; `*results` receives a null-terminated list of
//         "host:keyword=value" texts (see displayValue in config/ConfigDatabase.h) for every
//         host and keyword, to be freed with bvr_config_free.
// `*error` receives a BvError (to be deleted) on a failure. The database is the one BrevDB of
// the master configuration file names.
int bvr_config(int version, int mode, char** list, char*** results, char** hosts, BvError** error);
void bvr_config_free(char** results);

// The master configuration file's path (a new copy, free it), or null when there is none.
char* get_brev_cfg();
// The value of a key of the master configuration file (case ignored; a new copy), or null.
char* get_config_value(const char* path, const char* keyword, int);
// The data-source location file: "/etc/Brev.dsn" under the root prefix, or the file the
// environment variable BREV_DSN_FILE names. Its lines are "DSN = <data source name>"; '#'
// starts a comment line.
const char* dsn_location_file();
// The data source name the location file gives (a new copy), or null.
char* get_dsn(const char* locationFile);
// A comment line: its first character other than a blank is '#'.
int ckcommentln(const char* line);
// A line of blanks only.
int blankline(const char* line);
// The installation's sample configuration file, or null when it is not there.
const char* sample_config_file();
