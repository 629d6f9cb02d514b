// Fixture for the simulated scanner's tests: a scenario file in the test's
// folder that always names a transcript and a received-package file there,
// and one library loaded with dlopen as the installer loads it.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "os_testenv.h"

inline std::string Hex(const std::vector<uint8_t> &a_au8)
{
    std::string sz;
    char ach[3];
    for (uint8_t u8 : a_au8) {
        snprintf(ach, sizeof(ach), "%02x", u8);
        sz += ach;
    }
    return sz;
}

// Bytes that differ from their neighbours, so a shifted copy shows.
inline std::vector<uint8_t> Pattern(size_t a_sizetLength)
{
    std::vector<uint8_t> au8(a_sizetLength);
    for (size_t i = 0; i < a_sizetLength; ++i) {
        au8[i] = static_cast<uint8_t>((i * 13 + 5) & 0xFF);
    }
    return au8;
}

class SimTestEnv : public OsTestEnv {
protected:
    explicit SimTestEnv(const char *a_pszLibrary) : m_szLibrary(a_pszLibrary) {}

    void SetUp() override
    {
        OsTestEnv::SetUp();
        setenv("SIMSCANNER_SCENARIO", PathOf("scenario.txt").c_str(), 1);
        Scenario("");
    }

    void TearDown() override
    {
        Unload();
        unsetenv("SIMSCANNER_SCENARIO");
        OsTestEnv::TearDown();
    }

    // Takes effect at the next load.
    void Scenario(const std::string &a_szLines)
    {
        OsTestWriteFile(PathOf("scenario.txt"), "transcript=" + Transcript() + "\nreceived=" + Received() + "\n" +
                                                    a_szLines);
    }

    std::string LibraryPath() const { return std::string(ZVS_SIMSCANNER_DIR) + "/" + m_szLibrary; }
    std::string Transcript() const { return PathOf("transcript.txt"); }
    std::string Received() const { return PathOf("received.bin"); }

    void *Load()
    {
        Unload();
        m_pvLibrary = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(m_pvLibrary, nullptr) << dlerror();
        return m_pvLibrary;
    }

    void Unload()
    {
        if (m_pvLibrary != nullptr) {
            dlclose(m_pvLibrary);
        }
        m_pvLibrary = nullptr;
    }

    // RTLD_NOLOAD finds only a library that is still mapped.
    bool StillLoaded() const
    {
        void *pv = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (pv != nullptr) {
            dlclose(pv);
        }
        return pv != nullptr;
    }

    void *Symbol(const char *a_pszName) const { return m_pvLibrary ? dlsym(m_pvLibrary, a_pszName) : nullptr; }

    std::vector<std::string> Lines() const { return OsTestReadLines(Transcript()); }

    std::vector<std::string> Violations() const
    {
        std::vector<std::string> aszViolations;
        for (const std::string &szLine : Lines()) {
            if (szLine.rfind("VIOLATION", 0) == 0) {
                aszViolations.push_back(szLine);
            }
        }
        return aszViolations;
    }

    bool HasLine(const std::string &a_szLine) const
    {
        for (const std::string &szLine : Lines()) {
            if (szLine == a_szLine) {
                return true;
            }
        }
        return false;
    }

    std::string AllLines() const { return OsTestReadFile(Transcript()); }

private:
    std::string m_szLibrary;
    void *m_pvLibrary = nullptr;
};
