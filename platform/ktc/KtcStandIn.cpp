#include "KtcStandIn.h"

#include <errno.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace {

using Key = std::tuple<std::string, std::string, std::string>;

struct Store {
    std::mutex mu;
    std::map<Key, struct ktc_token> tokens;
    int failRc = 0;
    int failErr = 0;
    int sets = 0;
};

Store& store() {
    static Store s;
    return s;
}

Key keyOf(const struct ktc_principal& p) {
    auto field = [](const char* f, size_t n) { return std::string(f, strnlen(f, n)); };
    return {field(p.name, sizeof p.name), field(p.instance, sizeof p.instance), field(p.cell, sizeof p.cell)};
}

// A planned failure, taken once.
bool planned(Store& s, int& rc) {
    if (!s.failRc) return false;
    rc = s.failRc;
    errno = s.failErr;
    s.failRc = 0;
    s.failErr = 0;
    return true;
}

}  // namespace

namespace brev::ktc {

void reset() {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mu);
    s.tokens.clear();
    s.failRc = s.failErr = s.sets = 0;
}

void place(const struct ktc_principal& server, const struct ktc_token& token) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mu);
    s.tokens[keyOf(server)] = token;
}

bool held(const struct ktc_principal& server, struct ktc_token& token) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.tokens.find(keyOf(server));
    if (it == s.tokens.end()) return false;
    token = it->second;
    return true;
}

void failNext(int rc, int err) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mu);
    s.failRc = rc;
    s.failErr = err;
}

int setCalls() {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mu);
    return s.sets;
}

}  // namespace brev::ktc

extern "C" int ktc_GetToken(struct ktc_principal* server, struct ktc_token* token, int tokenLen,
                            struct ktc_principal* client) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mu);
    int rc = 0;
    if (planned(s, rc)) return rc;
    if (!server || !token) return KTC_INVAL;
    if (tokenLen < (int)sizeof(struct ktc_token)) return KTC_TOOBIG;
    auto it = s.tokens.find(keyOf(*server));
    if (it == s.tokens.end()) {
        errno = ENOENT;
        return KTC_NOENT;
    }
    *token = it->second;
    if (client) {
        memset(client, 0, sizeof *client);
        strncpy(client->name, "user", sizeof client->name - 1);
        memcpy(client->cell, server->cell, sizeof client->cell);
    }
    return 0;
}

extern "C" int ktc_SetToken(struct ktc_principal* server, struct ktc_token* token, struct ktc_principal* client,
                            afs_int32 flags) {
    (void)client, (void)flags;
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mu);
    s.sets++;
    int rc = 0;
    if (planned(s, rc)) return rc;
    if (!server || !token) return KTC_INVAL;
    s.tokens[keyOf(*server)] = *token;
    return 0;
}
