#pragma once
// A user's identity on this machine, from the password and group databases: name, user and
// group ids, supplementary groups, home directory and shell. Reference counted with labels.
//
// Identity switches fail closed: every set* operation answers 0 only when the new ids are in
// force (read back from the kernel); any other answer leaves the caller to give up (a child
// exits instead of running the program with the wrong identity).
//
// A credential is also an element (type 18, docs/protocol.md): it routes the user's name and
// ids by specification. A receiver never switches to what the wire says: it looks the name
// up in its own password database (fromName) and compares the ids (matchesLocal).
#include <pwd.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/String.h"
#include "core/UserCache.h"
#include "wire/Context.h"
#include "wire/FieldIds.h"
#include "model/FieldTable.h"

class Job;
namespace brev {
struct UserEntry;
}

class Credential : public Context {
public:
    enum return_code {
        CRED_OK = 0,
        CRED_NO_USER = 1,        // the user is not in the password database here
        CRED_UID_MISMATCH = 2,   // the user's id differs from the one given
        CRED_NO_GROUP = 3,       // the group id is not in the group database here
        CRED_SETGROUPS = 4,      // supplementary groups could not be set
        CRED_SETGID = 5,         // the group ids could not be set
        CRED_SETUID = 6,         // the user ids could not be set
        CRED_NOT_DROPPED = 7,    // root privileges could be taken back after the switch
        CRED_ENVIRONMENT = 8,    // the login environment could not be set
        CRED_DCE_NOT_SET = 14,
    };
    // setProcessCredentials flag: also set the login environment (HOME, USER, LOGNAME, SHELL).
    static constexpr int LOGIN_ENVIRONMENT = 0x100;

    Credential();
    // The user of that name (empty credential with uid -1 when unknown).
    explicit Credential(const string& userName);
    ~Credential() override;

    int sub_type() const override { return BV_TYPE_CREDENTIAL; }
    const char* type_name() const override { return "Credential"; }
    // The routed fields: the user's name, user id and group id.
    static const brev::FieldTable<Credential>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }
    // 0 when this (received) credential names a user of this machine with the same user and
    // group ids as `local`, the same user looked up here; else a return code.
    int matchesLocal(const Credential& local) const;

    // Looks the user up; null when the name (id) is not in the password database.
    static Credential* fromName(const string& userName);
    static Credential* fromUid(uid_t uid);

    int get_ref(const char* label = nullptr) override;
    int rel_ref(const char* label = nullptr) override;  // deletes at 0
    int display_ref() override { return refs_.load(); }
    int refCount() const { return refs_.load(); }

    const string& userName() const { return user_; }
    const string& groupName() const { return group_; }
    const string& homeDir() const { return home_; }
    const string& shell() const { return shell_; }
    int uid() const { return uid_; }
    int gid() const { return gid_; }
    const std::vector<gid_t>& groups() const { return groups_; }
    bool known() const { return brev::isId(uid_); }

    // Non-zero when the credential is root's.
    int isPrivileged() const { return uid_ == 0 ? 1 : 0; }
    // 0 when the user (group) exists here with this id, else a return code.
    int verifyUid() const;
    int verifyGid() const;

    // Identity switches; 0 when in force.
    int setUserEuid();        // effective uid only (root may switch back)
    int setUserRgidEgid();    // real and effective gid
    int setUserRuidEuid();    // real, effective and saved uid
    int setGroups();          // supplementary groups
    // Groups, gids and uids for good (real, effective and saved), checked afterwards; with
    // LOGIN_ENVIRONMENT also HOME, USER, LOGNAME and SHELL.
    int setProcessCredentials(int flags);

    // No security-service credentials are kept in this system: these answer success.
    int authorized(string& text) const;
    int setCredentials() { return 0; }
    int removeCredentials() { return 0; }
    int receiveExportedCreds() { return 0; }
    void mailMsg(const char* program, string& out) const;
    void getSupplimentalMsg(const char* program, string& out) const;

    // Appends the text of a return code to `out`.
    static void errorMsg(int code, const char* program, string& out);

private:
    void load(const brev::UserEntry& e);

    std::atomic<int> refs_{0};
    string user_, group_, home_, shell_;
    int uid_ = -1, gid_ = -1;
    std::vector<gid_t> groups_;
};

// Reentrant password-database lookups into `pw`, with strings kept in *buffer (size bytes,
// allocated with malloc, or null): a buffer too small is replaced by a larger one (and *buffer
// updated; the caller frees it). 0 when found, non-zero otherwise.
int getpwuid_bv(uid_t uid, struct passwd* pw, char** buffer, int size);
int getpwnam_bv(const char* name, struct passwd* pw, char** buffer, int size);

// Security validation of an arriving job: the owner must exist in this machine's password
// database, and root's jobs are refused unless ALLOW_ROOT_JOBS is set. On success the job's
// user and group ids become the owner's ids here and the job gets its Credential. Negative:
// refused (logged with the reason).
int deCryption(Job* job);

// Runs the program argv[0] (a path) with arguments argv as the user, in place of this
// process: the user's groups, group id and user id (checked as setProcessCredentials does),
// the environment `env` with the user's login variables (HOME, USER, LOGNAME, SHELL; PATH when
// env has none) in force. `mode` is kept for the callers' form and not used. Returns only on
// failure, with errno set; nothing of the program runs then.
int bvsetpenv(const char* user, int mode, char* const* env, char* const* argv);
// The same with the program at `path`, argv[0] being only its name.
int bvsetpenv(const char* user, int mode, char* const* env, char* const* argv, const char* path);
// The environment bvsetpenv gives the program: `envp` (ending with a null pointer) points into
// `own` and `env`.
void bvloginEnvironment(const Credential& c, char* const* env, std::vector<std::string>& own,
                        std::vector<char*>& envp);
