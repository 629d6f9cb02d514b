// A log written into the test's folder, read back as (level letter, text)
// lines, for tests that check what a component logs.
#pragma once

#include <cstdint>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "os_coslog.h"
#include "os_testenv.h"

class OsTestLogFile {
public:
    // Debugging on by default, so that trace lines are written too.
    explicit OsTestLogFile(const std::string &a_szPath, uint32_t a_u32Debug = 1) : m_szPath(a_szPath)
    {
        g_poslog = new COsLog("testlog", a_szPath.c_str(), 0, nullptr);
        g_poslog->SetDebug(a_u32Debug);
    }
    ~OsTestLogFile()
    {
        delete g_poslog;
        g_poslog = nullptr;
    }
    OsTestLogFile(const OsTestLogFile &) = delete;
    OsTestLogFile &operator=(const OsTestLogFile &) = delete;

    std::vector<std::pair<char, std::string>> Lines() const
    {
        static const std::regex s_regexline(R"( T\d+ S\d+ V(.) (.*))");
        std::vector<std::pair<char, std::string>> alines;
        std::string szLog = OsTestReadFile(m_szPath);
        size_t sizetStart = 0;
        for (size_t sizetEnd = szLog.find("\r\n"); sizetEnd != std::string::npos;
             sizetStart = sizetEnd + 2, sizetEnd = szLog.find("\r\n", sizetStart)) {
            std::smatch match;
            std::string szLine = szLog.substr(sizetStart, sizetEnd - sizetStart);
            if (std::regex_search(szLine, match, s_regexline)) {
                alines.emplace_back(match[1].str()[0], match[2].str());
            }
        }
        return alines;
    }

    // True when a line of that level letter ('E' 1, 'A' 64, '.' others)
    // reads exactly a_szText.
    bool Has(char a_chLevel, const std::string &a_szText) const
    {
        for (const auto &line : Lines()) {
            if (line.first == a_chLevel && line.second == a_szText) {
                return true;
            }
        }
        return false;
    }

    // Lines holding a_szText anywhere.
    size_t Count(const std::string &a_szText) const
    {
        size_t sizetCount = 0;
        for (const auto &line : Lines()) {
            sizetCount += line.second.find(a_szText) != std::string::npos ? 1 : 0;
        }
        return sizetCount;
    }

private:
    std::string m_szPath;
};
