/*
 * Holds the firewall back end in use behind an atomic pointer. The pointer starts at a built-in
 * table whose steps all answer OS_STS_NOTSUPPORTED and whose release does nothing. OsPlatFirewall
 * reads the pointer, and OsPlatFirewallSetBackend replaces it, with null putting the built-in
 * table back, so readers never get null. An installed table is kept by pointer, not copied, so it
 * must stay alive while it is installed.
 */
#include "firewall.h"

#include <atomic>

namespace {

EOSSTS NoRules(void *, const OsPlatFirewallRule **, uint32_t *)
{
    return OS_STS_NOTSUPPORTED;
}

EOSSTS NoProfiles(void *, int32_t *)
{
    return OS_STS_NOTSUPPORTED;
}

EOSSTS NoRuleNew(void *, void **)
{
    return OS_STS_NOTSUPPORTED;
}

EOSSTS NoRuleSet(void *, void *, EOSPLATFWPROPERTY, const char *, int32_t)
{
    return OS_STS_NOTSUPPORTED;
}

EOSSTS NoRuleAdd(void *, void *)
{
    return OS_STS_NOTSUPPORTED;
}

void NoRuleRelease(void *, void *) {}

// The context is null because none of these steps reads it.
constexpr OsPlatFirewallBackend s_osplatfirewallbackendSystem = {NoRules,   NoProfiles, NoRuleNew, NoRuleSet,
                                                                 NoRuleAdd, NoRuleRelease, nullptr};

// Atomic, so a load in OsPlatFirewall and a store in the setter on different threads do not race;
// only the pointer is swapped.
std::atomic<const OsPlatFirewallBackend *> s_posplatfirewallbackend{&s_osplatfirewallbackendSystem};

} // namespace

const OsPlatFirewallBackend *OsPlatFirewall()
{
    return s_posplatfirewallbackend.load();
}

void OsPlatFirewallSetBackend(const OsPlatFirewallBackend *a_posplatfirewallbackend)
{
    s_posplatfirewallbackend.store(a_posplatfirewallbackend != nullptr ? a_posplatfirewallbackend
                                                                       : &s_osplatfirewallbackendSystem);
}

const char *OsPlatFirewallPropertyName(EOSPLATFWPROPERTY a_eproperty)
{
    static const char *const s_aszNames[OS_PLATFW_PROPERTIES] = {
        "Name",           "Description", "ApplicationName", "Protocol", "Direction", "LocalAddresses",
        "LocalPorts",     "Grouping",    "Profiles",        "Action",   "InterfaceTypes", "Enabled"};
    // Any value outside 0 to OS_PLATFW_PROPERTIES - 1, the count itself included, gives "?".
    return a_eproperty >= 0 && a_eproperty < OS_PLATFW_PROPERTIES ? s_aszNames[a_eproperty] : "?";
}
