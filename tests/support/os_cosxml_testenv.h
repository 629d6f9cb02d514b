// Fixture of the XML suites: a memory manager and a log of the test's own,
// whose line texts the tests read back.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "os_coslog.h"
#include "os_cosmem.h"
#include "os_testenv.h"

class XmlTestEnv : public OsTestEnv {
protected:
    void SetUp() override
    {
        OsTestEnv::SetUp();
        new COsMem(OS_MEM_METHOD_MALLOC, 1);
        m_szLog = PathOf("xml.log");
        m_poslog = new COsLog("xmltest", m_szLog.c_str(), 0, nullptr);
        g_poslog = m_poslog;
    }

    void TearDown() override
    {
        delete m_poslog;
        g_poslog = nullptr;
        OsLogTerminateStatic();
        delete g_posmem;
        OsTestEnv::TearDown();
    }

    void SetDebug(bool a_blDebug) { m_poslog->SetDebug(a_blDebug ? 1 : 0); }

    // The texts of the lines written since the last call.
    std::vector<std::string> NewLogTexts()
    {
        static const std::regex s_regexLine(R"(^\d{5} \d{12} .{32} .{5} .{5} T\d{4,} S\d+ V. (.*)$)");
        std::vector<std::string> aszTexts;
        std::string szData = OsTestReadFile(m_szLog);
        size_t sizetStart = m_sizetRead;
        for (size_t sizetEnd; (sizetEnd = szData.find("\r\n", sizetStart)) != std::string::npos;
             sizetStart = sizetEnd + 2) {
            std::smatch match;
            std::string szLine = szData.substr(sizetStart, sizetEnd - sizetStart);
            if (std::regex_match(szLine, match, s_regexLine) && match[1].str().rfind("### ", 0) != 0) {
                aszTexts.push_back(match[1]);
            }
        }
        m_sizetRead = sizetStart;
        return aszTexts;
    }

    // Whether a line with exactly this text was written since the last look.
    bool Logged(const std::string &a_szText)
    {
        for (const std::string &szText : NewLogTexts()) {
            if (szText == a_szText) {
                return true;
            }
        }
        return false;
    }

    // Whether any line was written since the last look.
    bool AnyLogged() { return !NewLogTexts().empty(); }

private:
    std::string m_szLog;
    COsLog *m_poslog = nullptr;
    size_t m_sizetRead = 0;
};
