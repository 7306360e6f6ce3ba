#pragma once
// The database library: a thin layer over the ODBC driver manager (unixODBC's "libodbc.so"),
// loaded at run time with DBLibrary::init. Statements take their values as bound
// parameters; no value is ever spliced into SQL text.
//
//   DBLibrary::init("libodbc.so");
//   DBConnectionPool::init("brevdb", nullptr, nullptr, nullptr, 10, 15);
//   DBConnectionHolder c;                    // a connection of the pool, given back on exit
//   c->execute("INSERT INTO t VALUES (?, ?)", {"a", "b"});
//   DBResult r; c->query("SELECT x FROM t WHERE y = ?", {"b"}, r);
#include <sql.h>
#include <sqlext.h>

#include <cstdarg>
#include <set>
#include <string>

// What the layer calls of the driver manager, resolved by init.
struct DBFunctions {
    SQLRETURN (*AllocHandle)(SQLSMALLINT, SQLHANDLE, SQLHANDLE*);
    SQLRETURN (*FreeHandle)(SQLSMALLINT, SQLHANDLE);
    SQLRETURN (*SetEnvAttr)(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER);
    SQLRETURN (*SetConnectAttr)(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER);
    SQLRETURN (*DriverConnect)(SQLHDBC, SQLHWND, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT,
                               SQLSMALLINT*, SQLUSMALLINT);
    SQLRETURN (*Disconnect)(SQLHDBC);
    SQLRETURN (*Prepare)(SQLHSTMT, SQLCHAR*, SQLINTEGER);
    SQLRETURN (*BindParameter)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLSMALLINT,
                               SQLULEN, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*);
    SQLRETURN (*Execute)(SQLHSTMT);
    SQLRETURN (*NumResultCols)(SQLHSTMT, SQLSMALLINT*);
    SQLRETURN (*RowCount)(SQLHSTMT, SQLLEN*);
    SQLRETURN (*Fetch)(SQLHSTMT);
    SQLRETURN (*GetData)(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*);
    SQLRETURN (*DescribeCol)(SQLHSTMT, SQLUSMALLINT, SQLCHAR*, SQLSMALLINT, SQLSMALLINT*,
                             SQLSMALLINT*, SQLULEN*, SQLSMALLINT*, SQLSMALLINT*);
    SQLRETURN (*EndTran)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT);
    SQLRETURN (*GetDiagRec)(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLCHAR*, SQLINTEGER*, SQLCHAR*,
                            SQLSMALLINT, SQLSMALLINT*);
};

class DBLibrary {
public:
    // Loads the driver manager and resolves its calls; 0 when ready (also when it was loaded
    // before), -1 with the reason in lastError() (and in the trace).
    static int init(const char* driverManager = "libodbc.so");
    static bool loaded();
    static const DBFunctions& fn();
    // The ODBC environment handle (ODBC 3), made by init.
    static SQLHENV environment();
    static std::string lastError();
    // The text of the driver's diagnostics for a handle.
    static std::string diagnostics(SQLSMALLINT type, SQLHANDLE h);
    // The shared objects loaded in the process now.
    static std::set<std::string> loadedObjects();
    // Keeps every object loaded since `before` (a driver a connect loaded, with what it needs)
    // loaded for the rest of the process: the driver manager would unload a driver at its last
    // disconnect and load it again at the next connect, and what the driver keeps in its own
    // globals would be left behind unreachable.
    static void keepLoadedSince(const std::set<std::string>& before);
};

// Traces of the database layer: off until dbtrace_config(1); they go to the function given to
// dbtrace_register (a program passes vvdprintf to send them into its log), else to stderr.
typedef void (*DBTraceFn)(const char* format, va_list ap);
void dbtrace_config(int on);
void dbtrace_register(DBTraceFn fn);
// Writes one trace line when traces are on. Passwords of connection strings (PWD=, PASSWORD=)
// are masked before the line reaches the trace function.
void dbtrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The text with the value of every PWD= or PASSWORD= item (case ignored) replaced by "*****".
std::string dbMaskSecrets(const std::string& text);
// A DBTraceFn that writes into the program's log (dprintfx, always shown).
void vvdprintf(const char* format, va_list ap);
