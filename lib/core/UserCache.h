#pragma once
// The password and group databases as the daemons read them per request: a user's entry
// (name, ids, home, shell, primary group name, supplementary groups) looked up by name or by
// user id, kept for a short lifetime (seconds) so that a burst of requests of one user reads
// /etc/passwd and /etc/group once. An entry changed in the databases is seen once its cached
// copy is older than the lifetime; a user not found is remembered for the same time.
// Thread-safe.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace brev {

// User and group ids travel and are kept as ints, with -1 for "none": every other value is an
// id, those of 2^31 and above included (they are negative as ints). (uid_t)-1 names nobody.
constexpr bool isId(long id) { return id != -1; }

struct UserEntry {
    std::string name, home, shell, groupName;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups, the primary one included
};

// The name of a group by its id, read from the group database (not cached); false when there
// is no such group.
bool groupNameOf(gid_t gid, std::string* name);

// Cached lookups; false when the user is not known.
bool userByName(const std::string& name, UserEntry& out);
bool userByUid(uid_t uid, UserEntry& out);

// The password database's entry alone (name, ids, home, shell; no group is looked up, so
// groupName and groups stay empty), for callers that need no more: a peer's user name, an
// administrator's ids. Cached as the lookups above are (a full entry in the cache answers
// too); false when the user is not known.
bool accountByName(const std::string& name, UserEntry& out);
bool accountByUid(uid_t uid, UserEntry& out);

// The supplementary groups of `name` as another process of this machine has just read them
// from the group database (the execution daemon, for the owner of the step a starter is
// started for): this process's later lookups of that user take them, and the group database
// is not searched for them. For the process's life; a later call for the same name replaces
// them.
void presetGroups(const std::string& name, std::vector<gid_t> groups);

// How such a list travels to a program this process starts: in its environment, under
// kOwnerGroupsVariable, as "name:gid,gid,...". decodeOwnerGroups is false for any other text.
// A text longer than kOwnerGroupsLimit is not made (encodeOwnerGroups gives ""): the kernel
// refuses to start a program with an environment string much longer than that, so a user of
// very many groups has them read by the program itself.
constexpr const char* kOwnerGroupsVariable = "BREV_OWNER_GROUPS";
constexpr size_t kOwnerGroupsLimit = 64 * 1024;
std::string encodeOwnerGroups(const std::string& name, const std::vector<gid_t>& groups);
bool decodeOwnerGroups(const std::string& text, std::string* name, std::vector<gid_t>* groups);

// A lookup by name that neither reads nor fills the cache: the databases as they are now.
bool userByNameNow(const std::string& name, UserEntry& out);

// Where the entries come from (the system's databases unless replaced) and what time it is:
// tests set their own. An empty function puts the system's one back; either call empties
// the cache.
struct UserSource {
    std::function<bool(const std::string&, UserEntry&)> byName;
    std::function<bool(uid_t, UserEntry&)> byUid;
};
void setUserSource(const UserSource& source);
void setUserCacheClock(std::function<std::chrono::steady_clock::time_point()> now);
// How long an entry is kept (5 seconds unless set).
void setUserCacheLifetime(std::chrono::milliseconds lifetime);
void clearUserCache();  // the preset groups too

}  // namespace brev
