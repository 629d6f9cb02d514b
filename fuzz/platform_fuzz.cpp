// The platform layer's readers of outside text, chosen by the first byte:
// the console's answers (a Yes/No box and the path prompt, read from
// standard input) and the /proc texts (a key's number, the memory
// figures). The rest of the input is the reader's text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "console.h"
#include "consoleui.h"
#include "fullpath.h"
#include "fuzz_services.h"
#include "osidentity.h"
#include "procmem.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

COsPlatUiConsole s_osplatuiconsole;

// Standard input holds exactly the text, from its start.
void SetInput(const std::string &a_szText)
{
    int hInput = memfd_create("fuzzinput", MFD_CLOEXEC);
    Check(hInput >= 0);
    Check(write(hInput, a_szText.data(), a_szText.size()) == static_cast<ssize_t>(a_szText.size()));
    Check(lseek(hInput, 0, SEEK_SET) == 0);
    Check(dup2(hInput, 0) == 0);
    close(hInput);
    OsPlatConsoleReset();
}

// The text's whole lines, without their line ends.
std::vector<std::string> Lines(const std::string &a_szText)
{
    std::vector<std::string> vecLines;
    size_t sizetStart = 0;
    while (sizetStart < a_szText.size()) {
        size_t sizetEnd = a_szText.find('\n', sizetStart);
        std::string szLine = a_szText.substr(sizetStart, sizetEnd - sizetStart);
        vecLines.push_back(szLine.substr(0, szLine.find_first_of(std::string("\r\0", 2))));
        if (sizetEnd == std::string::npos) {
            break;
        }
        sizetStart = sizetEnd + 1;
    }
    return vecLines;
}

bool IsYes(const std::string &a_szLine)
{
    return a_szLine == "y" || a_szLine == "Y" || strcasecmp(a_szLine.c_str(), "yes") == 0;
}

// Input: the path buffer's size, then the answer lines. Yes is the first
// line's "y" or "yes"; the path chosen is one line's, made absolute, and
// exists.
void RunConsole(const std::string &a_szText)
{
    if (a_szText.empty()) {
        return;
    }
    std::string szAnswers = a_szText.substr(1);
    std::vector<std::string> vecLines = Lines(szAnswers);
    std::vector<char> achPath(1 + static_cast<uint8_t>(a_szText[0]) * 2u, 'x');
    int32_t lAnswer = 0;
    int32_t lChosen = 0;
    {
        FuzzQuiet fuzzquiet;
        SetInput(szAnswers);
        lAnswer = s_osplatuiconsole.MessageBox(1, "text", "caption", OS_PLAT_MB_YESNO | OS_PLAT_MB_ICONQUESTION);
        SetInput(szAnswers);
        lChosen = s_osplatuiconsole.FileOpen("initial", "(*.x)|*.x|", achPath.data(), achPath.size());
    }
    Check(lAnswer == (!vecLines.empty() && IsYes(vecLines[0]) ? OS_PLAT_IDYES : OS_PLAT_IDNO));
    if (lChosen != OS_PLAT_IDOK) {
        Check(lChosen == OS_PLAT_IDCANCEL && achPath[0] == '\0');
        return;
    }
    Check(memchr(achPath.data(), '\0', achPath.size()) != nullptr && achPath[0] == '/');
    bool blFromLine = false;
    char szFull[4096];
    for (const std::string &szLine : vecLines) {
        size_t sizetFull = OsPlatGetFullPathName(szLine.c_str(), szFull, sizeof(szFull));
        blFromLine = blFromLine || (sizetFull != 0 && sizetFull < sizeof(szFull) && strcmp(szFull, achPath.data()) == 0);
    }
    Check(blFromLine);
}

// Input: the key, a zero byte, then the text.
void RunProcText(const std::string &a_szText)
{
    std::string szKey = a_szText.c_str();
    std::string szProc = szKey.size() < a_szText.size() ? a_szText.substr(szKey.size() + 1) : "";
    szProc = szProc.c_str();
    uint64_t u64Value = 7;
    if (!OsPlatProcFindNumber(szProc.c_str(), szKey.c_str(), &u64Value)) {
        Check(u64Value == 7);
    }
    for (uint64_t u64Space : {uint64_t{0}, uint64_t{4096}, UINT64_MAX}) {
        OsPlatMemoryFigures figures;
        OsPlatMemoryFiguresParse(szProc.c_str(), szProc.c_str(), u64Space, &figures);
        Check(figures.u32MemoryLoad <= 100 && figures.u64AvailPhys <= figures.u64TotalPhys);
        Check(figures.u64AvailPageFile <= figures.u64TotalPageFile);
        Check(figures.u64TotalVirtual == u64Space && figures.u64AvailVirtual <= u64Space);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSandboxStart();
    for (const char *pszName : {"a.x", "b"}) {
        Check(FuzzWriteFile(pszName, ""));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    return FuzzDispatch(a_pu8Data, a_sizetData, {RunConsole, RunProcText});
}
