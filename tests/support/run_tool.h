// Runs the built vesk binary in a given directory and captures what it prints.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vesk_test {

struct RunResult {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string out;  // standard output
};

// Runs argv (argv[0] is passed as typed; the program run is always `binary`)
// with the working directory cwd. Standard error stays the test's own, so a
// sanitizer report from the child shows in the test log. A run that hangs is
// ended after 300 s and reports status -1. A non-zero addressSpaceLimit caps
// the child's virtual memory in bytes. environment holds NAME=VALUE entries
// added to the child's.
inline RunResult runTool(const std::string& binary, const std::vector<std::string>& argv,
                         const std::string& cwd, const rlim_t addressSpaceLimit = 0,
                         const std::vector<std::string>& environment = {}) {
    int pipefd[2];
    RunResult result;
    if (pipe(pipefd) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], STDOUT_FILENO);
        close(pipefd[0]);
        close(pipefd[1]);
        if (chdir(cwd.c_str()) != 0) _exit(127);
        if (addressSpaceLimit != 0) {
            const rlimit limit = {addressSpaceLimit, addressSpaceLimit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
        }
        for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
        alarm(300);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(binary.c_str(), args.data());
        _exit(127);
    }
    close(pipefd[1]);
    char chunk[4096];
    ssize_t got;
    while ((got = read(pipefd[0], chunk, sizeof chunk)) > 0)
        result.out.append(chunk, static_cast<std::size_t>(got));
    close(pipefd[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    return result;
}

struct CapturedRun {
    int status = -1;  // as RunResult's
    std::string out;  // standard output
    std::string err;  // standard error
};

// runTool with standard error captured too (into a file beside the run,
// which a pipe could not hold without a reader of its own).
inline CapturedRun runToolCapturingErrors(const std::string& binary, const std::vector<std::string>& argv,
                                          const std::string& cwd, const std::string& errorFile) {
    CapturedRun captured;
    const int saved = dup(STDERR_FILENO);
    const int file = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (saved < 0 || file < 0) return captured;
    // The child inherits the file as its standard error; the test's own is put back at once.
    std::fflush(stderr);
    dup2(file, STDERR_FILENO);
    close(file);
    const RunResult run = runTool(binary, argv, cwd);
    dup2(saved, STDERR_FILENO);
    close(saved);
    captured.status = run.status;
    captured.out = run.out;
    std::ifstream in(errorFile, std::ios::binary);
    captured.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return captured;
}

}  // namespace vesk_test
