/*
 * Closes endpoints and builds the text that names them on first use; once built, a later change of
 * port or path does not alter it.
 */
#include "daemon/ListenInfo.h"

#include <sys/stat.h>
#include <unistd.h>

ListenInfo::~ListenInfo() { close(); }

void ListenInfo::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

string ListenInfo::identity() { return identityText; }

string InetListenInfo::identity() {
    if (identityText.empty()) identityText = string("port ") + string(port);
    return identityText;
}

string UnixListenInfo::identity() {
    if (identityText.empty()) identityText = string("path ") + path;
    return identityText;
}

void UnixListenInfo::close() {
    // Read before the base close, which sets fd_ to -1; a second call therefore leaves the path
    // alone.
    bool had = fd_ >= 0;
    ListenInfo::close();
    if (had && created && !path.empty()) {
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
        created = 0;
    }
}
