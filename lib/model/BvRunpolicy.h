#pragma once
// A machine's run policy: how many starters it runs at once, how many of them are in use, and
// its run classes with their own maxima, counts in use and the steps that use them.
//
// The policy itself has no lock: the machine record that holds it guards it ("Machine").
#include <memory>
#include <string>
#include <vector>

class BvRunpolicy;

class BvRunclass {
public:
    enum : int {
        DRAINED = 2,           // no new steps of the class (DrainClass)
        KEPT_FOR_STEPS = 4,    // not configured: kept only while steps use it
        DRAINING_PARTIAL = 8,  // more starters in use than the class's maximum
    };

    BvRunclass(BvRunpolicy* owner, const std::string& name, int maxStarters, int flags = 0)
        : name(name), maxStarters(maxStarters), owner(owner), flags(flags) {}

    // Counts a step that starts using the class (and forgets one that stops).
    void addStep(const std::string& stepId, int starters);
    void removeStep(const std::string& stepId, int starters);

    std::string name;
    int maxStarters = 0;
    BvRunpolicy* owner = nullptr;
    int flags = 0;
    int startersInUse = 0;
    std::vector<std::string> stepIds;  // in the order the steps came
};

class BvRunpolicy {
public:
    BvRunpolicy(int maxStarters = 1, int dstgMaxStarters = 0)
        : max_starters(maxStarters), dstg_max_starters(dstgMaxStarters) {}
    BvRunpolicy(const BvRunpolicy&) = delete;
    BvRunpolicy& operator=(const BvRunpolicy&) = delete;

    // The class of that name, or null.
    BvRunclass* get_runclass(const std::string& name) const;
    // Appends a class; the policy owns it from now on.
    BvRunclass* append_runclass_list(std::unique_ptr<BvRunclass> c);
    // Takes a class out of the list and hands it to the caller (null when it is not listed).
    std::unique_ptr<BvRunclass> remove_runclass(BvRunclass* c);
    const std::vector<std::unique_ptr<BvRunclass>>& runclasses() const { return classes_; }

    // Carries the previous policy (the one this one replaces) into it: the counts in use,
    // each class's drained mark, counts and steps; a class no longer configured stays
    // (maximum 0, KEPT_FOR_STEPS) while steps use it; a class with more starters in use than
    // its new maximum is marked draining partially. The previous policy is consumed.
    void merge_previous();

    int max_starters;
    int dstg_max_starters;
    int startersInUse = 0;
    int dstgStartersInUse = 0;
    std::unique_ptr<BvRunpolicy> previous;  // the policy in force before a reread

private:
    std::vector<std::unique_ptr<BvRunclass>> classes_;
};
