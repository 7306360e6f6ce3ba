/*
 * Keeps the scheduler registrations in memory and in a spool file. Each load or save opens and
 * thereby locks the file, and closes it before returning. A save writes the file first and
 * replaces the list in memory only when that worked. loaded_ tells whether the stored list was
 * read to its end; until it was, a save is refused unless the file is new.
 */
#include "resmgr/rmdSchedulerRegistrationManager.h"

#include "core/Log.h"
#include "model/Element.h"
#include "net/BvStream.h"

namespace {
constexpr unsigned long long kDetail = 0x20000;
const char* const kEndMarker = ".end of context list.";
const char* const kLoadVersion =
    "rmdSchedulerRegistrationManager::doLoadSchedulerRegistrations() ERROR routing version\n";
const char* const kLoadList =
    "rmdSchedulerRegistrationManager::doLoadSchedulerRegistrations() ERROR routing registrations\n";
const char* const kSaveList =
    "rmdSchedulerRegistrationManager::doSaveSchedulerRegistrations() ERROR routing registrations\n";
}  // namespace

rmdSchedulerRegistrationManager::rmdSchedulerRegistrationManager()
    : lock(1, 0, "scheduler_registrations"),
      file_("rmdSchedulerRegistrationManager", "scheduler_registrations",
            "Scheduler registration file is new and will be initialized to contain no "
            "registrations.\n") {}

// The order of the values here has to match decodeFile. The first failed route ends the writing,
// and the end marker is then left out.
int rmdSchedulerRegistrationManager::routeList(BvStream& s, const std::vector<SchedulerRegistration>& list) {
    int locate = 0, owner = 0, merge = 1;
    int ok = s.route(locate) && s.route(owner) && s.route(merge);
    for (const SchedulerRegistration& r : list) {
        if (!ok) break;
        int keyTag = 29, key = 0, type = TYPE;
        // Copied to locals because route needs a variable it may change, and the list is const.
        string id = r.id, host = r.hostname;
        int port = r.port, when = r.registrationTime, enabled = r.enabled;
        ok = s.route(keyTag) && s.route(key) && s.route(type) && s.route(id) && s.route(host) &&
             s.route(port) && s.route(when) && s.route(enabled);
    }
    if (ok) {
        int tag = 55;
        string marker(kEndMarker);
        ok = s.route(tag) && s.route(marker);
    }
    return ok;
}

std::vector<char> rmdSchedulerRegistrationManager::encodeFile(const std::vector<SchedulerRegistration>& list) {
    datum d{nullptr, 0};
    BvStream s(&d, XDR_ENCODE);
    int version = VERSION;
    // An empty result means failure. An empty list still gives bytes, since the version, the three
    // header values and the end marker are written for it too.
    if (!s.route(version) || !routeList(s, list) || !s.endofrecord(TRUE)) return {};
    return s.memoryBytes();
}

// Returns 1 only on reaching the end marker, so a shortened file is noticed: if it breaks off
// inside the third registration, the result is 0 and `out` holds the first two.
int rmdSchedulerRegistrationManager::decodeFile(const char* bytes, int len,
                                                std::vector<SchedulerRegistration>& out) {
    if (len <= 0) {
        brevlog(1, kLoadVersion);
        brevlog(1, kLoadList);
        return 0;
    }
    datum d{const_cast<char*>(bytes), len};
    BvStream s(&d, XDR_DECODE);
    int version = 0;
    if (!s.route(version)) {
        brevlog(1, kLoadVersion);
        brevlog(1, kLoadList);
        return 0;
    }
    int locate = 0, owner = 0, merge = 0;
    // routeList writes merge as 1; reading accepts 0 to 2.
    int ok = s.route(locate) && s.route(owner) && s.route(merge) && merge >= 0 && merge <= 2;
    while (ok) {
        Element* key = nullptr;
        if (!Element::route_decode(s, key)) break;
        // Sub type 55 ends the list either way: with the marker's text it is a success, with any
        // other text a failure. Other elements are the key before a registration and are dropped
        // unread.
        if (key && key->sub_type() == 55) {
            string text;
            key->to_string(text);
            disposeElement(key);
            if (text == kEndMarker) return 1;
            break;
        }
        if (key) disposeElement(key);
        int type = 0;
        SchedulerRegistration r;
        if (!s.route(type) || type != TYPE || !s.route(r.id) || !s.route(r.hostname) ||
            !s.route(r.port) || !s.route(r.registrationTime) || !s.route(r.enabled))
            break;
        out.push_back(r);
    }
    brevlog(1, kLoadList);
    return 0;
}

int rmdSchedulerRegistrationManager::doLoad(std::vector<SchedulerRegistration>& out) {
    brevlog(kDetail, "Loading scheduler registrations.\n");
    std::vector<char> buf;
    if (!file_.readAll(buf)) return 0;
    // readAll stops soon after 64 MiB, so the size fits an int.
    return decodeFile(buf.data(), (int)buf.size(), out);
}

int rmdSchedulerRegistrationManager::doSave(const std::vector<SchedulerRegistration>& list) {
    brevlog(kDetail, "Saving scheduler registrations.\n");
    std::vector<char> bytes = encodeFile(list);
    if (bytes.empty() || !file_.writeAll(bytes)) {
        brevlog(1, kSaveList);
        return 0;
    }
    return 1;
}

void rmdSchedulerRegistrationManager::loadSchedulerRegistrations() {
    if (file_.open() != 0) {
        brevlog(1, "loadSchedulerRegistration() ERROR - Stream is not available.\n");
        return;
    }
    if (file_.created()) {
        // A new file gets a valid empty list at once; the load below would take a file without
        // bytes as an error.
        list_.clear();
        doSave(list_);
    }
    std::vector<SchedulerRegistration> read;
    loaded_ = doLoad(read) != 0;
    // Taken over even when the load failed, so registrations read before the failure are in use;
    // loaded_ then keeps this partial list from being saved.
    list_ = read;
    for (const SchedulerRegistration& r : list_)
        brevlog(kDetail, "Scheduler <id=\"%s\", hostname=\"%s\", port=%d>\n", r.id.c_str(),
                r.hostname.c_str(), r.port);
    file_.close();
}

bool rmdSchedulerRegistrationManager::saveSchedulerRegistrations(
    const std::vector<SchedulerRegistration>& list) {
    if (file_.open() != 0) {
        brevlog(1, "rmdSchedulerRegistrationManager: %s is not available; the registrations are "
                   "not changed.\n",
                path().c_str());
        return false;
    }
    // A new file has nothing stored that could be lost, so it is written even if the load had
    // failed.
    if (!loaded_ && !file_.created()) {
        // The start-up load did not read the whole file, so the list this change was made
        // from may lack registrations: the file is read again and the change refused, so
        // that nothing stored is dropped.
        std::vector<SchedulerRegistration> read;
        if (doLoad(read)) {
            // The caller can now make its change again from the complete list, and the next save
            // is not refused for this reason.
            list_ = read;
            loaded_ = true;
            brevlog(1, "rmdSchedulerRegistrationManager: %s was read again; the change is not made.\n",
                    path().c_str());
        } else {
            brevlog(1, "rmdSchedulerRegistrationManager: %s cannot be read; the registrations are "
                       "not changed until it is repaired or removed.\n",
                    path().c_str());
        }
        file_.close();
        return false;
    }
    bool ok = true;
    if (ok) ok = doSave(list) != 0;
    if (ok) {
        list_ = list;
        loaded_ = true;
    }
    file_.close();
    return ok;
}
