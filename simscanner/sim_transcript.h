// The transcript shared by the simulated libraries: one file, appended
// line by line with a single write each, so the order across the libraries
// and every load of a run is visible. Lines read
//   "<library> <load> <call> <text>" and "VIOLATION <library> <load> <call> <reason>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CSimTranscript {
public:
    // Opens the file for appending (an empty path keeps no transcript) and
    // numbers this load after the loads of the same library already in it.
    void Open(const std::string &a_szPath, const char *a_pszLibrary);
    void Close();

    uint32_t LoadNumber() const { return m_u32Load; }

    void Line(uint32_t a_u32Call, const std::string &a_szText);
    // Without a transcript a violation still reaches standard error.
    void Violation(uint32_t a_u32Call, const std::string &a_szReason);

private:
    void Write(const std::string &a_szLine);

    int m_fd = -1;
    std::string m_szLibrary;
    uint32_t m_u32Load = 1;
};

class CSimScenario;

// The start of every load: the scenario read, its transcript opened, the
// "load" line and then one VIOLATION line per problem in the scenario,
// unless another part of the same library reports them.
void SimLoadLibrary(CSimScenario &a_scenario, CSimTranscript &a_transcript, const char *a_pszLibrary,
                    bool a_blProblems = true);

std::string SimFormat(const char *a_pszFormat, ...) __attribute__((format(printf, 1, 2)));

// Keeps a value on one line: backslash, control characters and DEL become
// \\, \n, \r, \t or \xHH; everything else, UTF-8 included, stays.
std::string SimEscape(const char *a_pch, size_t a_sizetLength);
std::string SimEscape(const std::string &a_sz);

// Lower-case hexadecimal, two digits per byte.
std::string SimHex(const uint8_t *a_pu8, size_t a_sizetLength);
