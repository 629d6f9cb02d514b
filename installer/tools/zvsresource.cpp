/*
 * A command-line tool that writes, lists or removes named raw-data resources inside a program
 * file. ZvsResourceRun picks the command from the argument count and verb. Write and remove first
 * check the name and open the program once to check it, then make a single COsResource::ReadWrite
 * call: a non-empty buffer writes, and an empty one removes. List maps the program's resources and
 * prints every raw-data record. Each command returns 0 on success and 1 on failure; arguments that
 * match no command print the usage text and return 2.
 */
#include "zvsresource.h"

#include <cstdio>
#include <cstring>

#include "lasterror.h"
#include "moduleres.h"
#include "os_cosfileops.h"
#include "os_cosmem.h"
#include "os_cosresource.h"

namespace {

// Process exit codes: 0 is success, kExitFail a refused or failed operation, and kExitUsage a
// command line that fits no form.
constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;

int Usage()
{
    fprintf(stderr, "usage: zvsresource write <program> <name> <file>\n"
                    "       zvsresource list <program>\n"
                    "       zvsresource remove <program> <name>\n");
    return kExitUsage;
}

// Why a name cannot be a resource's, or null when it can.
const char *NameRefusal(const char *a_szName)
{
    size_t sizetName = strlen(a_szName);
    // The name must fit with its terminating null in OS_PLATRES_NAMESIZE bytes. An empty name is
    // refused too.
    if (sizetName == 0 || sizetName >= OS_PLATRES_NAMESIZE) {
        return "a name has 1 to 63 bytes";
    }
    for (const char *pch = a_szName; *pch != '\0'; ++pch) {
        unsigned char uch = static_cast<unsigned char>(*pch);
        // Bytes below 0x20 and the byte 0x7f are refused. Bytes from 0x80 up pass, so a UTF-8 name
        // is accepted byte by byte.
        if (uch < 0x20 || uch == 0x7f) {
            return "a name holds no line feed or other control character";
        }
        if (uch == '/') {
            return "a name holds no '/'";
        }
    }
    return nullptr;
}

bool NameAccepted(const char *a_szName)
{
    const char *pszWhy = NameRefusal(a_szName);
    if (pszWhy == nullptr) {
        return true;
    }
    fprintf(stderr, "zvsresource: name refused: %s\n", pszWhy);
    return false;
}

// The program's resources mapped, or a message that says why they cannot be.
OsPlatResModule *OpenProgram(const char *a_szProgram)
{
    OsPlatResModule *posplatresmodule = nullptr;
    const char *pszWhy = "";
    EOSSTS eossts = OsPlatResModuleOpen(a_szProgram, &posplatresmodule, &pszWhy);
    if (eossts == OS_STS_SUCCESS) {
        return posplatresmodule;
    }
    // When the library gives no reason of its own, the system's last-error text is used instead.
    if (pszWhy[0] == '\0') {
        pszWhy = strerror(static_cast<int>(OsPlatGetLastError()));
    }
    fprintf(stderr, "zvsresource: cannot read the resources of <%s>: %s\n", a_szProgram, pszWhy);
    return nullptr;
}

// A failed write or removal: the library's log would tell more, the tool
// keeps none, so the status and the system's error say what it can.
void ReportRefusal(const char *a_szWhat, const char *a_szName, const char *a_szProgram, EOSSTS a_eossts)
{
    uint32_t u32Error = OsPlatGetLastError();
    // With a system error of 0, the two suffix fields print empty, so the line ends at the status
    // number.
    fprintf(stderr, "zvsresource: cannot %s <%s> in <%s>: status %d%s%s\n", a_szWhat, a_szName, a_szProgram,
            static_cast<int>(a_eossts), u32Error != 0 ? ", " : "",
            u32Error != 0 ? strerror(static_cast<int>(u32Error)) : "");
}

// The refusals found before the program is touched; the library still
// checks everything itself.
bool ProgramAccepted(const char *a_szProgram, const char *a_szName, bool a_blMustHave)
{
    OsPlatResModule *posplatresmodule = OpenProgram(a_szProgram);
    if (posplatresmodule == nullptr) {
        return false;
    }
    OsPlatResRecord osplatresrecord;
    // The lookup result matters only for removal. For a write, the call just proves that the
    // program's resources open.
    bool blHas = OsPlatResFind(OsPlatResModuleSection(posplatresmodule), a_szName, OS_PLATRES_RAWDATA,
                               &osplatresrecord);
    // Closed before returning, so no mapping from this check is left open during the later
    // ReadWrite call.
    OsPlatResModuleClose(posplatresmodule);
    if (a_blMustHave && !blHas) {
        fprintf(stderr, "zvsresource: no resource <%s> in <%s>, nothing removed\n", a_szName, a_szProgram);
        return false;
    }
    return true;
}

// An empty resource cannot be written: an empty buffer means removal.
int WriteData(const char *a_szProgram, const char *a_szName, const char *a_szFile, const void *a_pvData,
              size_t a_sizetData)
{
    if (a_sizetData == 0) {
        fprintf(stderr, "zvsresource: <%s> refused: it is empty; a resource needs at least one byte\n", a_szFile);
        return kExitFail;
    }
    // The size goes to ReadWrite as uint32_t, so anything larger would be cut short rather than
    // written whole.
    if (a_sizetData > UINT32_MAX) {
        fprintf(stderr, "zvsresource: <%s> refused: it is larger than 4 GiB\n", a_szFile);
        return kExitFail;
    }
    COsResource osresource;
    EOSSTS eossts = osresource.ReadWrite(a_szProgram, a_szName, OS_RESOURCE_TYPE_RCDATA,
                                         static_cast<uint32_t>(a_sizetData), const_cast<void *>(a_pvData), 0,
                                         nullptr);
    if (eossts != OS_STS_SUCCESS) {
        ReportRefusal("write", a_szName, a_szProgram, eossts);
        return kExitFail;
    }
    return 0;
}

int Write(const char *a_szProgram, const char *a_szName, const char *a_szFile)
{
    if (!NameAccepted(a_szName) || !ProgramAccepted(a_szProgram, a_szName, false)) {
        return kExitFail;
    }
    void *pvData = nullptr;
    size_t sizetData = 0;
    EOSSTS eossts = OsFileReadFile(a_szFile, &pvData, 1, 0, &sizetData, -1);
    if (eossts != OS_STS_SUCCESS) {
        fprintf(stderr, "zvsresource: cannot read <%s>: status %d\n", a_szFile, static_cast<int>(eossts));
        return kExitFail;
    }
    int lExit = WriteData(a_szProgram, a_szName, a_szFile, pvData, sizetData);
    // The buffer from OsFileReadFile is released whether the write succeeded or not.
    OsMemFree(pvData, __FILE__, __LINE__, OS_LOGFLAG_NORMAL);
    return lExit;
}

// Every raw-data name with its size, however many there are.
int List(const char *a_szProgram)
{
    OsPlatResModule *posplatresmodule = OpenProgram(a_szProgram);
    if (posplatresmodule == nullptr) {
        return kExitFail;
    }
    // Value-initialized before the first OsPlatResNext call. Each call advances it, and the loop
    // ends when no record is left.
    OsPlatResCursor osplatrescursor{};
    OsPlatResRecord osplatresrecord;
    while (OsPlatResNext(OsPlatResModuleSection(posplatresmodule), &osplatrescursor, &osplatresrecord)) {
        if (osplatresrecord.u32Kind == OS_PLATRES_RAWDATA) {
            // One line per record, name then size in bytes, for example "logo 4096".
            printf("%s %llu\n", osplatresrecord.pszName, static_cast<unsigned long long>(osplatresrecord.u64Size));
        }
    }
    OsPlatResModuleClose(posplatresmodule);
    return 0;
}

// Removing what is not there would leave the file alone; say so instead of
// answering success.
int Remove(const char *a_szProgram, const char *a_szName)
{
    if (!NameAccepted(a_szName) || !ProgramAccepted(a_szProgram, a_szName, true)) {
        return kExitFail;
    }
    COsResource osresource;
    // A size of 0 with a null buffer makes the same call remove the resource instead of writing
    // it.
    EOSSTS eossts = osresource.ReadWrite(a_szProgram, a_szName, OS_RESOURCE_TYPE_RCDATA, 0, nullptr, 0, nullptr);
    if (eossts != OS_STS_SUCCESS) {
        ReportRefusal("remove", a_szName, a_szProgram, eossts);
        return kExitFail;
    }
    return 0;
}

} // namespace

int ZvsResourceRun(int a_argc, char **a_argv)
{
    // The counts include the tool's own name: write takes 5 words, list 3 and remove 4. A verb
    // with the wrong count, or an unknown or differently cased verb, falls through to the usage
    // text.
    if (a_argc == 5 && strcmp(a_argv[1], "write") == 0) {
        return Write(a_argv[2], a_argv[3], a_argv[4]);
    }
    if (a_argc == 3 && strcmp(a_argv[1], "list") == 0) {
        return List(a_argv[2]);
    }
    if (a_argc == 4 && strcmp(a_argv[1], "remove") == 0) {
        return Remove(a_argv[2], a_argv[3]);
    }
    return Usage();
}
