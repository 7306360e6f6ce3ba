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
