// A private temporary tree for a benchmark's services: home, configuration,
// data, temporary files and the system root all lie inside it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

inline std::string BenchSandbox()
{
    char szFolder[] = "/tmp/zvsbench.XXXXXX";
    std::string szRoot = mkdtemp(szFolder);
    const char *const apszFolders[][2] = {{"HOME", "home"},   {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                                          {"TMPDIR", "tmp"},  {"ZVS_SYSROOT", "sysroot"}};
    for (const auto &apszFolder : apszFolders) {
        std::filesystem::create_directories(szRoot + "/" + apszFolder[1]);
        setenv(apszFolder[0], (szRoot + "/" + apszFolder[1]).c_str(), 1);
    }
    setenv("ZVS_USEUSERSFOLDER", "0", 1);
    return szRoot;
}
