// The installer's other readers of outside text, chosen by the first byte:
// the driver's reply, the library path built from a manifest's company and
// model, the model taken from a file name or a manifest entry, the command
// line, the locale variables and the resource command's arguments. The
// rest of the input is the reader's text; fields are separated by zero
// bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cdrivercommands.h"
#include "consoleui.h"
#include "flashtender.h"
#include "flashtenderres.h"
#include "fuzz_services.h"
#include "os_coslocale.h"
#include "os_cosresource.h"
#include "zvsresource.h"

namespace {

void Check(bool a_bl)
{
    if (!a_bl) {
        abort();
    }
}

// One application object serves every run. It is made in LLVMFuzzerInitialize, so runs reset or
// compare its fields rather than assume them fresh.
CFlashTenderApp *s_pflashtenderapp;

// The fields of a text at its zero bytes; at least a_sizetFields of them.
std::vector<std::string> Fields(const std::string &a_szText, size_t a_sizetFields)
{
    // For example, "a\0\0b" with 4 fields gives "a", "", "b" and "". Missing fields are empty, and
    // extra fields are kept.
    std::vector<std::string> vecFields;
    size_t sizetStart = 0;
    for (size_t sizetZero; (sizetZero = a_szText.find('\0', sizetStart)) != std::string::npos;
         sizetStart = sizetZero + 1) {
        vecFields.push_back(a_szText.substr(sizetStart, sizetZero - sizetStart));
    }
    vecFields.push_back(a_szText.substr(sizetStart));
    vecFields.resize(vecFields.size() < a_sizetFields ? a_sizetFields : vecFields.size());
    return vecFields;
}

// c_str cuts the reply at its first zero byte. A result of 0 is allowed only when that part
// contains "success".
void RunCheckReply(const std::string &a_szText)
{
    CDriverCommands drivercommands;
    int32_t lResult = drivercommands.CheckReply(a_szText.c_str());
    Check(lResult == 0 || lResult == 1);
    // The same object must then accept a plain success reply, so nothing left over from the fuzzed
    // reply may carry into the next read.
    Check(lResult == 1 || strstr(a_szText.c_str(), "success") != nullptr);
    // The same object reads the next reply afresh.
    Check(drivercommands.CheckReply("<r><reportstatus>success</reportstatus></r>") == 0);
}

// A single path element: no slash or backslash, and not "." or "..".
bool IsFolderName(const std::string &a_szName)
{
    return a_szName.find_first_of("/\\") == std::string::npos && a_szName != "." && a_szName != "..";
}

// Input: flags (OEM, no company), the path buffer's size, then system
// folder, company, model and leaf.
void RunDriverLibraryPath(const std::string &a_szText)
{
    if (a_szText.size() < 2) {
        return;
    }
    uint8_t u8Flags = static_cast<uint8_t>(a_szText[0]);
    // The buffer holds 1 + 4 × the second byte, so 1 to 1021 bytes; a byte of 10 gives 41. It is
    // filled with 'x' so the failure check can see that the first byte was cleared.
    std::vector<char> achPath(1 + static_cast<uint8_t>(a_szText[1]) * 4u, 'x');
    std::vector<std::string> vecFields = Fields(a_szText.substr(2), 4);
    // Bit 1 of the flags passes no company, and bit 0 is the OEM flag.
    const char *pszCompany = (u8Flags & 2) != 0 ? nullptr : vecFields[1].c_str();
    EOSSTS eossts = DriverLibraryPath(vecFields[0].c_str(), pszCompany, vecFields[2].c_str(), u8Flags & 1,
                                      vecFields[3].c_str(), achPath.data(), achPath.size());
    if (eossts != OS_STS_SUCCESS) {
        Check(achPath[0] == '\0');
        return;
    }
    // On success the path must be terminated inside the buffer, start with '/', and contain
    // "/lib". The model and any company given must also be single folder names.
    Check(memchr(achPath.data(), '\0', achPath.size()) != nullptr && achPath[0] == '/');
    Check(IsFolderName(vecFields[2].c_str()) && (pszCompany == nullptr || IsFolderName(pszCompany)));
    Check(strstr(achPath.data(), "/lib") != nullptr);
}

// Compares the model that ModelFromFileName stored with the file name it came from.
void CheckModel(const char *a_szFileName)
{
    const char *pszModel = s_pflashtenderapp->m_szModel;
    Check(memchr(pszModel, '\0', FLASHTENDER_MODELSIZE) != nullptr);
    size_t sizetModel = strlen(pszModel);
    // The model holds no '.' or '-', and the file name is at least as long as the model.
    Check(strpbrk(pszModel, ".-") == nullptr && sizetModel == strnlen(a_szFileName, sizetModel));
    size_t sizetName = strcspn(a_szFileName, "_");
    // The model is as long as the file name up to its first underscore, cut to
    // FLASHTENDER_MODELSIZE - 1. For example, "ab_c" gives length 2.
    Check(sizetModel == (sizetName < FLASHTENDER_MODELSIZE - 1 ? sizetName : FLASHTENDER_MODELSIZE - 1));
    // The OEM flag is set exactly when the part of the file name the model covers holds a '.'.
    Check((s_pflashtenderapp->m_blOem != 0) == (memchr(a_szFileName, '.', sizetModel) != nullptr));
}

// Input: a file name, then company, model, uid and file of an entry.
void RunModel(const std::string &a_szText)
{
    std::vector<std::string> vecFields = Fields(a_szText, 5);
    // ModelFromFileName must accept every file name.
    Check(s_pflashtenderapp->ModelFromFileName(vecFields[0].c_str()));
    CheckModel(vecFields[0].c_str());
    FirmwarePackageEntry firmwarepackageentry = {};
    // Each field is copied into the zeroed entry, at most FLASHTENDER_ATTRIBUTESIZE - 1 characters
    // of it.
    for (auto [pszField, pszTo] : {std::pair{&vecFields[1], firmwarepackageentry.szCompany},
                                   std::pair{&vecFields[2], firmwarepackageentry.szModel},
                                   std::pair{&vecFields[3], firmwarepackageentry.szUid},
                                   std::pair{&vecFields[4], firmwarepackageentry.szFile}}) {
        strncpy(pszTo, pszField->c_str(), FLASHTENDER_ATTRIBUTESIZE - 1);
    }
    // This copy lets a refused entry be checked for leaving the model unchanged.
    std::string szModelBefore = s_pflashtenderapp->m_szModel;
    bool blTaken = s_pflashtenderapp->ModelFromManifestEntry(firmwarepackageentry);
    // The entry must be taken exactly when both company and model are non-empty.
    Check(blTaken == (firmwarepackageentry.szCompany[0] != '\0' && firmwarepackageentry.szModel[0] != '\0'));
    if (!blTaken) {
        Check(szModelBefore == s_pflashtenderapp->m_szModel);
        return;
    }
    // A taken entry sets the OEM flag to 1 and copies company and model, compared up to
    // FLASHTENDER_MODELSIZE - 1 characters.
    Check(s_pflashtenderapp->m_blOem == 1);
    Check(strncmp(s_pflashtenderapp->m_szModel, firmwarepackageentry.szModel, FLASHTENDER_MODELSIZE - 1) == 0);
    Check(strncmp(s_pflashtenderapp->m_szCompany, firmwarepackageentry.szCompany, FLASHTENDER_MODELSIZE - 1) == 0);
}

// The line ends at the first zero byte. The split must give words without spaces that, joined by
// single spaces, give back the line.
void RunCommandLine(const std::string &a_szText)
{
    std::string szLine = a_szText.c_str();
    std::vector<std::string> vecWords = SplitCommandLine(szLine);
    std::string szJoined;
    bool blSilent = false;
    bool blReboot = false;
    for (const std::string &szWord : vecWords) {
        // Addresses are compared, not texts, so only the first word goes without a leading space,
        // even when a later word equals it.
        szJoined += (&szWord != &vecWords.front() ? " " : "") + szWord;
        Check(szWord.find(' ') == std::string::npos);
        blSilent = blSilent || szWord == "-s" || szWord == "//s" || szWord == "--silent";
        blReboot = blReboot || szWord == "-r" || szWord == "//r" || szWord == "--reboot";
    }
    Check(szJoined == szLine);
    // The flags are cleared because the application object is shared, so ParseOptions alone
    // decides them. Each flag is expected exactly when a word is one of its three spellings.
    s_pflashtenderapp->m_blSilent = 0;
    s_pflashtenderapp->m_blReboot = 0;
    s_pflashtenderapp->SetCommandLine(szLine);
    s_pflashtenderapp->ParseOptions();
    Check((s_pflashtenderapp->m_blSilent != 0) == blSilent && (s_pflashtenderapp->m_blReboot != 0) == blReboot);
}

// Input: which of LC_ALL, LC_MESSAGES and LANG are set, then their values.
void RunUiLanguage(const std::string &a_szText)
{
    if (a_szText.empty()) {
        return;
    }
    std::vector<std::string> vecFields = Fields(a_szText.substr(1), 3);
    const char *const apszNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (int lName = 0; lName < 3; ++lName) {
        // Bits 0, 1 and 2 of the first byte set LC_ALL, LC_MESSAGES and LANG, and a clear bit
        // unsets it. For example, 5 sets LC_ALL and LANG and unsets LC_MESSAGES.
        if ((a_szText[0] & (1 << lName)) != 0) {
            setenv(apszNames[lName], vecFields[lName].c_str(), 1);
        } else {
            unsetenv(apszNames[lName]);
        }
    }
    uint16_t u16LangId = GetUiLanguage();
    // Whatever the variables hold, the language id's low ten bits must not be zero.
    Check((u16LangId & 0x3FF) != 0);
    char szText[FLASHTENDER_STRINGSIZE];
    // Each string from the title to the OEM title is loaded into a buffer pre-filled with 'x', so
    // a missing terminator shows. The call must return that same buffer.
    for (uint32_t u32Id = IDS_FLASHTENDER_TITLE; u32Id <= IDS_FLASHTENDER_TITLEOEM; ++u32Id) {
        memset(szText, 'x', sizeof(szText));
        Check(LoadLocalizedString(u32Id, szText) == szText);
        Check(memchr(szText, '\0', sizeof(szText)) != nullptr);
    }
    // LC_ALL is put back to "C", as LLVMFuzzerInitialize sets it.
    setenv("LC_ALL", "C", 1);
}

// Unlike IsFolderName, this allows backslashes; only '/', "." and ".." are refused.
bool IsSandboxName(const std::string &a_szWord)
{
    return a_szWord.find('/') == std::string::npos && a_szWord != "." && a_szWord != "..";
}

// Returns the file's size, or -1 when stat fails, for example because the file is missing.
int64_t SizeOf(const std::string &a_szName)
{
    struct stat statFile;
    return stat(a_szName.c_str(), &statFile) == 0 ? statFile.st_size : -1;
}

// Input: the count of words, the words (each ended by a zero byte), then
// the bytes of the files "p" and "d" in the private folder. Names stay in
// that folder.
void RunResourceCommand(const std::string &a_szText)
{
    if (a_szText.empty()) {
        return;
    }
    // The first byte mod 6 gives 0 to 5 words after the program name.
    size_t sizetWords = static_cast<uint8_t>(a_szText[0]) % 6;
    std::vector<std::string> vecArgs = {"zvsresource"};
    size_t sizetAt = 1;
    // The loop runs until the list holds the program name plus the wanted words. A word without
    // its ending zero byte, or one that is not a plain name, ends the run untested.
    for (; vecArgs.size() <= sizetWords; ++sizetAt) {
        size_t sizetZero = a_szText.find('\0', sizetAt);
        if (sizetZero == std::string::npos || !IsSandboxName(a_szText.substr(sizetAt, sizetZero - sizetAt))) {
            return;
        }
        vecArgs.push_back(a_szText.substr(sizetAt, sizetZero - sizetAt));
        // The loop's increment then steps past the zero byte. For "\x02list\0x\0DATA" the words
        // are "list" and "x", and both files hold "DATA".
        sizetAt = sizetZero;
    }
    // Both private files get the same bytes: all input after the last word.
    Check(FuzzWriteFile("p", a_szText.substr(sizetAt)));
    Check(FuzzWriteFile("d", a_szText.substr(sizetAt)));
    std::vector<char *> vecArgv;
    for (std::string &szArg : vecArgs) {
        vecArgv.push_back(szArg.data());
    }
    vecArgv.push_back(nullptr);
    // Only three forms are known: write with three arguments, list with one, and remove with two.
    // The data size is taken before the run, from the file named by the last write argument.
    bool blWrite = vecArgs.size() == 5 && vecArgs[1] == "write";
    bool blKnown = blWrite || (vecArgs.size() == 3 && vecArgs[1] == "list") ||
                   (vecArgs.size() == 4 && vecArgs[1] == "remove");
    int64_t s64Data = blWrite ? SizeOf(vecArgs[4]) : -1;
    int lExit = 0;
    {
        FuzzQuiet fuzzquiet;
        lExit = ZvsResourceRun(static_cast<int>(vecArgs.size()), vecArgv.data());
    }
    // The exit code must be 0, 1 or 2, and 2 exactly for a form that is not known.
    Check(lExit == 0 || lExit == 1 || lExit == 2);
    Check((lExit == 2) == !blKnown);
    // After a successful write, the resource named by the second and third arguments must open
    // with exactly the size of the data file.
    if (blWrite && lExit == 0) {
        COsResource osresource;
        Check(osresource.Open(vecArgs[2].c_str(), vecArgs[3].c_str(), OS_RESOURCE_TYPE_RCDATA) == OS_STS_SUCCESS);
        Check(static_cast<int64_t>(osresource.GetSize()) == s64Data);
        osresource.Close();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The sandbox, the "C" locale, the fake UI and the one application object are set up once,
    // before any run.
    FuzzSandboxStart();
    setenv("LC_ALL", "C", 1);
    static COsPlatUiFake s_osplatuifake;
    OsPlatUiSet(&s_osplatuifake);
    s_pflashtenderapp = new CFlashTenderApp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *a_pu8Data, size_t a_sizetData)
{
    return FuzzDispatch(a_pu8Data, a_sizetData, {RunCheckReply, RunDriverLibraryPath, RunModel, RunCommandLine, RunUiLanguage, RunResourceCommand});
}
