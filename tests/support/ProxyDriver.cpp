#include "tests/support/ProxyDriver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "model/Credential.h"
#include "wire/BvStream.h"
#include "wire/Element.h"
#include "wire/FileDesc.h"
#include "wire/NetFile.h"

extern char** environ;

namespace brevtest {

ProxyDriver::~ProxyDriver() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
    delete to_;
    delete from_;
    if (errReader_.joinable()) errReader_.join();
}

bool ProxyDriver::start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                        const std::string& program) {
    std::string path = program.empty() ? std::string(BREV_BIN_DIR) + "/bvuserproxy" : program;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return false;
    std::vector<std::string> argStore{path};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore;
    for (char** e = environ; e && *e; ++e) {
        std::string kv(*e);
        if (!env.count(kv.substr(0, kv.find('=')))) envStore.push_back(kv);
    }
    for (auto& [k, v] : env) envStore.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    to_ = new BvStream(new FileDesc(in[1]), true, 4096, 4096);
    to_->encode();
    from_ = new BvStream(new FileDesc(out[0]), true, 4096, 4096);
    from_->decode();
    errFd_ = err[0];
    errReader_ = std::thread([this] {
        char buf[4096];
        ssize_t n;
        while ((n = read(errFd_, buf, sizeof buf)) > 0) {
            std::lock_guard<std::mutex> g(errMu_);
            err_.append(buf, (size_t)n);
        }
        close(errFd_);
    });
    return true;
}

bool ProxyDriver::sendElement(Element& e) {
    to_->encode();
    return to_->route(e) && to_->endofrecord(TRUE);
}

bool ProxyDriver::sendCredential(Credential& c) { return sendElement(c); }

bool ProxyDriver::sendInt(int v) {
    to_->encode();
    return to_->route(v) && to_->endofrecord(TRUE);
}

bool ProxyDriver::sendLists(brev::wire::ProxyFileLists& lists) {
    return lists.encode(*to_) && to_->endofrecord(TRUE);
}

bool ProxyDriver::sendFile(const std::string& path) {
    FileDesc* f = FileDesc::open(path.c_str(), O_RDONLY, 0);
    if (!f) return false;
    long long n = NetFile(path.c_str(), f, *to_).send();
    delete f;
    return n >= 0;
}

bool ProxyDriver::sendPartialFile(unsigned long long announced, size_t bytes) {
    std::vector<char> data(NetFile::blockSize, 'x');
    to_->encode();
    if (!to_->route(announced)) return false;
    // Blocks as NetFile writes them; what fills the stream's buffer goes out as fragments,
    // the record stays open.
    for (size_t sent = 0; sent < bytes;) {
        size_t n = std::min(bytes - sent, (size_t)NetFile::blockSize);
        datum d{data.data(), (int)n};
        if (!to_->route(d)) return false;
        sent += n;
    }
    return true;
}

bool ProxyDriver::nextRecord() {
    from_->decode();
    if (firstRead_) {
        firstRead_ = false;
        return true;
    }
    return from_->skiprecord();
}

bool ProxyDriver::readInt(int& v) { return nextRecord() && from_->route(v); }

bool ProxyDriver::readReply(brev::wire::ProxyReply& r) { return nextRecord() && r.decode(*from_); }

long long ProxyDriver::receiveFile(const std::string& path) {
    if (!nextRecord()) return -1;
    FileDesc* f = FileDesc::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!f) return -1;
    long long n = NetFile(path.c_str(), f, *from_).receive();
    delete f;
    return n;
}

bool ProxyDriver::readRoutedObject(unsigned expectedWord, Element& object) {
    return nextRecord() && brev::wire::decodeRoutedObject(*from_, expectedWord, object);
}

int ProxyDriver::waitExit(int seconds) {
    if (pid_ <= 0) return -1;
    if (!reaped_) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            pid_t r = waitpid(pid_, &status_, WNOHANG);
            if (r == pid_) break;
            if (std::chrono::steady_clock::now() > end) return -1;
            usleep(10000);
        }
        reaped_ = true;
        if (errReader_.joinable()) errReader_.join();
    }
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) return 1000 + WTERMSIG(status_);
    return -1;
}

std::string ProxyDriver::stderrText() {
    std::lock_guard<std::mutex> g(errMu_);
    return err_;
}

}  // namespace brevtest
