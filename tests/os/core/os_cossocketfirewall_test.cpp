/*
 * Tests OsSocketFirewallSet against an in-memory firewall backend installed through
 * OsPlatFirewallSetBackend, which records each property the code sets and each rule it adds as
 * "Property=value" text. The fixture builds a configuration with the firewall forced on and
 * profile 0, points the log at the test folder, and removes the backend in TearDown. The backend
 * callbacks get no usable context, so they reach the fake through a global pointer that SetUp aims
 * at the fixture's member. The tests check the two rules built, when an existing rule makes adding
 * unneeded, how profiles are chosen, the guards that end a call early, and that two threads
 * building rules at once keep their rules apart.
 */
#include "os_cossocketfirewall.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "firewall.h"
#include "os_coscfg.h"
#include "os_coscfgbrand.h"
#include "os_coscfginfo.h"
#include "os_coslog.h"
#include "os_testenv.h"

namespace {

// A firewall policy in memory: its rules, the rules added, and a step to
// refuse.
struct FirewallTestFake {
    // Rules the system already holds, handed out as a pointer into this vector, so it must not
    // change while a call walks them.
    std::vector<OsPlatFirewallRule> vRules;
    // Current profile bits reported to the code; 1 unless a test sets another mask.
    int32_t lProfiles = 1;
    // Each added rule's property texts in the order they were set; tests compare whole rules
    // against it.
    std::vector<std::vector<std::string>> vvszAdded;
    // Texts of the rule being built; RuleNew clears it and RuleAdd copies it into vvszAdded.
    std::vector<std::string> vszBuilding;
    // Last protocol number set on the current rule, read when LocalPorts arrives.
    int32_t lProtocol = 0;
    int lRefuseSet = -1; // the n-th property set, counted over both rules
    // Counts every set call, the refused one too, since the increment comes before the comparison;
    // -1 in lRefuseSet therefore never matches.
    int lSets = 0;
    // While true, every RuleAdd fails and records nothing.
    bool blRefuseAdd = false;
};

// Aimed at the fixture's fake in SetUp; the callbacks dereference it with no null test, so they
// may run only between SetUp and TearDown.
FirewallTestFake *s_pfirewalltestfake = nullptr;

// Hands out the fake's stored rules as the system's current list, without copying them.
EOSSTS FirewallTestRules(void *, const OsPlatFirewallRule **a_pposplatfirewallrule, uint32_t *a_pu32Rules)
{
    *a_pposplatfirewallrule = s_pfirewalltestfake->vRules.data();
    *a_pu32Rules = static_cast<uint32_t>(s_pfirewalltestfake->vRules.size());
    return OS_STS_SUCCESS;
}

EOSSTS FirewallTestProfiles(void *, int32_t *a_plProfiles)
{
    *a_plProfiles = s_pfirewalltestfake->lProfiles;
    return OS_STS_SUCCESS;
}

// Uses the fake itself as the rule handle, so only one rule can be under construction at a time;
// starting one drops the texts and protocol left by the last.
EOSSTS FirewallTestRuleNew(void *, void **a_ppvRule)
{
    s_pfirewalltestfake->vszBuilding.clear();
    s_pfirewalltestfake->lProtocol = 0;
    *a_ppvRule = s_pfirewalltestfake;
    return OS_STS_SUCCESS;
}

// Records each property as Name=value, using the number when no text is given. Example: with
// lRefuseSet 18, the nineteenth call overall fails before anything is recorded.
EOSSTS FirewallTestRuleSet(void *, void *, EOSPLATFWPROPERTY a_eproperty, const char *a_szText, int32_t a_lNumber)
{
    FirewallTestFake &fake = *s_pfirewalltestfake;
    if (fake.lSets++ == fake.lRefuseSet) {
        return OS_STS_FAIL;
    }
    if (a_eproperty == OS_PLATFW_PROTOCOL) {
        fake.lProtocol = a_lNumber;
    }
    // As the system's policy: no port limit on a rule for every protocol.
    if (a_eproperty == OS_PLATFW_LOCALPORTS && fake.lProtocol == 256) {
        return OS_STS_FAIL;
    }
    fake.vszBuilding.push_back(std::string(OsPlatFirewallPropertyName(a_eproperty)) + "=" +
                               (a_szText != nullptr ? a_szText : std::to_string(a_lNumber)));
    return OS_STS_SUCCESS;
}

// Commits the texts built so far; a refusal leaves vvszAdded unchanged.
EOSSTS FirewallTestRuleAdd(void *, void *)
{
    if (s_pfirewalltestfake->blRefuseAdd) {
        return OS_STS_FAIL;
    }
    s_pfirewalltestfake->vvszAdded.push_back(s_pfirewalltestfake->vszBuilding);
    return OS_STS_SUCCESS;
}

// Nothing to free: the handle is the shared fake.
void FirewallTestRuleRelease(void *, void *) {}

// Callbacks in the order the backend structure declares them; the last slot stays null.
const OsPlatFirewallBackend s_osplatfirewallbackendTest = {
    FirewallTestRules,   FirewallTestProfiles,    FirewallTestRuleNew, FirewallTestRuleSet,
    FirewallTestRuleAdd, FirewallTestRuleRelease, nullptr};

class FirewallTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
        static const char s_aszVersion[OS_CFG_VERSIONTEXTS][OS_CFG_VERSIONSIZE] = {"03", "00", "00", "00",
                                                                                    "18", "05", "2018"};
        m_poscfg = new COsCfg("flashtender", OS_CFGENTITY_APPLICATION, nullptr, s_aszVersion, 0, "/opt/zorva/flashtender");
        // The configuration points the log at its own folder: back to the test's.
        g_poslog->Configure(LogPath().c_str(), g_poslog->IsDebug(), nullptr, nullptr);
        m_szLogDirectory = Dir();
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_LOGDIRECTORY, m_szLogDirectory.c_str());
        // Firewall forced on and no forced profile (0), so each test starts from a call that adds
        // rules.
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEFIREWALL, "1");
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEFIREWALLPROFILE, "0");
        // The fake must be in place before the backend is installed, since any call through the
        // backend reads it.
        s_pfirewalltestfake = &m_fake;
        OsPlatFirewallSetBackend(&s_osplatfirewallbackendTest);
    }
    void TearDown() override
    {
        // Backend removed first so no later call reaches the fake, whose storage ends with the
        // fixture.
        OsPlatFirewallSetBackend(nullptr);
        // A test may set the switch; left set, it would decide later tests' calls.
        unsetenv("ZVS_FORCEFIREWALL");
        delete m_poscfg;
        OsCfgOsInfoReset();
        OsTestServicesEnv::TearDown();
    }

    // Installs the rules for the fixed program; a_blForce true lets a call go on though the marker
    // file exists, as the repeated Set(true) calls show.
    bool Set(bool a_blForce = false)
    {
        return OsSocketFirewallSet("/opt/zorva/flashtender", "Scanners", "Finds scanners", "Zorva", "", a_blForce);
    }
    // True once a successful call has written the firewallset marker in the test folder.
    bool Marker() const { return OsTestExists(PathOf("firewallset")); }

    COsCfg *m_poscfg = nullptr;
    std::string m_szLogDirectory;
    FirewallTestFake m_fake;
};

} // namespace

// Each rule takes twelve properties, so two rules mean 24 set calls; the second plain Set finds
// the marker and adds nothing.
TEST_F(FirewallTest, AddsAnInboundAndAnOutboundDatagramRule)
{
    EXPECT_TRUE(Set());
    std::vector<std::vector<std::string>> vvszExpected = {
        {"Name=Scanners (in)", "Description=Finds scanners (in)", "ApplicationName=/opt/zorva/flashtender",
         "Protocol=17", "Direction=1", "LocalAddresses=*", "LocalPorts=5353", "Grouping=Zorva", "Profiles=1",
         "Action=1", "InterfaceTypes=LAN", "Enabled=1"},
        {"Name=Scanners (out)", "Description=Finds scanners (out)", "ApplicationName=/opt/zorva/flashtender",
         "Protocol=17", "Direction=2", "LocalAddresses=*", "LocalPorts=5353", "Grouping=Zorva", "Profiles=1",
         "Action=1", "InterfaceTypes=LAN", "Enabled=1"}};
    EXPECT_EQ(vvszExpected, m_fake.vvszAdded);
    EXPECT_TRUE(Marker());
    EXPECT_FALSE(Set()) << "the marker ends a second call";
    EXPECT_EQ(2u, m_fake.vvszAdded.size());
}

// An existing rule stops the adding only when its program matches regardless of case, it allows,
// and it is enabled; every other case adds both rules. The call returns true and writes the marker
// even when nothing is added.
TEST_F(FirewallTest, OnlyAnEnabledAllowRuleCounts)
{
    struct {
        OsPlatFirewallRule osplatfirewallrule;
        bool blAdds;
    } aCases[] = {
        {{"/OPT/Zorva/FlashTender", OS_PLATFW_ACTION_ALLOW, OS_PLATFW_DIRECTION_IN, true}, false},
        {{"/opt/zorva/flashtender", OS_PLATFW_ACTION_ALLOW, OS_PLATFW_DIRECTION_IN, false}, true},
        {{"/opt/zorva/flashtender", 0, OS_PLATFW_DIRECTION_IN, true}, true},
        {{"/opt/zorva/other", OS_PLATFW_ACTION_ALLOW, OS_PLATFW_DIRECTION_IN, true}, true},
        {{nullptr, OS_PLATFW_ACTION_ALLOW, OS_PLATFW_DIRECTION_IN, true}, true},
    };
    for (const auto &acase : aCases) {
        // Set(true) below keeps the marker from the previous case from ending the call.
        m_fake.vRules = {acase.osplatfirewallrule};
        m_fake.vvszAdded.clear();
        EXPECT_TRUE(Set(true));
        EXPECT_EQ(acase.blAdds ? 2u : 0u, m_fake.vvszAdded.size()) << acase.osplatfirewallrule.lAction;
        EXPECT_TRUE(Marker());
    }
}

// With no forced profile, the public bit 4 is dropped when another bit is also set: 5 gives 1, 7
// gives 3, while 4 alone stays 4. A forced value of 2 replaces the current mask.
TEST_F(FirewallTest, ProfilesDropThePublicOneBesideAnother)
{
    struct {
        int32_t lCurrent;
        const char *szForced;
        const char *szExpected;
    } aCases[] = {{1 | 4, "0", "Profiles=1"}, {4, "0", "Profiles=4"}, {1 | 2 | 4, "0", "Profiles=3"}, {1 | 4, "2", "Profiles=2"}};
    for (const auto &acase : aCases) {
        m_fake.lProfiles = acase.lCurrent;
        m_fake.vvszAdded.clear();
        g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEFIREWALLPROFILE, acase.szForced);
        ASSERT_TRUE(Set(true));
        // Index 8 is the Profiles entry in the property order the first test checks.
        EXPECT_EQ(acase.szExpected, m_fake.vvszAdded[0][8]);
    }
}

TEST_F(FirewallTest, GuardsAndFailuresEndWithFalse)
{
    // An existing marker ends a plain call before any rule is started.
    OsTestWriteFile(PathOf("firewallset"), "");
    EXPECT_FALSE(Set()) << "the marker";
    EXPECT_TRUE(m_fake.vszBuilding.empty());
    // ZVS_FORCEFIREWALL, when set, decides alone: 0 ends a forced call though the configuration
    // says 1, and 1 lets it run though the configuration says 0.
    setenv("ZVS_FORCEFIREWALL", "0", 1);
    EXPECT_FALSE(Set(true)) << "the switch overrides the configuration";
    setenv("ZVS_FORCEFIREWALL", "1", 1);
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEFIREWALL, "0");
    EXPECT_TRUE(Set(true)) << "and turns it on";
    unsetenv("ZVS_FORCEFIREWALL");
    EXPECT_FALSE(Set(true)) << "ForceFirewall 0";
    g_poscfg->Set(OS_CFGSECTION_MAIN, OS_CFGTAG_FORCEFIREWALL, "1");

    // 260 characters of name, longer than the call accepts; it fails and logs before building any
    // rule.
    std::string szLong(260, 'n');
    EXPECT_FALSE(OsSocketFirewallSet(nullptr, szLong.c_str(), "", "", "", true));
    EXPECT_NE("", LogLine("usbpnp>>> firewall text too long..."));

    remove(PathOf("firewallset").c_str());
    m_fake.vvszAdded.clear();
    m_fake.lSets = 0;
    // Sets are counted from 0 over both rules, twelve per rule, so index 18 is the second rule's
    // seventh property, LocalPorts, after Name, Description, ApplicationName, Protocol, Direction
    // and LocalAddresses.
    m_fake.lRefuseSet = 12 + 6;
    EXPECT_FALSE(Set());
    EXPECT_EQ(1u, m_fake.vvszAdded.size()) << "the inbound rule already added stays";
    EXPECT_NE("", LogLine("usbpnp>>> firewall put_LocalPorts failed: 0x00000001"));
    EXPECT_FALSE(Marker());

    m_fake.lRefuseSet = -1;
    m_fake.blRefuseAdd = true;
    EXPECT_FALSE(Set());
    EXPECT_NE("", LogLine("usbpnp>>> firewall Rule Add failed: 0x00000001"));

    // With no backend the call fails at once and logs, even when forced.
    OsPlatFirewallSetBackend(nullptr);
    EXPECT_FALSE(Set(true)) << "the system has no firewall to ask";
    EXPECT_NE("", LogLine("usbpnp>>> firewall not available on this system..."));
    EXPECT_FALSE(Marker());
}

namespace {

// Rules built at the same time by two threads, each rule an object of its
// own; both builders meet after the rule's name before they go on.
struct FirewallTestRace {
    // Guards lAtName and vNameProgram, which both threads touch.
    std::mutex mutex;
    std::condition_variable condition;
    // Number of builders that have reached a Name property; each waits until it is at least 2.
    int lAtName = 0;
    // Name and program of each rule added, in the order the adds happened.
    std::vector<std::pair<std::string, std::string>> vNameProgram;
};

FirewallTestRace *s_pfirewalltestrace = nullptr;

// Each rule gets its own heap pair, freed by FirewallRaceRuleRelease, so two threads never share a
// handle.
EOSSTS FirewallRaceRuleNew(void *, void **a_ppvRule)
{
    *a_ppvRule = new std::pair<std::string, std::string>();
    return OS_STS_SUCCESS;
}

// Keeps only the program and the name; at the name it waits up to five seconds for the other
// thread, so both threads hold rules under construction at the same moment. Once lAtName reaches 2
// with the first rules, later names pass at once.
EOSSTS FirewallRaceRuleSet(void *, void *a_pvRule, EOSPLATFWPROPERTY a_eproperty, const char *a_szText, int32_t)
{
    auto *pnameprogram = static_cast<std::pair<std::string, std::string> *>(a_pvRule);
    if (a_eproperty == OS_PLATFW_APPLICATIONNAME) {
        pnameprogram->second = a_szText;
    }
    if (a_eproperty != OS_PLATFW_NAME) {
        return OS_STS_SUCCESS;
    }
    pnameprogram->first = a_szText;
    std::unique_lock<std::mutex> lock(s_pfirewalltestrace->mutex);
    ++s_pfirewalltestrace->lAtName;
    s_pfirewalltestrace->condition.notify_all();
    s_pfirewalltestrace->condition.wait_for(lock, std::chrono::seconds(5),
                                            [] { return s_pfirewalltestrace->lAtName >= 2; });
    return OS_STS_SUCCESS;
}

EOSSTS FirewallRaceRuleAdd(void *, void *a_pvRule)
{
    // Both threads add rules, so the shared list is only touched under the mutex.
    std::lock_guard<std::mutex> lock(s_pfirewalltestrace->mutex);
    s_pfirewalltestrace->vNameProgram.push_back(*static_cast<std::pair<std::string, std::string> *>(a_pvRule));
    return OS_STS_SUCCESS;
}

void FirewallRaceRuleRelease(void *, void *a_pvRule)
{
    delete static_cast<std::pair<std::string, std::string> *>(a_pvRule);
}

} // namespace

// Thread B runs in the background while A runs here; each call adds two rules, so four are
// expected, and each must carry the program of the thread whose name it bears.
TEST_F(FirewallTest, TwoThreadsEachBuildTheirOwnRules)
{
    FirewallTestRace race;
    s_pfirewalltestrace = &race;
    const OsPlatFirewallBackend osplatfirewallbackend = {
        FirewallTestRules,   FirewallTestProfiles,    FirewallRaceRuleNew, FirewallRaceRuleSet,
        FirewallRaceRuleAdd, FirewallRaceRuleRelease, nullptr};
    OsPlatFirewallSetBackend(&osplatfirewallbackend);
    std::thread thread([] { OsSocketFirewallSet("/opt/b/program", "B", "b", "Zorva", "", true); });
    EXPECT_TRUE(OsSocketFirewallSet("/opt/a/program", "A", "a", "Zorva", "", true));
    thread.join();
    // Swaps back before the local backend and race end with this function.
    OsPlatFirewallSetBackend(&s_osplatfirewallbackendTest);
    ASSERT_EQ(race.vNameProgram.size(), 4u);
    for (const auto &nameprogram : race.vNameProgram) {
        // Names start with the A or B text each thread passed.
        std::string szWanted = nameprogram.first[0] == 'A' ? "/opt/a/program" : "/opt/b/program";
        EXPECT_EQ(nameprogram.second, szWanted) << nameprogram.first;
    }
}
