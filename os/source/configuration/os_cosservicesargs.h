// The services' arguments: the "<arguments>" document a component hands to
// the components it starts (libraries it loads, processes it creates), so
// that they log into the same place at the same level.
//
// The document lives in s_szosservicesarguments and is published in the
// environment variables "ZVS_OSSERVICESARGUMENTS_<pid>_<tid>",
// "ZVS_OSSERVICESARGUMENTS" and "ZVS_OSSERVICESARGUMENTSUNICODE" (the same
// UTF-8 text: the environment holds bytes). A value counts only when it
// holds both "<arguments>" and "</arguments>". "ZVS_OSSERVICESARGUMENTSDISABLED"
// beginning with '1' makes the readers remove all four first.
//
// The arguments lock is a spin lock without owner: OsServicesArgumentsSet(1)
// takes it and leaves it held until the load or process start it serves
// has returned. Callers hold it through COsServicesArgumentsHold, so that
// no path out of that call can leave it taken.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_types.h"

constexpr size_t OS_SERVICES_NAMESIZE = 64;
constexpr size_t OS_SERVICES_PATHSIZE = 512;
constexpr size_t OS_SERVICES_ARGUMENTSSIZE = 2048;

// The start and stop state the services share (all cleared by the stop).
extern char s_szuniquename[OS_SERVICES_NAMESIZE];
extern char s_szcallersuniquename[OS_SERVICES_NAMESIZE];
extern char s_szrootpath[OS_SERVICES_PATHSIZE];
extern char s_szosservicesarguments[OS_SERVICES_ARGUMENTSSIZE];
// This component owns the published variables: the stop removes them.
extern uint8_t s_blargumentsowner;
// The interface open found no "const.ini" in its component folder.
extern uint8_t s_blconstinimissing;

// The installer's own arguments document.
extern const char g_szosservicesbuiltin[];
// The component's built-in document; the installer's unless another was set.
const char *OsServicesBuiltInArguments();
// A component other than the installer (a driver or device library built on
// the services) names its own document before it starts the services; null
// goes back to the installer's. The text must outlive the services.
void OsServicesSetBuiltInArguments(const char *a_szArguments);

// The text of element a_szName of a document (a CDATA wrapper removed),
// empty when missing or too long for a_sizetValue.
void OsServicesElement(const char *a_szDocument, const char *a_szName, char *a_szValue, size_t a_sizetValue);
// The same, then a `_T("...")` wrapper removed (only from a text of at least
// six characters) and "0" or "NULL" (any case) read as empty.
void OsServicesElementPath(const char *a_szDocument, const char *a_szName, char *a_szValue, size_t a_sizetValue);

// Builds the document into s_szosservicesarguments, or with a_szArguments
// takes that text; nothing when the built-in document says
// "<inherit>false</inherit>". Texts may be null.
void OsServicesArgumentsPublish(const char *a_szLogPath, const char *a_szLogModel, const char *a_szLogLevel,
                                const char *a_szArguments, const char *a_szRootPath, uint8_t a_blFromInterfaceOpen,
                                uint8_t a_blForceSetAccess);

// With a_blPublish: takes the arguments lock, leaves it held and sets the
// three variables to the document. Without: releases the lock.
void OsServicesArgumentsSet(uint8_t a_blPublish);

// The inherited document: the per-thread, the global, then the UNICODE
// variable; the first that is a document stays in the buffer, else it is
// empty. A null buffer or size 0 is s_szosservicesarguments. The buffer's
// last character is always 0.
void OsServicesArgumentsGet(char *a_szBuffer, size_t a_sizetBuffer);

// Removes the per-thread variable, and for the owner the global two.
void OsServicesArgumentsClear();

// Prepares the arguments from an "interfaceopen" task before the services
// start in a component that a driver host starts; a_blForce removes the
// four variables first.
void OsServicesInterfaceOpen(const char *a_szTask, uint8_t a_blForce);

// The arguments lock with the variables published, for one scope.
class COsServicesArgumentsHold {
public:
    COsServicesArgumentsHold() { OsServicesArgumentsSet(1); }
    ~COsServicesArgumentsHold() { OsServicesArgumentsSet(0); }
    COsServicesArgumentsHold(const COsServicesArgumentsHold &) = delete;
    COsServicesArgumentsHold &operator=(const COsServicesArgumentsHold &) = delete;
};

// The folder query of a temporary configuration object for the name, as
// an entity utility; a_blBrand loads the brand record first. 0 or 1.
EOSSTS OsServicesFolderQuery(const char *a_szUniqueName, bool a_blBrand, char *a_szPath, size_t a_sizetPath,
                             char *a_szModel, size_t a_sizetModel, char *a_szParent, size_t a_sizetParent,
                             char *a_szRoot, size_t a_sizetRoot);

// The stop's clean slate: every text and flag above cleared.
void OsServicesArgumentsReset();

// The per-thread variable's name "ZVS_OSSERVICESARGUMENTS_%llx_%llx".
void OsServicesThreadVariable(char *a_szName, size_t a_sizetName);
