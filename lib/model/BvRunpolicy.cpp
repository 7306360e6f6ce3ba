/*
 * Counts the starters and steps that use each run class, and carries those counts over when one
 * policy replaces another. Steps enter and leave a class through addStep and removeStep;
 * merge_previous later moves the totals from the policy stored in previous into this one.
 */
#include "model/BvRunpolicy.h"

#include <algorithm>
#include <strings.h>

#include "core/Log.h"

void BvRunclass::addStep(const std::string& stepId, int starters) {
    stepIds.push_back(stepId);
    startersInUse += starters;
}

void BvRunclass::removeStep(const std::string& stepId, int starters) {
    auto it = std::find(stepIds.begin(), stepIds.end(), stepId);
    // An unlisted step leaves the count alone, so a second removal of a step added once subtracts
    // nothing.
    if (it == stepIds.end()) return;
    stepIds.erase(it);
    startersInUse -= starters;
    if (startersInUse < 0) startersInUse = 0;
}

BvRunclass* BvRunpolicy::get_runclass(const std::string& name) const {
    for (const auto& c : classes_)
        if (c->name == name) return c.get();
    return nullptr;
}

BvRunclass* BvRunpolicy::append_runclass_list(std::unique_ptr<BvRunclass> c) {
    c->owner = this;
    classes_.push_back(std::move(c));
    // The pointer survives later growth of the vector, which moves the owning pointers and not the
    // classes.
    return classes_.back().get();
}

std::unique_ptr<BvRunclass> BvRunpolicy::remove_runclass(BvRunclass* c) {
    for (auto it = classes_.begin(); it != classes_.end(); ++it)
        if (it->get() == c) {
            std::unique_ptr<BvRunclass> out = std::move(*it);
            classes_.erase(it);
            return out;
        }
    return nullptr;
}

void BvRunpolicy::merge_previous() {
    // Emptying previous first makes a second call do nothing; the old policy is destroyed when q
    // goes out of scope.
    std::unique_ptr<BvRunpolicy> q = std::move(previous);
    if (!q) return;
    startersInUse = q->startersInUse;
    dstgStartersInUse = q->dstgStartersInUse;
    for (const auto& c : classes_) {
        BvRunclass* d = q->get_runclass(c->name);
        if (!d) continue;
        // A drained mark takes precedence over the partial one. Otherwise 5 starters in use
        // against a new maximum of 3 mark the class, while 3 against 3 do not.
        if (d->flags & BvRunclass::DRAINED) {
            c->flags |= BvRunclass::DRAINED;
        } else if (d->startersInUse > c->maxStarters) {
            bool dstg = strcasecmp(c->name.c_str(), "data_stage") == 0;
            dprintfx(D_JOB,
                     dstg ? "class \"%s\" is draining partially(class used starters %d, class max starters %d, "
                            "machine dstg max starters %d).\n"
                          : "class \"%s\" is draining partially(class used starters %d, class max starters %d, "
                            "machine max starters %d).\n",
                     c->name.c_str(), d->startersInUse, c->maxStarters, dstg ? dstg_max_starters : max_starters);
            c->flags |= BvRunclass::DRAINING_PARTIAL;
        }
        c->startersInUse = d->startersInUse;
        c->stepIds.insert(c->stepIds.end(), d->stepIds.begin(), d->stepIds.end());
        // This must come last: the returned owner is dropped at once, which destroys d. Classes
        // still in q afterwards go to the loop below.
        q->remove_runclass(d);
    }
    // What the new configuration no longer has stays only while steps use it.
    while (!q->classes_.empty()) {
        std::unique_ptr<BvRunclass> d = q->remove_runclass(q->classes_.front().get());
        if (d->startersInUse <= 0) continue;
        d->flags |= BvRunclass::KEPT_FOR_STEPS;
        d->maxStarters = 0;
        append_runclass_list(std::move(d));
    }
}
