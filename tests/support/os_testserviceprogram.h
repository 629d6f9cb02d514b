// A copy of this test program under the scanner service's name, so that a
// peer run from it is the service as the process list and the
// configuration see it; a link would not do, the process list names its
// target.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

// Its path, a_szDir + "/bin/zqscannerservice".
inline std::string OsTestServiceProgram(const std::string &a_szDir)
{
    std::string szProgram = a_szDir + "/bin/zqscannerservice";
    std::filesystem::create_directories(a_szDir + "/bin");
    std::filesystem::copy_file("/proc/self/exe", szProgram);
    chmod(szProgram.c_str(), 0755);
    return szProgram;
}
