/*
 * Loads the ODBC driver manager with dlopen, fills one process-wide table with its functions and
 * creates the ODBC 3 environment. DBLibrary::init does this under gLock and sets gLoaded as its
 * last step; fn() and environment() read the results without the lock, so they are of use only
 * after init has returned 0. Trace lines take a path of their own: dbtrace formats the text, masks
 * passwords, then hands it to the registered function or to stderr. The remaining helpers pin
 * shared objects in memory and collect driver diagnostics.
 */
#include "dbapi/DBLibrary.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <mutex>
#include <set>

#include "core/Log.h"

namespace {
std::mutex gLock;
void* gHandle = nullptr;
DBFunctions gFn{};
SQLHENV gEnv = SQL_NULL_HENV;
std::string gError;
// Atomic because loaded() and diagnostics() read it without gLock.
std::atomic<bool> gLoaded{false};

std::atomic<int> gTraceOn{0};
std::atomic<DBTraceFn> gTraceFn{nullptr};

// Call with gLock held: it reads gHandle and writes gError. The && chain in init stops at the
// first name that fails, so gError names that one.
template <class F>
bool resolve(F& slot, const char* name) {
    slot = reinterpret_cast<F>(dlsym(gHandle, name));
    if (!slot) gError = std::string("the driver manager has no ") + name;
    return slot != nullptr;
}
}  // namespace

void dbtrace_config(int on) { gTraceOn = on; }
void dbtrace_register(DBTraceFn fn) { gTraceFn = fn; }

namespace {
// Hands an already formatted line to the trace function through a va_list of its own.
void passOn(DBTraceFn fn, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    fn(format, ap);
    va_end(ap);
}
}  // namespace

std::string dbMaskSecrets(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t keyLen = 0;
        // A key counts only at the start of an item, so "XPWD=a" is copied unchanged while "x
        // PWD=a" is masked.
        bool atItem = i == 0 || text[i - 1] == ';' || text[i - 1] == ' ' || text[i - 1] == '\t';
        if (atItem) {
            for (const char* k : {"PASSWORD=", "PWD="}) {
                size_t n = std::strlen(k);
                if (text.size() - i >= n && strncasecmp(text.c_str() + i, k, n) == 0) {
                    keyLen = n;
                    break;
                }
            }
        }
        if (!keyLen) {
            out += text[i++];
            continue;
        }
        out.append(text, i, keyLen);
        i += keyLen;
        // With "PWD={a;b}}c};UID=u" the ';' inside the braces is skipped, "}}" is passed as a pair
        // and the next '}' ends the value, giving "PWD=*****;UID=u". A brace that is never closed
        // masks the rest of the text.
        if (i < text.size() && text[i] == '{') {
            // A braced value ends at a '}' that is not doubled.
            for (++i; i < text.size(); ++i) {
                if (text[i] == '}') {
                    if (i + 1 < text.size() && text[i + 1] == '}') {
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
            }
        } else {
            while (i < text.size() && text[i] != ';') ++i;
        }
        // The same five stars for every value, even an empty one, so the length does not show.
        out += "*****";
    }
    return out;
}

void dbtrace(const char* format, ...) {
    if (!gTraceOn) return;
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    // Longer lines are cut at 4095 characters. Masking comes after the cut, and a value that lost
    // its end is still masked up to the end of the text.
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    std::string line = dbMaskSecrets(buf);
    // Loaded once, so the test and the call see the same pointer even if another thread registers
    // a different function meanwhile.
    DBTraceFn fn = gTraceFn.load();
    if (fn)
        passOn(fn, "%s", line.c_str());
    else
        std::fputs(line.c_str(), stderr);
}

void vvdprintf(const char* format, va_list ap) {
    char buf[2048];
    std::vsnprintf(buf, sizeof buf, format, ap);
    dprintfx(D_ALWAYS, "%s", buf);
}

int DBLibrary::init(const char* driverManager) {
    std::lock_guard<std::mutex> g(gLock);
    // Once loaded, later calls succeed without looking at the name they pass. A thread that raced
    // the first call waits on gLock and then returns here.
    if (gLoaded) return 0;
    const char* lib = driverManager && *driverManager ? driverManager : "libodbc.so";
    gHandle = dlopen(lib, RTLD_NOW | RTLD_GLOBAL);
    if (!gHandle) {
        // Without the development link the versioned name is there.
        if (std::string(lib) == "libodbc.so") gHandle = dlopen("libodbc.so.2", RTLD_NOW | RTLD_GLOBAL);
        if (!gHandle) {
            const char* e = dlerror();
            gError = std::string("cannot load the ODBC driver manager ") + lib + ": " + (e ? e : "");
            // The trace function runs with gLock held here, so it must not call init() or
            // lastError(), which take the same lock.
            dbtrace("DBLibrary::init: %s\n", gError.c_str());
            return -1;
        }
    }
    bool ok = resolve(gFn.AllocHandle, "SQLAllocHandle") && resolve(gFn.FreeHandle, "SQLFreeHandle") &&
              resolve(gFn.SetEnvAttr, "SQLSetEnvAttr") && resolve(gFn.SetConnectAttr, "SQLSetConnectAttr") &&
              resolve(gFn.DriverConnect, "SQLDriverConnect") && resolve(gFn.Disconnect, "SQLDisconnect") &&
              resolve(gFn.Prepare, "SQLPrepare") && resolve(gFn.BindParameter, "SQLBindParameter") &&
              resolve(gFn.Execute, "SQLExecute") && resolve(gFn.NumResultCols, "SQLNumResultCols") &&
              resolve(gFn.RowCount, "SQLRowCount") && resolve(gFn.Fetch, "SQLFetch") &&
              resolve(gFn.GetData, "SQLGetData") && resolve(gFn.DescribeCol, "SQLDescribeCol") &&
              resolve(gFn.EndTran, "SQLEndTran") && resolve(gFn.GetDiagRec, "SQLGetDiagRec");
    if (ok) {
        SQLRETURN rc = gFn.AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &gEnv);
        ok = SQL_SUCCEEDED(rc);
        // ODBC wants the version set before a connection handle is allocated on the environment.
        // The number itself travels in the pointer argument.
        if (ok) ok = SQL_SUCCEEDED(gFn.SetEnvAttr(gEnv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0));
        if (!ok) gError = "the ODBC environment cannot be set up";
    }
    if (!ok) {
        dbtrace("DBLibrary::init: %s\n", gError.c_str());
        // A null gHandle lets a later init start over. Some slots of gFn may stay filled, so
        // loaded() is the test for readiness, not the table.
        dlclose(gHandle);
        gHandle = nullptr;
        return -1;
    }
    dbtrace("DBLibrary::init: loaded %s\n", lib);
    // Set last: a thread that sees true also sees the finished gFn and gEnv.
    gLoaded = true;
    return 0;
}

bool DBLibrary::loaded() { return gLoaded; }
const DBFunctions& DBLibrary::fn() { return gFn; }
SQLHENV DBLibrary::environment() { return gEnv; }

std::string DBLibrary::lastError() {
    std::lock_guard<std::mutex> g(gLock);
    return gError;
}

namespace {
std::mutex gPinLock;
std::set<std::string> gPinned;

int addObject(struct dl_phdr_info* info, size_t, void* arg) {
    // The main program is reported with an empty name and is left out. Returning 0 continues the
    // walk over the objects.
    if (info->dlpi_name && *info->dlpi_name) static_cast<std::set<std::string>*>(arg)->insert(info->dlpi_name);
    return 0;
}
}  // namespace

std::set<std::string> DBLibrary::loadedObjects() {
    std::set<std::string> out;
    dl_iterate_phdr(addObject, &out);
    return out;
}

void DBLibrary::keepLoadedSince(const std::set<std::string>& before) {
    std::set<std::string> now = loadedObjects();
    std::lock_guard<std::mutex> g(gPinLock);
    for (const std::string& o : now) {
        // Inserting into gPinned doubles as the test for a name handled by an earlier call, so
        // repeated connects do not pile up references.
        if (before.count(o) || !gPinned.insert(o).second) continue;
        // A reference that is never given back; RTLD_NODELETE keeps the object past it too.
        if (!dlopen(o.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE))
            dbtrace("DBLibrary: %s stays under the driver manager's control\n", o.c_str());
    }
}

std::string DBLibrary::diagnostics(SQLSMALLINT type, SQLHANDLE h) {
    std::string out;
    // Before a successful init the GetDiagRec slot may be null, so the call must not be reached.
    if (!gLoaded || !h) return out;
    // Diagnostic records are numbered from 1. At most nine are read, and the loop ends early when
    // the driver has no more; they join as "state: text; state: text".
    for (SQLSMALLINT i = 1; i < 10; ++i) {
        SQLCHAR state[8] = {0};
        SQLCHAR text[1024] = {0};
        SQLINTEGER native = 0;
        SQLSMALLINT len = 0;
        SQLRETURN rc = gFn.GetDiagRec(type, h, i, state, &native, text, sizeof text, &len);
        if (!SQL_SUCCEEDED(rc)) break;
        if (!out.empty()) out += "; ";
        out += std::string(reinterpret_cast<char*>(state)) + ": " + reinterpret_cast<char*>(text);
    }
    return out;
}
