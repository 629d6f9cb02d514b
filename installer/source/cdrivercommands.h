// The installer's session with the scanner's driver library: the library is
// found below the configured system folder by model and company, and every
// task document is numbered, handed to its entry point "DriverEntry" and
// the reply checked for a "reportstatus" of "success".
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

// The driver's entry point: one task text in, one reply text out; the reply
// belongs to the library and stays valid until the next call.
typedef const char *(*OsDriverEntry)(const char *a_szTask);

constexpr size_t FLASHTENDER_PATHSIZE = 512;
constexpr size_t FLASHTENDER_MODELSIZE = 32;

// The path of a scanner library: system folder, for an OEM package the
// company folder in place of the system folder's last element, the model
// folder ("zvs_" and the model, or the model alone for OEM, cut to 31
// characters), "lib" and a_szLeaf. OS_STS_BADARG, logged, for a system
// folder that is empty, relative or too long and for a model or company
// that is empty or holds a separator or "..", OS_STS_NOMEMORY when the path
// does not fit. *a_psizetTrusted (may be null) takes the length of the
// path's leading folder that the configuration names: the system folder,
// or its parent where a company folder replaces its last element.
EOSSTS DriverLibraryPath(const char *a_szSystemDirectory, const char *a_szCompany, const char *a_szModel,
                         uint8_t a_blOem, const char *a_szLeaf, char *a_szPath, size_t a_sizetPath,
                         size_t *a_psizetTrusted = nullptr);

// The same with the configuration's system folder (SystemDirectory).
EOSSTS DriverLibraryPathFromConfig(const char *a_szCompany, const char *a_szModel, uint8_t a_blOem,
                                   const char *a_szLeaf, char *a_szPath, size_t a_sizetPath,
                                   size_t *a_psizetTrusted = nullptr);

struct OsFileLibrary;

// Loads a scanner library (a_szLeaf below the model's "lib" folder, path
// rule above) into the record and answers its export a_szEntry, or null;
// failures are logged in the caller's name. A library that a folder below
// the configured one, or the file itself, leaves open to other users (a
// link, another owner than root or the caller, write access for others)
// is refused as one that cannot be loaded.
void *ScannerLibraryLoad(const char *a_szCompany, const char *a_szModel, uint8_t a_blOem, const char *a_szLeaf,
                         const char *a_szEntry, OsFileLibrary *a_posfilelibrary, char *a_szPath, size_t a_sizetPath,
                         const char *a_szFile, int a_lLine);

class COsXmlTask;
class CDriverCommandsImpl;

class CDriverCommands {
public:
    CDriverCommands();
    ~CDriverCommands();
    CDriverCommands(const CDriverCommands &) = delete;
    CDriverCommands &operator=(const CDriverCommands &) = delete;

    // Loads the driver library and finds its entry point: 0, or 1.
    int32_t Init(const char *a_szCompany, const char *a_szModel, uint8_t a_blOem);
    // Uses an entry point at hand instead of a library (an in-process
    // driver): 0, or 1 for a null one.
    int32_t InitEntryPoint(OsDriverEntry a_pfnDriverEntry);

    // Numbers the task and hands it to the driver: the reply, or null.
    const char *SendTask(COsXmlTask *a_posxmltask);
    // 0 for a good reply, 1 otherwise.
    int32_t CheckReply(const char *a_szReply);

    // Each builds its task, sends it and answers CheckReply's result.
    int32_t InterfaceOpen();
    int32_t SessionBegin();
    // Refuses (1, nothing sent) a path that cannot be opened, that is not a
    // regular file, or that holds a control character or "]]>". A path
    // holding '<', '>' or '&' is sent in the CDATA form.
    int32_t DownloadBegin(const char *a_szFileName);
    int32_t DownloadRun();
    int32_t DownloadEnd();
    int32_t SessionEnd();
    int32_t InterfaceClose();

private:
    // The task writer with the task's element opened; null without the
    // implementation block.
    COsXmlTask *BeginTask(const char *a_szTask);
    // Closes the element and the task, sends it and checks the reply.
    int32_t EndTask(COsXmlTask *a_posxmltask, const char *a_szTask);
    int32_t SendEmptyTask(const char *a_szTask);

    CDriverCommandsImpl *m_pdrivercommandsimpl;
};
