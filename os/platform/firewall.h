// The system firewall's rule policy. This edition has no firewall service
// to talk to: the system back end answers OS_STS_NOTSUPPORTED to every
// step. Tests install a back end of their own.
#pragma once

#include <cstdint>

#include "os_types.h"

// A rule's properties, in the order they are set on a new rule.
enum EOSPLATFWPROPERTY : int32_t {
    OS_PLATFW_NAME,
    OS_PLATFW_DESCRIPTION,
    OS_PLATFW_APPLICATIONNAME,
    OS_PLATFW_PROTOCOL,
    OS_PLATFW_DIRECTION,
    OS_PLATFW_LOCALADDRESSES,
    OS_PLATFW_LOCALPORTS,
    OS_PLATFW_GROUPING,
    OS_PLATFW_PROFILES,
    OS_PLATFW_ACTION,
    OS_PLATFW_INTERFACETYPES,
    OS_PLATFW_ENABLED,
    OS_PLATFW_PROPERTIES
};

constexpr int32_t OS_PLATFW_ACTION_ALLOW = 1;
constexpr int32_t OS_PLATFW_DIRECTION_IN = 1;
constexpr int32_t OS_PLATFW_DIRECTION_OUT = 2;
constexpr int32_t OS_PLATFW_PROFILE_PUBLIC = 4;

// One existing rule as the policy lists it.
struct OsPlatFirewallRule {
    const char *szApplication; // null when the rule names no program
    int32_t lAction;
    int32_t lDirection;
    bool blEnabled;
};

// The steps of the policy. A rule is built property by property (a text
// or a number, as the property takes) and then added.
struct OsPlatFirewallBackend {
    EOSSTS (*pfnRules)(void *a_pvContext, const OsPlatFirewallRule **a_pposplatfirewallrule, uint32_t *a_pu32Rules);
    EOSSTS (*pfnProfiles)(void *a_pvContext, int32_t *a_plProfiles);
    EOSSTS (*pfnRuleNew)(void *a_pvContext, void **a_ppvRule);
    EOSSTS (*pfnRuleSet)(void *a_pvContext, void *a_pvRule, EOSPLATFWPROPERTY a_eproperty, const char *a_szText,
                         int32_t a_lNumber);
    EOSSTS (*pfnRuleAdd)(void *a_pvContext, void *a_pvRule);
    void (*pfnRuleRelease)(void *a_pvContext, void *a_pvRule);
    void *pvContext;
};

// The back end in use: the system's unless a test installed another.
const OsPlatFirewallBackend *OsPlatFirewall();
// Null restores the system's.
void OsPlatFirewallSetBackend(const OsPlatFirewallBackend *a_posplatfirewallbackend);
// The property's name as the policy spells it, for messages.
const char *OsPlatFirewallPropertyName(EOSPLATFWPROPERTY a_eproperty);
