#include "QueryRun.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "commands/CmdUtil.h"
#include "tests/support/TempDir.h"

namespace querytest {

static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Run runCommand(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env) {
    Run r;
    brevtest::TempDir dir("querytest");
    if (!dir.made()) return r;
    std::string outPath = dir.file("out"), errPath = dir.file("err");
    pid_t p = fork();
    if (p == 0) {
        setenv("TZ", "UTC", 1);
        for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        std::string path = std::string(BREV_BIN_DIR) + "/" + program;
        std::vector<char*> av{const_cast<char*>(program.c_str())};
        for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        execv(path.c_str(), av.data());
        _exit(127);
    }
    int st = 0;
    if (p > 0) waitpid(p, &st, 0);
    r.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    return r;
}

Capture::Capture() {
    out_ = open_memstream(&outBuf_, &outLen_);
    err_ = open_memstream(&errBuf_, &errLen_);
    brev::setCmdOutput(out_, err_);
}

Capture::~Capture() {
    brev::setCmdOutput(nullptr, nullptr);
    fclose(out_);
    fclose(err_);
    free(outBuf_);
    free(errBuf_);
}

std::string Capture::out() {
    fflush(out_);
    return std::string(outBuf_, outLen_);
}

std::string Capture::err() {
    fflush(err_);
    return std::string(errBuf_, errLen_);
}

}  // namespace querytest

namespace querytest {

std::string literal(const std::string& text) {
    std::string s = "\"";
    for (char c : text) {
        if (c == '\n') s += "\\n";
        else if (c == '"') s += "\\\"";
        else if (c == '\\') s += "\\\\";
        else if (c == '\t') s += "\\t";
        else s += c;
    }
    return s + "\"";
}

void expectLines(const std::string& program, const std::map<std::string, std::string>& env,
                 const std::vector<Line>& lines) {
    for (const Line& l : lines) {
        std::string what = program;
        for (const std::string& a : l.args) what += " " + a;
        Run r = runCommand(program, l.args, env);
        EXPECT_EQ(r.exitCode, l.exitCode) << what;
        EXPECT_EQ(r.out, l.out) << what << "\nout: " << literal(r.out);
        EXPECT_EQ(r.err, l.err) << what << "\nerr: " << literal(r.err);
    }
}

}  // namespace querytest
