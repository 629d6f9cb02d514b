// The scenario of the simulated scanner: key=value lines from the file that
// SIMSCANNER_SCENARIO names, read afresh at every load of each library.
// A key may carry "#<n>" (its n-th occurrence in the load) and "@<n>" (only
// in load n); the most specific matching line wins, a later line on a tie.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr const char *SIM_SCENARIO_VARIABLE = "SIMSCANNER_SCENARIO";

struct SimScenarioEntry {
    std::string szName;
    uint32_t u32Occurrence; // 0: every occurrence
    uint32_t u32Load;       // 0: every load
    std::string szValue;
};

class CSimScenario {
public:
    // Reads the file; every unknown key, misplaced suffix or bad value adds a
    // problem text and the line is left out. No variable or no file: empty.
    void Load(std::vector<std::string> &a_aszProblems);

    const std::string &Path() const { return m_szPath; }

    // The value of the best line for the name, or null.
    const std::string *Find(const std::string &a_szName, uint32_t a_u32Load, uint32_t a_u32Occurrence = 0) const;

    // Numbers were checked at load, so these only pick the default.
    uint32_t Number(const std::string &a_szName, uint32_t a_u32Load, uint32_t a_u32Occurrence,
                    uint32_t a_u32Default) const;
    std::string Text(const std::string &a_szName, uint32_t a_u32Load, const std::string &a_szDefault) const;

private:
    bool ParseLine(const std::string &a_szLine, std::string &a_szProblem);

    std::string m_szPath;
    std::vector<SimScenarioEntry> m_aentries;
};

// Canonical name of a per-command key: "device.cmd.<hex>.<item>".
std::string SimCommandKey(uint16_t a_u16Command, const char *a_pszItem);

// Canonical name of a per-operation key of the USB hook: "usb.<op>.<item>".
std::string SimUsbKey(int32_t a_nOperation, const char *a_pszItem);

// The tasks the scanner entry point answers, as its scenario keys name them.
constexpr const char *const kSimScannerTasks[] = {"interfaceopen",  "interfaceclose", "resourcelock", "resourceunlock",
                                                  "sessionbegin",   "sessionend",     "setocpbuttons", "registercallback",
                                                  "monitorbegin",   "monitorend",     "userchanged"};

// The result value that keeps a USB request waiting until it is cancelled.
constexpr const char *SIM_USB_PENDING = "pending";

// Decimal text to 32 bits; false for anything else, so a scenario typo is
// reported rather than read as 0.
bool SimParseNumber(const std::string &a_szText, uint32_t &a_u32Value);

// Hexadecimal digits, two per byte.
bool SimParseHexBytes(const std::string &a_szText, std::vector<uint8_t> &a_au8Bytes);
