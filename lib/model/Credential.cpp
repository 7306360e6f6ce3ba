#include "model/Credential.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/UserCache.h"


Credential::Credential() { brev::registerModelTypes(); }

Credential::Credential(const string& userName) {
    brev::registerModelTypes();
    brev::UserEntry e;
    if (brev::userByName(userName.c_str(), e)) load(e);
    else user_ = userName;
}

Credential::~Credential() = default;

void Credential::load(const brev::UserEntry& e) {
    user_ = e.name.c_str();
    uid_ = static_cast<int>(e.uid);
    gid_ = static_cast<int>(e.gid);
    home_ = e.home.c_str();
    shell_ = e.shell.c_str();
    group_ = e.groupName.c_str();
    groups_ = e.groups;
}

// The lookups of arriving jobs and requests go through the user cache: a burst of one user's
// jobs reads the databases once.
Credential* Credential::fromName(const string& userName) {
    if (userName.empty()) return nullptr;
    brev::UserEntry e;
    if (!brev::userByName(userName.c_str(), e)) return nullptr;
    Credential* c = new Credential();
    c->load(e);
    return c;
}

Credential* Credential::fromUid(uid_t uid) {
    brev::UserEntry e;
    if (!brev::userByUid(uid, e)) return nullptr;
    Credential* c = new Credential();
    c->load(e);
    return c;
}

const brev::FieldTable<Credential>& Credential::fields() {
    static const brev::FieldTable<Credential> table{
        {BV_CRED_USER, &Credential::user_},
        {BV_CRED_UID, &Credential::uid_},
        {BV_CRED_GID, &Credential::gid_},
    };
    return table;
}

int Credential::matchesLocal(const Credential& local) const {
    if (user_.empty() || !local.known() || local.userName() != user_) return CRED_NO_USER;
    if (uid_ != local.uid()) return CRED_UID_MISMATCH;
    if (gid_ != local.gid()) return CRED_NO_GROUP;
    return CRED_OK;
}

int Credential::get_ref(const char*) { return ++refs_; }

int Credential::rel_ref(const char*) {
    int left = --refs_;
    if (left <= 0) delete this;
    return left;
}

int Credential::verifyUid() const {
    brev::UserEntry e;
    if (user_.empty() || !brev::userByName(user_.c_str(), e)) return CRED_NO_USER;
    if (static_cast<int>(e.uid) != uid_) return CRED_UID_MISMATCH;
    return CRED_OK;
}

int Credential::verifyGid() const {
    if (!brev::isId(gid_) || !brev::groupNameOf(static_cast<gid_t>(gid_), nullptr)) return CRED_NO_GROUP;
    return CRED_OK;
}

int Credential::setUserEuid() {
    if (!brev::isId(uid_)) return CRED_NO_USER;
    if (seteuid(static_cast<uid_t>(uid_)) != 0 || geteuid() != static_cast<uid_t>(uid_)) return CRED_SETUID;
    return CRED_OK;
}

int Credential::setUserRgidEgid() {
    if (!brev::isId(gid_)) return CRED_NO_GROUP;
    gid_t g = static_cast<gid_t>(gid_);
    if (setregid(g, g) != 0 || getgid() != g || getegid() != g) return CRED_SETGID;
    return CRED_OK;
}

int Credential::setUserRuidEuid() {
    if (!brev::isId(uid_)) return CRED_NO_USER;
    uid_t u = static_cast<uid_t>(uid_);
    if (setresuid(u, u, u) != 0) return CRED_SETUID;
    uid_t r, e, s;
    if (getresuid(&r, &e, &s) != 0 || r != u || e != u || s != u) return CRED_SETUID;
    return CRED_OK;
}

int Credential::setGroups() {
    if (!brev::isId(uid_)) return CRED_NO_USER;
    if (setgroups(groups_.size(), groups_.data()) != 0) return CRED_SETGROUPS;
    int n = getgroups(0, nullptr);
    if (n < 0 || static_cast<size_t>(n) != groups_.size()) return CRED_SETGROUPS;
    return CRED_OK;
}

int Credential::setProcessCredentials(int flags) {
    if (!brev::isId(uid_) || !brev::isId(gid_)) return CRED_NO_USER;
    uid_t u = static_cast<uid_t>(uid_);
    gid_t g = static_cast<gid_t>(gid_);
    // Groups first: they can only be set while the process still has root's rights.
    if (!(getuid() == u && geteuid() == u)) {
        if (int rc = setGroups()) return rc;
    }
    if (setresgid(g, g, g) != 0) return CRED_SETGID;
    gid_t rg, eg, sg;
    if (getresgid(&rg, &eg, &sg) != 0 || rg != g || eg != g || sg != g) return CRED_SETGID;
    if (int rc = setUserRuidEuid()) return rc;
    if (u != 0 && (setuid(0) == 0 || seteuid(0) == 0)) return CRED_NOT_DROPPED;
    if (flags & LOGIN_ENVIRONMENT) {
        if (setenv("HOME", home_.c_str(), 1) != 0 || setenv("USER", user_.c_str(), 1) != 0 ||
            setenv("LOGNAME", user_.c_str(), 1) != 0 ||
            setenv("SHELL", shell_.empty() ? "/bin/sh" : shell_.c_str(), 1) != 0)
            return CRED_ENVIRONMENT;
    }
    return CRED_OK;
}

int Credential::authorized(string& text) const {
    if (!brev::isId(uid_)) {
        text = string("the user is not known on this machine");
        return CRED_NO_USER;
    }
    return CRED_OK;
}

void Credential::mailMsg(const char*, string& out) const { out = string(); }

void Credential::getSupplimentalMsg(const char*, string& out) const { out = string(); }

void Credential::errorMsg(int code, const char* program, string& out) {
    const char* what = "unknown credential error";
    switch (code) {
        case CRED_OK: what = "no error"; break;
        case CRED_NO_USER: what = "the user is not in the password database of this machine"; break;
        case CRED_UID_MISMATCH: what = "the user's id differs on this machine"; break;
        case CRED_NO_GROUP: what = "the group id is not in the group database of this machine"; break;
        case CRED_SETGROUPS: what = "the supplementary groups could not be set"; break;
        case CRED_SETGID: what = "the group id could not be set"; break;
        case CRED_SETUID: what = "the user id could not be set"; break;
        case CRED_NOT_DROPPED: what = "root privileges were not given up"; break;
        case CRED_ENVIRONMENT: what = "the login environment could not be set"; break;
        case CRED_DCE_NOT_SET: what = "DCE credentials were not set"; break;
    }
    out += string::format("%s: %s (code %d).\n", program ? program : "", what, code);
}

// ------------------------------------------------------------------------- lookups

namespace {
int lookupInto(const char* name, uid_t uid, struct passwd* pw, char** buffer, int size) {
    if (!pw || !buffer) return -1;
    size_t n = size > 0 ? static_cast<size_t>(size) : 128;
    if (!*buffer) {
        *buffer = static_cast<char*>(std::malloc(n));
        if (!*buffer) return -1;
    }
    for (;;) {
        struct passwd* res = nullptr;
        int rc = name ? getpwnam_r(name, pw, *buffer, n, &res) : getpwuid_r(uid, pw, *buffer, n, &res);
        if (rc == ERANGE && n < (1u << 20)) {
            char* bigger = static_cast<char*>(std::realloc(*buffer, n * 2));
            if (!bigger) return -1;
            *buffer = bigger;
            n *= 2;
            continue;
        }
        return (rc == 0 && res) ? 0 : -1;
    }
}
}  // namespace

int getpwuid_bv(uid_t uid, struct passwd* pw, char** buffer, int size) {
    return lookupInto(nullptr, uid, pw, buffer, size);
}

int getpwnam_bv(const char* name, struct passwd* pw, char** buffer, int size) {
    if (!name || !*name) return -1;
    return lookupInto(name, 0, pw, buffer, size);
}

// ------------------------------------------------------------------------- bvsetpenv

namespace {
bool hasVar(char* const* env, const char* name) {
    size_t n = std::strlen(name);
    for (char* const* p = env; p && *p; ++p)
        if (std::strncmp(*p, name, n) == 0 && (*p)[n] == '=') return true;
    return false;
}
}  // namespace

void bvloginEnvironment(const Credential& c, char* const* env, std::vector<std::string>& own,
                        std::vector<char*>& envp) {
    // The login variables are the user's whatever env says; other entries pass unchanged.
    static const char* const kLogin[] = {"HOME", "USER", "LOGNAME", "SHELL"};
    own.clear();
    envp.clear();
    own.push_back(std::string("HOME=") + c.homeDir().c_str());
    own.push_back(std::string("USER=") + c.userName().c_str());
    own.push_back(std::string("LOGNAME=") + c.userName().c_str());
    own.push_back(std::string("SHELL=") + (c.shell().empty() ? "/bin/sh" : c.shell().c_str()));
    if (!hasVar(env, "PATH")) own.push_back("PATH=/bin:/usr/bin");
    for (std::string& s : own) envp.push_back(s.data());
    for (char* const* p = env; p && *p; ++p) {
        bool login = false;
        for (const char* k : kLogin) {
            size_t n = std::strlen(k);
            login = login || (std::strncmp(*p, k, n) == 0 && (*p)[n] == '=');
        }
        if (!login) envp.push_back(*p);
    }
    envp.push_back(nullptr);
}

int bvsetpenv(const char* user, int mode, char* const* env, char* const* argv) {
    return bvsetpenv(user, mode, env, argv, argv ? argv[0] : nullptr);
}

int bvsetpenv(const char* user, int, char* const* env, char* const* argv, const char* path) {
    if (!path || !*path || !user || !*user || !argv || !argv[0]) {
        errno = EINVAL;
        return -1;
    }
    Credential c{string(user)};
    if (!c.known()) {
        errno = ENOENT;
        return -1;
    }
    if (c.setProcessCredentials(0) != Credential::CRED_OK) {
        if (errno == 0) errno = EPERM;
        return -1;
    }
    std::vector<std::string> own;
    std::vector<char*> envp;
    bvloginEnvironment(c, env, own, envp);
    execve(path, argv, envp.data());
    return -1;
}
