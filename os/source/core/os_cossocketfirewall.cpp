/*
 * Makes sure the system firewall lets a program exchange datagrams on local port 5353, both
 * inbound and outbound. OsSocketFirewallSet first checks a marker file in the log folder and the
 * ForceFirewall switch. FwTextsMake then checks the rule texts and formats them into one FwTexts.
 * FwEnsureRules asks the platform backend, through the function table OsPlatFirewall returns and
 * its context, for the existing rules; when none allows the program, it reads the active profiles
 * and adds an inbound rule, then an outbound one. The marker is written only after success, so
 * later unforced calls stop early.
 */
#include "os_cossocketfirewall.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "firewall.h"
#include "os_coscfg.h"
#include "os_coscfgsecurity.h"
#include "os_cosenv.h"
#include "os_cosfileops.h"
#include "os_cosfilepath.h"
#include "os_coslog.h"
#include "os_cosstring.h"

namespace {

// The most UTF-16 units a rule text may have; FwFits refuses anything longer, and OS_FW_TEXT is
// sized from it.
constexpr size_t OS_FW_TEXTUNITS = 259;
// UTF-8 of 259 units, and the longest suffix.
constexpr size_t OS_FW_TEXT = 3 * OS_FW_TEXTUNITS + 8;
constexpr size_t OS_FW_PATH = 4096;
constexpr int32_t OS_FW_PROTOCOL_UDP = 17;

// The texts of one rule pair, filled by FwTextsMake. Each name and description gets an " (in)" or
// " (out)" suffix, so a buffer needs 259 units of at most three UTF-8 bytes each, plus the suffix
// and terminator: 3 * 259 + 8 = 785 bytes.
struct FwTexts {
    char szProgram[OS_FW_PATH];
    char szNameIn[OS_FW_TEXT];
    char szNameOut[OS_FW_TEXT];
    char szDescriptionIn[OS_FW_TEXT];
    char szDescriptionOut[OS_FW_TEXT];
    char szGroup[OS_FW_TEXT];
};

const char *FwText(const char *a_sz)
{
    return a_sz != nullptr ? a_sz : "";
}

// UTF-16 units of a UTF-8 text: one a character, two beyond U+FFFF.
size_t FwUnits(const char *a_sz)
{
    size_t sizetUnits = 0;
    // Every byte that is not a continuation byte (10xxxxxx) starts a character, and a lead byte of
    // 0xF0 or more starts a four-byte one that takes a surrogate pair. For example, "a", then "€"
    // (E2 82 AC), then F0 9F 98 80 counts 1 + 1 + 2 = 4 units.
    for (const unsigned char *pu8 = reinterpret_cast<const unsigned char *>(a_sz); *pu8 != 0; ++pu8) {
        sizetUnits += (*pu8 & 0xc0) != 0x80 ? 1 : 0;
        sizetUnits += *pu8 >= 0xf0 ? 1 : 0;
    }
    return sizetUnits;
}

bool FwFits(const char *a_sz)
{
    if (FwUnits(FwText(a_sz)) <= OS_FW_TEXTUNITS) {
        return true;
    }
    OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> firewall text too long...<%.64s>", a_sz);
    return false;
}

// The switch: ZVS_FORCEFIREWALL, else ForceFirewall; 0 without either.
int32_t FwSwitch()
{
    // -1 is the default that means unset, so setting the variable to -1 also falls through to the
    // configuration.
    int32_t lSwitch = GetEnvLong("ZVS_FORCEFIREWALL", -1);
    if (lSwitch != -1) {
        return lSwitch;
    }
    // strtol with base 0 accepts decimal, 0x hex or leading-zero octal; text that is not a number
    // gives 0, which OsSocketFirewallSet treats as off.
    return g_poscfg != nullptr ? static_cast<int32_t>(strtol(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEFIREWALL), nullptr, 0))
                               : 0;
}

bool FwTextsMake(FwTexts *a_pfwtexts, const char *a_szProgram, const char *a_szRuleName, const char *a_szDescription,
                 const char *a_szGroup, const char *a_szReserved)
{
    // All five texts, a_szReserved included, must fit before anything is copied, so one long text
    // fails the call and leaves the FwTexts untouched; a null text counts as empty and always
    // fits.
    for (const char *psz : {a_szProgram, a_szRuleName, a_szDescription, a_szGroup, a_szReserved}) {
        if (!FwFits(psz)) {
            return false;
        }
    }
    if (a_szProgram != nullptr) {
        SStrCpy(a_pfwtexts->szProgram, sizeof(a_pfwtexts->szProgram), a_szProgram);
    } else {
        // A null program means the file of the running module.
        OsCfgModuleFileName(nullptr, a_pfwtexts->szProgram, sizeof(a_pfwtexts->szProgram), 0);
    }
    SStrPrintf(a_pfwtexts->szNameIn, OS_FW_TEXT, "%s (in)", FwText(a_szRuleName));
    SStrPrintf(a_pfwtexts->szNameOut, OS_FW_TEXT, "%s (out)", FwText(a_szRuleName));
    SStrPrintf(a_pfwtexts->szDescriptionIn, OS_FW_TEXT, "%s (in)", FwText(a_szDescription));
    SStrPrintf(a_pfwtexts->szDescriptionOut, OS_FW_TEXT, "%s (out)", FwText(a_szDescription));
    SStrCpy(a_pfwtexts->szGroup, OS_FW_TEXT, FwText(a_szGroup));
    return true;
}

void FwTrace(const FwTexts &a_fwtexts)
{
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> firewall binary...............%s", a_fwtexts.szProgram);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> firewall FriendlyName.........%s/%s", a_fwtexts.szNameIn,
                 a_fwtexts.szNameOut);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> firewall Description..........%s/%s", a_fwtexts.szDescriptionIn,
                 a_fwtexts.szDescriptionOut);
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> firewall RuleGroup............%s", a_fwtexts.szGroup);
    // The port, addresses and interface type traced here are fixed strings, and they must be kept
    // in step with the values FwRuleAdd puts on the rule.
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> firewall RuleLPorts...........5353");
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> firewall RuleLocalAddresses...*");
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> firewall RuleInterfaceType....LAN");
}

// Only an enabled rule that allows the program lets it through.
bool FwRuleExists(const OsPlatFirewallBackend *a_pbackend, const char *a_szProgram, bool *a_pblFound)
{
    const OsPlatFirewallRule *posplatfirewallrule = nullptr;
    uint32_t u32Rules = 0;
    // Returns false, leaving *a_pblFound as it was, only when the backend cannot list its rules. A
    // missing rule is a true result with *a_pblFound false, which is how FwEnsureRules tells "add
    // the rules" apart from "give up".
    EOSSTS eossts = a_pbackend->pfnRules(a_pbackend->pvContext, &posplatfirewallrule, &u32Rules);
    if (eossts == OS_STS_NOTSUPPORTED) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> firewall not available on this system...");
        return false;
    }
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> firewall get_Rules failed: 0x%08lx", static_cast<unsigned long>(eossts));
        return false;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> firewall looking for <%s>", a_szProgram);
    *a_pblFound = false;
    // Stops at the first match. Rules without an application path are skipped, and paths are
    // compared without case, so "C:\App.exe" matches "c:\app.exe".
    for (uint32_t u32 = 0; u32 < u32Rules && !*a_pblFound; ++u32) {
        const OsPlatFirewallRule &osplatfirewallrule = posplatfirewallrule[u32];
        if (osplatfirewallrule.szApplication == nullptr) {
            continue;
        }
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> firewall test <%s>", osplatfirewallrule.szApplication);
        *a_pblFound = strcasecmp(osplatfirewallrule.szApplication, a_szProgram) == 0 && osplatfirewallrule.blEnabled &&
                      osplatfirewallrule.lAction == OS_PLATFW_ACTION_ALLOW;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, *a_pblFound ? "usbpnp>>> firewall found <%s>" : "usbpnp>>> firewall not found <%s>",
                 a_szProgram);
    return true;
}

bool FwProfiles(const OsPlatFirewallBackend *a_pbackend, int32_t *a_plProfiles)
{
    EOSSTS eossts = a_pbackend->pfnProfiles(a_pbackend->pvContext, a_plProfiles);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> firewall get_CurrentProfileTypes failed: 0x%08lx",
               static_cast<unsigned long>(eossts));
        return false;
    }
    int32_t lForced = g_poscfg != nullptr
                          ? static_cast<int32_t>(strtol(g_poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEFIREWALLPROFILE),
                                                        nullptr, 0))
                          : 0;
    // A nonzero ForceFirewallProfile replaces the current profiles outright. Otherwise the public
    // profile is dropped when another one is also active: PUBLIC | PRIVATE becomes PRIVATE, while
    // PUBLIC alone stays, so a machine whose only profile is public still gets a rule.
    if (lForced != 0) {
        *a_plProfiles = lForced;
    } else if ((*a_plProfiles & OS_PLATFW_PROFILE_PUBLIC) != 0 && (*a_plProfiles & ~OS_PLATFW_PROFILE_PUBLIC) != 0) {
        *a_plProfiles &= ~OS_PLATFW_PROFILE_PUBLIC;
    }
    OS_LOG_DEBUG(OS_LOGLEVEL_INFO, "usbpnp>>> firewall forcefirewallprofile=%d", static_cast<int>(*a_plProfiles));
    return true;
}

// Builds one rule in the table's order and adds it. The rule is for
// datagrams on port 5353 only: a port limit does not hold on a rule for
// every protocol.
bool FwRuleAdd(const OsPlatFirewallBackend *a_pbackend, const FwTexts &a_fwtexts, bool a_blIn, int32_t a_lProfiles)
{
    void *pvRule = nullptr;
    EOSSTS eossts = a_pbackend->pfnRuleNew(a_pbackend->pvContext, &pvRule);
    if (eossts != OS_STS_SUCCESS) {
        OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> firewall CoCreateInstance for Firewall Rule failed: 0x%08lx",
               static_cast<unsigned long>(eossts));
        return false;
    }
    // One entry per property, indexed by its EOSPLATFWPROPERTY value, so the table's order must
    // match that enumeration and its length must be OS_PLATFW_PROPERTIES. Each entry carries the
    // text and the number handed to pfnRuleSet.
    const struct {
        const char *szText;
        int32_t lNumber;
    } aValues[OS_PLATFW_PROPERTIES] = {
        {a_blIn ? a_fwtexts.szNameIn : a_fwtexts.szNameOut, 0},
        {a_blIn ? a_fwtexts.szDescriptionIn : a_fwtexts.szDescriptionOut, 0},
        {a_fwtexts.szProgram, 0},
        {nullptr, OS_FW_PROTOCOL_UDP},
        {nullptr, a_blIn ? OS_PLATFW_DIRECTION_IN : OS_PLATFW_DIRECTION_OUT},
        {"*", 0},
        {"5353", 0},
        {a_fwtexts.szGroup, 0},
        {nullptr, a_lProfiles},
        {nullptr, OS_PLATFW_ACTION_ALLOW},
        {"LAN", 0},
        {nullptr, 1},
    };
    // Setting stops at the first property that fails; that rule is then never added.
    for (int32_t l = 0; l < OS_PLATFW_PROPERTIES && eossts == OS_STS_SUCCESS; ++l) {
        auto eproperty = static_cast<EOSPLATFWPROPERTY>(l);
        eossts = a_pbackend->pfnRuleSet(a_pbackend->pvContext, pvRule, eproperty, aValues[l].szText, aValues[l].lNumber);
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> firewall put_%s failed: 0x%08lx", OsPlatFirewallPropertyName(eproperty),
                   static_cast<unsigned long>(eossts));
        }
    }
    if (eossts == OS_STS_SUCCESS) {
        eossts = a_pbackend->pfnRuleAdd(a_pbackend->pvContext, pvRule);
        if (eossts != OS_STS_SUCCESS) {
            OS_LOG(OS_LOGLEVEL_ERROR, "usbpnp>>> firewall Rule Add failed: 0x%08lx", static_cast<unsigned long>(eossts));
        }
    }
    // Released on every path once pfnRuleNew has succeeded, whether or not the add worked.
    a_pbackend->pfnRuleRelease(a_pbackend->pvContext, pvRule);
    if (eossts == OS_STS_SUCCESS) {
        OS_LOG_DEBUG(OS_LOGLEVEL_INFO, a_blIn ? "usbpnp>>> firewall In-Bound Rule Add succeeded..."
                                              : "usbpnp>>> firewall Out-Bound Rule Add succeeded...");
    }
    return eossts == OS_STS_SUCCESS;
}

// The rules for the program: found, or both added.
bool FwEnsureRules(const FwTexts &a_fwtexts)
{
    const OsPlatFirewallBackend *pbackend = OsPlatFirewall();
    bool blFound = false;
    // A listing failure stops everything, since without the list it cannot be known whether a rule
    // exists.
    if (!FwRuleExists(pbackend, a_fwtexts.szProgram, &blFound)) {
        return false;
    }
    if (blFound) {
        return true;
    }
    int32_t lProfiles = 0;
    // The outbound rule is tried only when the profiles were read and the inbound add worked. An
    // inbound rule added before an outbound failure stays in place.
    return FwProfiles(pbackend, &lProfiles) && FwRuleAdd(pbackend, a_fwtexts, true, lProfiles) &&
           FwRuleAdd(pbackend, a_fwtexts, false, lProfiles);
}

} // namespace

bool OsSocketFirewallSet(const char *a_szProgram, const char *a_szRuleName, const char *a_szDescription,
                         const char *a_szGroup, const char *a_szReserved, bool a_blForce)
{
    // Without a log folder there is no marker: never one at the root.
    const char *pszLogDirectory = OsCfgText(OS_CFGTAG_LOGDIRECTORY);
    char szMarker[OS_FW_PATH] = {};
    if (pszLogDirectory[0] != '\0') {
        SStrCpy(szMarker, sizeof(szMarker), pszLogDirectory);
        PathAppend(szMarker, sizeof(szMarker), "firewallset");
    }
    // a_blForce bypasses only the marker; the switch below is still checked.
    if (!a_blForce && szMarker[0] != '\0' && OsFileExists(szMarker)) {
        return false;
    }
    // Zero, whether unset or configured, refuses the call before any firewall access.
    if (FwSwitch() == 0) {
        return false;
    }
    FwTexts fwtexts{};
    if (!FwTextsMake(&fwtexts, a_szProgram, a_szRuleName, a_szDescription, a_szGroup, a_szReserved)) {
        return false;
    }
    FwTrace(fwtexts);
    bool blSet = FwEnsureRules(fwtexts);
    // The marker is written only after the rules were found or added, so a failed attempt is tried
    // again on the next call.
    if (blSet && szMarker[0] != '\0') {
        OsFileWriteFile(szMarker, "", 1, 1, -1, 0);
    }
    return blSet;
}
