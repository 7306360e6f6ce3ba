#include "resmgr/JobKeySetManager.h"

#include "core/Log.h"
#include "wire/Element.h"
#include "wire/BvStream.h"

namespace {
constexpr uint64_t kDetail = D_FULLDEBUG;
const char* const kEndMarker = ".end of context list.";
}  // namespace

JobKeySetManager::JobKeySetManager()
    : lock(1, 0, "job_key_set_manager"),
      file_("JobKeySetManager", "keys",
            "Job Key Sets file is new and will be initialized to contain no Job Key Sets.\n") {}

JobKeySetManager::~JobKeySetManager() { closeFile(); }

int JobKeySetManager::openFile() {
    if (file_.isOpen()) return 0;
    if (file_.open() != 0) return -1;
    // A file that went missing while the daemon runs is written with every range the
    // daemon has handed out, so that none of them can be given a second time.
    if (file_.created()) doSave(sets_);
    return 0;
}

std::vector<char> JobKeySetManager::encodeFile(const std::vector<JobKeySet>& sets) {
    datum d{nullptr, 0};
    BvStream s(&d, XDR_ENCODE);
    int version = VERSION, locate = 0, owner = 0, merge = 1;
    int ok = s.route(version) && s.route(locate) && s.route(owner) && s.route(merge);
    for (const JobKeySet& k : sets) {
        if (!ok) break;
        int keyTag = 29, key = 0, type = TYPE;
        string name = k._name;
        int start = k._job_key_range_start;
        ok = s.route(keyTag) && s.route(key) && s.route(type) && s.route(name) && s.route(start);
    }
    if (ok) {
        int tag = 55;
        string marker(kEndMarker);
        ok = s.route(tag) && s.route(marker);
    }
    if (!ok || !s.endofrecord(TRUE)) return {};
    return s.memoryBytes();
}

int JobKeySetManager::decodeFile(const char* bytes, int len, std::vector<JobKeySet>& out) {
    if (len <= 0) return 0;
    datum d{const_cast<char*>(bytes), len};
    BvStream s(&d, XDR_DECODE);
    int version = 0;
    if (!s.route(version)) {
        dprintfx(D_ALWAYS, "JobKeySetManager::doLoadJobKeySets() ERROR routing version\n");
        dprintfx(D_ALWAYS, "JobKeySetManager::doLoadJobKeySets() ERROR routing registrations\n");
        return 0;
    }
    int locate = 0, owner = 0, merge = 0;
    int ok = s.route(locate) && s.route(owner) && s.route(merge) && merge >= 0 && merge <= 2;
    while (ok) {
        Element* key = nullptr;
        if (!Element::route_decode(s, key)) {
            ok = 0;
            break;
        }
        if (key && key->sub_type() == 55) {
            string text;
            key->to_string(text);
            disposeElement(key);
            if (text == kEndMarker) return 1;
            ok = 0;
            break;
        }
        if (key) disposeElement(key);
        int type = 0;
        JobKeySet k;
        if (!s.route(type) || type != TYPE || !s.route(k._name) || !s.route(k._job_key_range_start)) {
            ok = 0;
            break;
        }
        out.push_back(k);
    }
    dprintfx(D_ALWAYS, "JobKeySetManager::doLoadJobKeySets() ERROR routing registrations\n");
    return 0;
}

int JobKeySetManager::doLoad(std::vector<JobKeySet>& out) {
    dprintfx(kDetail, "Loading Job Key Sets.\n");
    std::vector<char> buf;
    if (!file_.readAll(buf)) return 0;
    return decodeFile(buf.data(), (int)buf.size(), out);
}

int JobKeySetManager::doSave(const std::vector<JobKeySet>& sets) {
    dprintfx(kDetail, "Saving Job Key Sets.\n");
    std::vector<char> bytes = encodeFile(sets);
    if (bytes.empty() || !file_.writeAll(bytes)) {
        dprintfx(D_ALWAYS, "JobKeySetManager::doSaveJobKeySets() ERROR routing registrations\n");
        return 0;
    }
    return 1;
}

void JobKeySetManager::loadJobKeySets() {
    if (openFile() != 0) {
        dprintfx(D_ALWAYS, "loadJobKeySets() ERROR - Stream is not available.\n");
        return;
    }
    std::vector<JobKeySet> read;
    int ok = doLoad(read);
    sets_ = read;
    loaded_ = ok != 0;
    for (const JobKeySet& k : sets_)
        dprintfx(kDetail, "JobKeySet <name=\"%s\", job_key_range_start=0x%x>\n", k._name.c_str(),
                 (unsigned)k._job_key_range_start);
    closeFile();
}

int JobKeySetManager::getJobKeySet(const string& name) {
    for (const JobKeySet& k : sets_)
        if (k._name == name) {
            dprintfx(kDetail, "JobKeySet <name=\"%s\", job_key_range_start=0x%x> located.\n",
                     k._name.c_str(), (unsigned)k._job_key_range_start);
            return k._job_key_range_start;
        }
    dprintfx(kDetail, "getJobKeySet(): \"%s\" requests JobKeySet for the first time.\n", name.c_str());
    if (openFile() != 0) {
        dprintfx(D_ALWAYS, "getJobKeySet() ERROR - Stream is not available.\n");
        return -1;
    }
    // Under the file's lock the file can hold ranges this daemon did not hand out: those of
    // another resource manager on the same spool (an alternate that took the role while this
    // one was cut off from it), or, when the start-up load failed, those it did not read. They
    // are taken in before a range is chosen, so that no two scheduler daemons get one range
    // and the save below drops none of them.
    if (!file_.created()) {
        std::vector<JobKeySet> read;
        bool whole = doLoad(read) != 0;
        if (!whole && !loaded_) {
            dprintfx(D_ALWAYS,
                     "getJobKeySet() ERROR - %s cannot be read; no new job key range is assigned "
                     "until it is repaired or removed.\n",
                     path().c_str());
            closeFile();
            return -1;
        }
        if (whole) {
            auto holds = [](const std::vector<JobKeySet>& list, const JobKeySet& k) {
                for (const JobKeySet& e : list)
                    if (e._name == k._name && e._job_key_range_start == k._job_key_range_start) return true;
                return false;
            };
            size_t fromFile = 0;
            for (const JobKeySet& r : read) fromFile += holds(sets_, r) ? 0 : 1;
            if (fromFile > 0 && loaded_)
                dprintfx(D_ALWAYS,
                         "getJobKeySet(): %zu job key range(s) in %s were handed out by another process; "
                         "they are taken in.\n",
                         fromFile, path().c_str());
            for (const JobKeySet& k : sets_)
                if (!holds(read, k)) read.push_back(k);
            sets_ = read;
            loaded_ = true;
            for (const JobKeySet& k : sets_)
                if (k._name == name) {
                    closeFile();
                    return k._job_key_range_start;
                }
        }
    }
    loaded_ = true;
    long long candidate = FIRST_START;
    bool found = false;
    for (; candidate <= LAST_START; candidate += RANGE) {
        bool used = false;
        for (const JobKeySet& k : sets_)
            if (k._job_key_range_start == (int)candidate) {
                used = true;
                break;
            }
        if (!used) {
            found = true;
            break;
        }
    }
    if (!found) {
        dprintfx(D_ALWAYS, "getJobKeySet() ERROR - Ran out of free JobKeySets.\n");
        closeFile();
        return -1;
    }
    JobKeySet k;
    k._name = name;
    k._job_key_range_start = (int)candidate;
    dprintfx(kDetail, "JobKeySet <name=\"%s\", job_key_range_start=0x%x> assigned for the first time.\n",
             name.c_str(), (unsigned)candidate);
    sets_.push_back(k);
    if (!doSave(sets_)) {
        // A range that is not on disk could be handed to another daemon after a restart.
        sets_.pop_back();
        dprintfx(D_ALWAYS, "getJobKeySet() ERROR - the job key range for %s could not be saved in %s.\n",
                 name.c_str(), path().c_str());
        closeFile();
        return -1;
    }
    closeFile();
    return (int)candidate;
}
