#pragma once
// Gives the global thread control up while a database write waits for the disk, so that the
// writes of concurrent transactions share their syncs; the control is taken again when it
// goes out of scope (only when the thread had it).
class WithoutControl {
public:
    WithoutControl();
    ~WithoutControl();
    WithoutControl(const WithoutControl&) = delete;
    WithoutControl& operator=(const WithoutControl&) = delete;

private:
    bool _had;
};

// Holds the global thread control for a call that touches the daemon's trees, when the
// thread does not hold it already; gives it back when it goes out of scope (only then).
class WithControl {
public:
    WithControl();
    ~WithControl();
    WithControl(const WithControl&) = delete;
    WithControl& operator=(const WithControl&) = delete;

private:
    bool _had;
};
