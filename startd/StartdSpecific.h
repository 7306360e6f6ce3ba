#pragma once
// The execution daemon's record of each of its threads: the error number of the thread's last
// failed process-tracking or starter operation, so that concurrent failures never overwrite
// each other's errno. Made on first use in each thread.
namespace startd {

class StartdSpecific {
public:
    static StartdSpecific* allocStartdSpecific() { return new StartdSpecific(); }
    // The calling thread's record.
    static StartdSpecific& current();

    int cfgErrno() const { return errno_; }
    void cfgErrno(int e) { errno_ = e; }

private:
    int errno_ = -1;
};

}  // namespace startd
