#pragma once
// The users and groups the tests run jobs as, made on first use (as root).
//
// Test programs run side by side, and the system's useradd, groupadd and userdel do not keep
// concurrent calls apart: several processes making one name at once each succeed, and the
// user ends with whichever id was written last, so a test that read the first id sees it
// change; a removal at the same time can drop a user just made. Every change here is
// therefore made under one lock shared by all test processes of the machine, and the
// databases are read again under it.
#include <string>
#include <vector>

namespace brevtest {

// The user exists afterwards: made when missing, with no home directory made, the given home
// and shell, and `groups` (made first when missing) as supplementary groups. False when the
// user does not exist (not root, or the system refused).
bool ensureUser(const std::string& name, const std::string& home = "/tmp", const std::string& shell = "/bin/sh",
                const std::vector<std::string>& groups = {});
// The same for a user whose user id and group id are both `id` (its own group, made with
// it), with home /tmp: false when the name stands for another id or the system refused.
bool ensureUserWithId(const std::string& name, unsigned long id);
// Removes the user (its group with it, as userdel does).
void removeUser(const std::string& name);
// Makes `user` a member of `group` (the group made first when missing), or no longer one;
// false when the group database did not change so (not root, or the system refused).
bool addToGroup(const std::string& user, const std::string& group);
bool removeFromGroup(const std::string& user, const std::string& group);

}  // namespace brevtest
