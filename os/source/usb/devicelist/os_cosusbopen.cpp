/*
 * Reads a device-open XML document into an OsUsbOpen record by dispatch. OsUsbOpenLoad registers a
 * COsUsbOpenLoader on its stack as the object "this", loads a template that ties elements to the
 * loader's callbacks, and dispatches the document through it. Configuration, interface and
 * alternate are written straight into the record. Each pipe is built in the loader's pending
 * OsUsbOpenPipe, cleared on entering the element and copied into the next free entry on leaving
 * it. Pipe types and flags are accepted as decimal numbers or as enum names in any case, through
 * the name tables that also name pipes in logs.
 */
#include "os_cosusbopen.h"

#include <cctype>
#include <cstring>
#include <new>
#include <strings.h>

#include "os_coslog.h"
#include "os_cosxmltext.h"

namespace {

// One row of a name table: the enum's spelled name, as it may appear in a document, and its value.
struct UsbOpenName {
    const char *szName;
    uint32_t u32Value;
};

// Pipe names in value order. Each value from 0 to OS_USBPIPE_LAST appears exactly once, so
// OsUsbPipeName finds one name for each.
constexpr UsbOpenName kPipeNames[] = {
    {"OS_USBPIPE_UNDEFINED", OS_USBPIPE_UNDEFINED},
    {"OS_USBPIPE_BULKIN", OS_USBPIPE_BULKIN},
    {"OS_USBPIPE_BULKOUT", OS_USBPIPE_BULKOUT},
    {"OS_USBPIPE_CONTROL", OS_USBPIPE_CONTROL},
    {"OS_USBPIPE_IMAGEFRONT", OS_USBPIPE_IMAGEFRONT},
    {"OS_USBPIPE_IMAGEREAR", OS_USBPIPE_IMAGEREAR},
    {"OS_USBPIPE_INTERRUPT", OS_USBPIPE_INTERRUPT},
    {"OS_USBPIPE_BULKINTERRUPT", OS_USBPIPE_BULKINTERRUPT},
    {"OS_USBPIPE_LOCKIN", OS_USBPIPE_LOCKIN},
    {"OS_USBPIPE_LOCKOUT", OS_USBPIPE_LOCKOUT},
    {"OS_USBPIPE_MGRIN", OS_USBPIPE_MGRIN},
    {"OS_USBPIPE_MGROUT", OS_USBPIPE_MGROUT},
    {"OS_USBPIPE_BULKOUTINTERRUPT", OS_USBPIPE_BULKOUTINTERRUPT},
    {"OS_USBPIPE_LAST", OS_USBPIPE_LAST},
};

// In the drivers' row order: the end marker stands before the last two flags.
constexpr UsbOpenName kPipeFlagNames[] = {
    {"OS_USBPIPEFLAGS_UNDEFINED", OS_USBPIPEFLAGS_UNDEFINED},
    {"OS_USBPIPEFLAGS_PAUSE", OS_USBPIPEFLAGS_PAUSE},
    {"OS_USBPIPEFLAGS_ALTERNATE", OS_USBPIPEFLAGS_ALTERNATE},
    {"OS_USBPIPEFLAGS_MONITORBUTTONEVENTS", OS_USBPIPEFLAGS_MONITORBUTTONEVENTS},
    {"OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS", OS_USBPIPEFLAGS_NOTMONITORBUTTONEVENTS},
    {"OS_USBPIPEFLAGS_BULKINTERRUPT", OS_USBPIPEFLAGS_BULKINTERRUPT},
    {"OS_USBPIPEFLAGS_LAST", OS_USBPIPEFLAGS_LAST},
    {"OS_USBPIPEFLAGS_REMOVEFROMWINDOWS", OS_USBPIPEFLAGS_REMOVEFROMWINDOWS},
    {"OS_USBPIPEFLAGS_REMOVEFROMNET", OS_USBPIPEFLAGS_REMOVEFROMNET},
};

// A linear search that ignores case, so "os_usbpipe_bulkin" finds OS_USBPIPE_BULKIN. The output is
// written only on a match, so a caller's earlier value survives an unknown name.
template <size_t N>
bool FindName(const UsbOpenName (&a_aName)[N], const char *a_szName, uint32_t *a_pu32Value)
{
    for (const UsbOpenName &name : a_aName) {
        if (strcasecmp(name.szName, a_szName) == 0) {
            *a_pu32Value = name.u32Value;
            return true;
        }
    }
    return false;
}

const char *CallbackText(const OsXmlCallback *a_posxmlcallback)
{
    // An element with no text gets an empty string, so the parsers below never see null.
    return a_posxmlcallback->szData != nullptr ? a_posxmlcallback->szData : "";
}

// The drivers' numbers are C atoi values; a "0x" text reads as 0.
uint32_t CallbackNumber(const OsXmlCallback *a_posxmlcallback)
{
    return static_cast<uint32_t>(OsXmlStrtol32(CallbackText(a_posxmlcallback), nullptr));
}

// Only the first character is tested. "12" is read as a number, while "-1" or " 12" goes to the
// name lookup and, matching no name, is logged.
bool StartsWithDigit(const char *a_szText)
{
    return isdigit(static_cast<unsigned char>(a_szText[0])) != 0;
}

COsUsbOpenLoader *Loader(const OsXmlCallback *a_posxmlcallback)
{
    // pvObject is the loader registered as "this" in OsUsbOpenLoad, which lives for the whole
    // dispatch.
    return static_cast<COsUsbOpenLoader *>(a_posxmlcallback->pvObject);
}

} // namespace

// Ties each document element to the loader callback run on entering it, and for osusbopen and pipe
// also on leaving it. The static_assert keeps the header's stated length true.
const char g_szOsUsbOpenTemplate[] =
    "<osusbopen enter='this.EnterOsusbopen' exit='this.ExitOsusbopen'>\n"
    "\t<configuration enter='this.EnterOsusbopenConfiguration'></configuration>\n"
    "\t<interface enter='this.EnterOsusbopenInterface'></interface>\n"
    "\t<alternate enter='this.EnterOsusbopenAlternate'></alternate>\n"
    "\t<pipe enter='this.EnterOsusbopenPipe' exit='this.ExitOsusbopenPipe'>\n"
    "\t\t<eosusbpipe enter='this.EnterOsusbopenPipeEosusbpipe'></eosusbpipe>\n"
    "\t\t<endpoint enter='this.EnterOsusbopenPipeEndpoint'></endpoint>\n"
    "\t\t<flag enter='this.EnterOsusbopenPipeFlag'></flag>\n"
    "\t\t<socketport enter='this.EnterOsusbopenPipeSocketport'></socketport>\n"
    "\t</pipe>\n"
    "</osusbopen>";
static_assert(sizeof(g_szOsUsbOpenTemplate) - 1 == 611, "the template has 611 characters");

bool OsUsbPipeFromName(const char *a_szName, EOSUSBPIPE *a_peosusbpipe)
{
    uint32_t u32Value = 0;
    if (!FindName(kPipeNames, a_szName, &u32Value)) {
        return false;
    }
    *a_peosusbpipe = static_cast<EOSUSBPIPE>(u32Value);
    return true;
}

bool OsUsbPipeFlagsFromName(const char *a_szName, uint32_t *a_pu32PipeFlags)
{
    return FindName(kPipeFlagNames, a_szName, a_pu32PipeFlags);
}

const char *OsUsbPipeName(int32_t a_eosusbpipe)
{
    for (const UsbOpenName &name : kPipeNames) {
        if (static_cast<int64_t>(name.u32Value) == a_eosusbpipe) {
            return name.szName;
        }
    }
    return "???";
}

// m_osusbopenpipe() value-initialises the pending pipe to zeros before any document is read.
COsUsbOpenLoader::COsUsbOpenLoader(OsUsbOpen *a_posusbopen)
    : m_posusbopen(a_posusbopen), m_lPipes(0), m_blPipesFull(false), m_osusbopenpipe()
{
}

void COsUsbOpenLoader::ClearPipe()
{
    // Zeroes every byte, padding included. Each pipe therefore starts as OS_USBPIPE_UNDEFINED,
    // with endpoint 0, no flags and an empty socket port.
    memset(&m_osusbopenpipe, 0, sizeof(m_osusbopenpipe));
}

// The class declares no ExitOsusbopen, so that exit name is exported onto EnterOsusbopen. Leaving
// the document resets the pipe count, the full flag and the pending pipe, just as entering does.
OS_XML_CALLBACK_EXPORT(COsUsbOpenLoader, EnterOsusbopen)
OS_XML_CALLBACK_EXPORT_AS(COsUsbOpenLoader, ExitOsusbopen, EnterOsusbopen)
OS_XML_CALLBACK_EXPORT(COsUsbOpenLoader, EnterOsusbopenConfiguration)
OS_XML_CALLBACK_EXPORT(COsUsbOpenLoader, EnterOsusbopenInterface)
OS_XML_CALLBACK_EXPORT(COsUsbOpenLoader, EnterOsusbopenAlternate)
OS_XML_CALLBACK_EXPORT(COsUsbOpenLoader, EnterOsusbopenPipe)
OS_XML_CALLBACK_EXPORT(COsUsbOpenLoader, ExitOsusbopenPipe)
OS_XML_CALLBACK_EXPORT(COsUsbOpenLoader, EnterOsusbopenPipeEosusbpipe)
OS_XML_CALLBACK_EXPORT(COsUsbOpenLoader, EnterOsusbopenPipeEndpoint)
OS_XML_CALLBACK_EXPORT(COsUsbOpenLoader, EnterOsusbopenPipeFlag)
OS_XML_CALLBACK_EXPORT(COsUsbOpenLoader, EnterOsusbopenPipeSocketport)

EOSSTS COsUsbOpenLoader::EnterOsusbopen(OsXmlCallback *a_posxmlcallback)
{
    COsUsbOpenLoader *posusbopenloader = Loader(a_posxmlcallback);
    // Only per-document loader state is reset here; pipe entries already in the record are left
    // alone, which is why callers zero-fill the record first.
    posusbopenloader->m_lPipes = 0;
    posusbopenloader->m_blPipesFull = false;
    posusbopenloader->ClearPipe();
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::EnterOsusbopenConfiguration(OsXmlCallback *a_posxmlcallback)
{
    // The number is cut to its low byte, so 257 becomes 1; the interface and alternate callbacks
    // do the same.
    Loader(a_posxmlcallback)->m_posusbopen->u8Configuration = static_cast<uint8_t>(CallbackNumber(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::EnterOsusbopenInterface(OsXmlCallback *a_posxmlcallback)
{
    Loader(a_posxmlcallback)->m_posusbopen->u8Interface = static_cast<uint8_t>(CallbackNumber(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::EnterOsusbopenAlternate(OsXmlCallback *a_posxmlcallback)
{
    Loader(a_posxmlcallback)->m_posusbopen->u8Alternate = static_cast<uint8_t>(CallbackNumber(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::EnterOsusbopenPipe(OsXmlCallback *a_posxmlcallback)
{
    // Every pipe element starts from zeros, so a field its element omits stays zero instead of
    // carrying over the previous pipe's value.
    Loader(a_posxmlcallback)->ClearPipe();
    return OS_STS_SUCCESS;
}

// The record holds OS_USBOPEN_PIPES entries: further pipes are logged once
// and skipped, and the loading goes on.
EOSSTS COsUsbOpenLoader::ExitOsusbopenPipe(OsXmlCallback *a_posxmlcallback)
{
    COsUsbOpenLoader *posusbopenloader = Loader(a_posxmlcallback);
    // m_lPipes only grows here, so with 69 entries the 70th and later pipes take this branch.
    // m_blPipesFull keeps the log to one line per document.
    if (static_cast<size_t>(posusbopenloader->m_lPipes) >= OS_USBOPEN_PIPES) {
        if (!posusbopenloader->m_blPipesFull) {
            OS_LOG(OS_LOGLEVEL_ERROR, "too many pipes, the rest are skipped...<%d>", static_cast<int>(OS_USBOPEN_PIPES));
        }
        posusbopenloader->m_blPipesFull = true;
        return OS_STS_SUCCESS;
    }
    // Copies the finished pending pipe whole into the next entry, which keeps the used entries
    // first.
    posusbopenloader->m_posusbopen->osusbopenpipe[posusbopenloader->m_lPipes] = posusbopenloader->m_osusbopenpipe;
    posusbopenloader->m_lPipes++;
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::EnterOsusbopenPipeEosusbpipe(OsXmlCallback *a_posxmlcallback)
{
    const char *pszText = CallbackText(a_posxmlcallback);
    OsUsbOpenPipe *posusbopenpipe = &Loader(a_posxmlcallback)->m_osusbopenpipe;
    // An empty element leaves the pending type as it was, which is UNDEFINED after ClearPipe.
    if (pszText[0] == '\0') {
        return OS_STS_SUCCESS;
    }
    if (StartsWithDigit(pszText)) {
        // A leading digit means a number, taken as the type as it stands; for example "4" gives
        // OS_USBPIPE_IMAGEFRONT.
        posusbopenpipe->eosusbpipe = static_cast<EOSUSBPIPE>(CallbackNumber(a_posxmlcallback));
        return OS_STS_SUCCESS;
    }
    // A name that matches no row is logged and leaves the type unchanged.
    if (!OsUsbPipeFromName(pszText, &posusbopenpipe->eosusbpipe)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Unrecognized pipe flag...<%s>", pszText);
    }
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::EnterOsusbopenPipeEndpoint(OsXmlCallback *a_posxmlcallback)
{
    Loader(a_posxmlcallback)->m_osusbopenpipe.u8Endpoint = static_cast<uint8_t>(CallbackNumber(a_posxmlcallback));
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::EnterOsusbopenPipeFlag(OsXmlCallback *a_posxmlcallback)
{
    const char *pszText = CallbackText(a_posxmlcallback);
    OsUsbOpenPipe *posusbopenpipe = &Loader(a_posxmlcallback)->m_osusbopenpipe;
    if (pszText[0] == '\0') {
        return OS_STS_SUCCESS;
    }
    uint32_t u32Flags = 0;
    if (StartsWithDigit(pszText)) {
        u32Flags = CallbackNumber(a_posxmlcallback);
    } else if (!OsUsbPipeFlagsFromName(pszText, &u32Flags)) {
        OS_LOG(OS_LOGLEVEL_ERROR, "Unrecognized pipe flag...<%s>", pszText);
    }
    // Flags accumulate over repeated flag elements: "OS_USBPIPEFLAGS_PAUSE" followed by "2" gives
    // 0x03. An unknown name ORs in 0, since the lookup writes only on a match.
    posusbopenpipe->u32PipeFlags |= u32Flags;
    return OS_STS_SUCCESS;
}

EOSSTS COsUsbOpenLoader::EnterOsusbopenPipeSocketport(OsXmlCallback *a_posxmlcallback)
{
    char szPort[sizeof(OsUsbOpenPipe::szSocketPort)] = {};
    // The unescaped port is cut to the field's 16 bytes, which is 15 characters and a zero.
    OsXmlValueUnescape(szPort, sizeof(szPort), CallbackText(a_posxmlcallback));
    OsUsbOpenPipe *posusbopenpipe = &Loader(a_posxmlcallback)->m_osusbopenpipe;
    // OsUsbFieldSet leaves a field as it was for an empty value, so this zero-fill is what lets an
    // empty socketport element clear an earlier port.
    memset(posusbopenpipe->szSocketPort, 0, sizeof(posusbopenpipe->szSocketPort));
    OsUsbFieldSet(posusbopenpipe->szSocketPort, szPort);
    return OS_STS_SUCCESS;
}

EOSSTS OsUsbOpenLoad(const char *a_szXml, OsUsbOpen *a_posusbopen)
{
    // The loader stays on this stack frame for the whole dispatch, and every callback reaches it
    // through the "this" registration.
    COsUsbOpenLoader osusbopenloader(a_posusbopen);
    auto *posxml = new (std::nothrow) COsXml();
    if (posxml == nullptr) {
        OS_LOG(OS_LOGLEVEL_ERROR, "OsXmlFailed failed...");
        return OS_STS_FAIL;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p  size:%7d  new %s", static_cast<void *>(posxml),
                 static_cast<int>(sizeof(COsXml)), "COsXml");
    // Each step runs only after the one before succeeds. eossts keeps the first failing status,
    // which is returned after cleanup.
    EOSSTS eossts = posxml->DispatchAddObject("this", "COsUsbOpenLoader", &osusbopenloader);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "DispatchAddObject failed...");
    } else if ((eossts = posxml->DispatchLoad(g_szOsUsbOpenTemplate)) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "DispatchLoad failed...<%s>", "osusbopen");
    } else if ((eossts = posxml->DocumentLoadAndDispatch(a_szXml, nullptr)) != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "DispatchLoadAndDispatch failed...");
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "mem>>> addr:%p delete-object", static_cast<void *>(posxml));
    // The XML object is deleted on every path that made it, whether the load succeeded or failed.
    delete posxml;
    return eossts;
}
