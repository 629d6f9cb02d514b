// Runs a program of the build as a child: its own folder, an environment
// given whole, standard input from a text (or closed), standard output and
// error captured. A child still running after the kill time-out is killed
// and reported as such, so a hanging program fails its test instead of
// hanging the suite; the time-out is generous and asserts nothing about
// speed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "os_testenv.h"

extern char **environ;

struct InstallerChildResult {
    int lExit = -1;          // the shell's view: 255 for -1, 128 + n for signal n
    bool blKilled = false;   // still running at the kill time-out
    bool blTerminated = false; // SIGTERM was sent
    std::string szOut;
    std::string szErr;
};

struct InstallerChild {
    std::vector<std::string> aszArgv;       // element 0 is the program's path
    std::vector<std::string> aszEnv;        // "NAME=value", the whole environment
    std::string szDir;                      // working folder of the child
    bool blStdin = false;                   // false: standard input is at its end at once
    std::string szStdin;
    int lKillSeconds = 60;
    std::function<bool()> pfnTerminateWhen; // SIGTERM once this answers true
};

// The caller's environment without the variables that would change what the
// child does (language, services overrides, scenario), for a caller to add
// its own to.
inline std::vector<std::string> InstallerChildBaseEnv()
{
    std::vector<std::string> aszEnv;
    for (char **ppsz = environ; *ppsz != nullptr; ++ppsz) {
        std::string sz = *ppsz;
        bool blDrop = sz.rfind("ZVS_", 0) == 0 || sz.rfind("SIMSCANNER_", 0) == 0 || sz.rfind("LC_", 0) == 0 ||
                      sz.rfind("LANG=", 0) == 0 || sz.rfind("LANGUAGE=", 0) == 0;
        if (!blDrop) {
            aszEnv.push_back(sz);
        }
    }
    aszEnv.push_back("LC_ALL=C");
    return aszEnv;
}

inline InstallerChildResult InstallerChildRun(const InstallerChild &a_child, const std::string &a_szScratch)
{
    InstallerChildResult result;
    const std::string szIn = a_szScratch + ".stdin";
    const std::string szOut = a_szScratch + ".stdout";
    const std::string szErr = a_szScratch + ".stderr";
    OsTestWriteFile(szIn, a_child.szStdin);

    std::vector<char *> apszArgv;
    for (const std::string &sz : a_child.aszArgv) {
        apszArgv.push_back(const_cast<char *>(sz.c_str()));
    }
    apszArgv.push_back(nullptr);
    std::vector<char *> apszEnv;
    for (const std::string &sz : a_child.aszEnv) {
        apszEnv.push_back(const_cast<char *>(sz.c_str()));
    }
    apszEnv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int hIn = open(a_child.blStdin ? szIn.c_str() : "/dev/null", O_RDONLY | O_CLOEXEC);
        int hOut = open(szOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int hErr = open(szErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (hIn < 0 || hOut < 0 || hErr < 0 || dup2(hIn, 0) < 0 || dup2(hOut, 1) < 0 || dup2(hErr, 2) < 0 ||
            chdir(a_child.szDir.c_str()) != 0) {
            _exit(126);
        }
        execve(apszArgv[0], apszArgv.data(), apszEnv.data());
        _exit(127);
    }
    EXPECT_GT(pid, 0) << strerror(errno);
    if (pid <= 0) {
        return result;
    }
    int lStatus = 0;
    const struct timespec timespecPoll = {0, 10 * 1000 * 1000};
    for (long lPolls = 0;; ++lPolls) {
        pid_t pidDone = waitpid(pid, &lStatus, WNOHANG);
        if (pidDone == pid) {
            break;
        }
        if (pidDone < 0 && errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << strerror(errno);
            return result;
        }
        if (a_child.pfnTerminateWhen && !result.blTerminated && a_child.pfnTerminateWhen()) {
            result.blTerminated = true;
            kill(pid, SIGTERM);
        }
        if (lPolls >= a_child.lKillSeconds * 100L && !result.blKilled) {
            result.blKilled = true;
            kill(pid, SIGKILL);
        }
        nanosleep(&timespecPoll, nullptr);
    }
    result.lExit = WIFEXITED(lStatus) ? WEXITSTATUS(lStatus) : 128 + WTERMSIG(lStatus);
    result.szOut = OsTestReadFile(szOut);
    result.szErr = OsTestReadFile(szErr);
    return result;
}
