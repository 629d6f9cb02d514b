/*
 * Unit tests for COsUsbProbeTable, which keeps a found table and a registered table of OsUsbInfo
 * records, plus a current record. Tests fill the tables with AddFound and AddRegistered after
 * Allocate. They read the tables back through three walks: GetFirst/GetNext,
 * GetFirstModel/GetNextModel and GetFirstDevice/GetNextDevice. They also inspect public members
 * such as m_lFoundCount and m_osusbinfoCurrent directly. The cursor mode passed to the constructor
 * decides whether the device walk keeps a cursor of its own or moves m_lFoundCount. Other tests
 * cover ReadOptions, SortModelsFirst, TakeCurrentFromModels and Simulate.
 */
#include "usb/devicelist/os_cosusbprobetable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os_coslog.h"
#include "os_testenv.h"

namespace {

class ProbeTableTest : public OsTestServicesEnv {
protected:
    void SetUp() override
    {
        OsTestServicesEnv::SetUp();
        // Debug logging is turned on before each test; the LogLine checks below look for lines the
        // table writes.
        g_poslog->SetDebug(1);
    }
};

// Returns a zeroed record with only the wire, group and model set; the wire defaults to USB.
OsUsbFind ProbeTableRecord(const char *a_szGroup, const char *a_szModel, EOSUSBWIRE a_eosusbwire = OS_USBWIRE_USB)
{
    OsUsbFind osusbfind{};
    osusbfind.eosusbwire = a_eosusbwire;
    OsUsbFieldSet(osusbfind.szGroup, a_szGroup);
    OsUsbFieldSet(osusbfind.szModelName, a_szModel);
    return osusbfind;
}

// Turns a null record into the text "(null)", so missing and present records compare as strings in
// EXPECT_EQ.
std::string ProbeTableModel(const OsUsbInfo *a_posusbinfo)
{
    return a_posusbinfo == nullptr ? "(null)" : a_posusbinfo->osusbfind.szModelName;
}

TEST_F(ProbeTableTest, GetFirstHandsOutTheCurrentRecordForTheFirstModelsEntryOnly)
{
    COsUsbProbeTable table(OS_USBPROBE_DEVICECURSOR_OWN);
    ASSERT_TRUE(table.Allocate());
    for (const char *psz : {"flatbed", "models", "models"}) {
        // Each model name carries the found count at the time of its add, so the three records
        // read flatbed0, models1 and models2.
        OsUsbFind osusbfind = ProbeTableRecord(psz, (std::string(psz) + std::to_string(table.m_lFoundCount)).c_str());
        ASSERT_NE(table.AddFound(&osusbfind), nullptr);
    }
    OsUsbFieldSet(table.m_osusbinfoCurrent.osusbfind.szModelName, "current");
    table.m_osusbinfoCurrent.osusbfind.eosusbwire = OS_USBWIRE_USB;

    std::vector<std::string> aszWalk;
    // GetFirst/GetNext hands out m_osusbinfoCurrent in place of the first models entry only. The
    // second models entry, models2, comes out as itself.
    for (OsUsbInfo *posusbinfo = table.GetFirst(); posusbinfo != nullptr; posusbinfo = table.GetNext()) {
        aszWalk.push_back(ProbeTableModel(posusbinfo));
    }
    EXPECT_EQ(aszWalk, (std::vector<std::string>{"flatbed0", "current", "models2"}));
    EXPECT_EQ(table.GetNext(), nullptr) << "past the end stays at the end";
    EXPECT_EQ(ProbeTableModel(table.GetFirst()), "flatbed0") << "GetFirst sets the flag again";
    EXPECT_EQ(ProbeTableModel(table.GetNext()), "current");
}

TEST_F(ProbeTableTest, CursorsStartAtZeroSoANextBeforeAnyFirstReadsEntryOne)
{
    // Runs the same checks in both cursor modes, on three entries a, b and c, each added to both
    // tables.
    for (EOSUSBPROBEDEVICECURSOR eos : {OS_USBPROBE_DEVICECURSOR_OWN, OS_USBPROBE_DEVICECURSOR_FOUNDCOUNT}) {
        COsUsbProbeTable table(eos);
        ASSERT_TRUE(table.Allocate());
        for (const char *psz : {"a", "b", "c"}) {
            OsUsbFind osusbfind = ProbeTableRecord("flatbed", psz);
            table.AddFound(&osusbfind);
            table.AddRegistered(&osusbfind);
        }
        // In found-count mode the device cursor is m_lFoundCount, which stands at 3 after three
        // adds; zeroing it makes GetNextDevice read entry 1, b, like the other cursors.
        if (eos == OS_USBPROBE_DEVICECURSOR_FOUNDCOUNT) {
            table.m_lFoundCount = 0;
        }
        EXPECT_EQ(ProbeTableModel(table.GetNext()), "b");
        EXPECT_EQ(ProbeTableModel(table.GetNextModel()), "b");
        EXPECT_EQ(ProbeTableModel(table.GetNextDevice()), "b") << eos;
    }
}

TEST_F(ProbeTableTest, TheDeviceWalkMovesTheFoundCountOnlyWhereAskedTo)
{
    struct Case {
        EOSUSBPROBEDEVICECURSOR eos;
        int32_t lCountAfterFirst;
    };
    // With two entries, own-cursor mode leaves m_lFoundCount at 2 after GetFirstDevice, while
    // found-count mode resets it to 0. Each GetNextDevice then advances it, so both modes end at 2
    // once the walk meets the first empty entry.
    for (const Case &c : {Case{OS_USBPROBE_DEVICECURSOR_OWN, 2}, Case{OS_USBPROBE_DEVICECURSOR_FOUNDCOUNT, 0}}) {
        COsUsbProbeTable table(c.eos);
        ASSERT_TRUE(table.Allocate());
        for (const char *psz : {"a", "b"}) {
            OsUsbFind osusbfind = ProbeTableRecord("models", psz);
            table.AddFound(&osusbfind);
        }
        EXPECT_EQ(ProbeTableModel(table.GetFirstDevice()), "a");
        EXPECT_EQ(table.m_lFoundCount, c.lCountAfterFirst);
        EXPECT_EQ(ProbeTableModel(table.GetNextDevice()), "b");
        EXPECT_EQ(table.GetNextDevice(), nullptr);
        EXPECT_EQ(table.m_lFoundCount, 2) << "the walk ends on the first empty entry";
    }
}

TEST_F(ProbeTableTest, TablesStopAt128EntriesWithALogLine)
{
    COsUsbProbeTable table(OS_USBPROBE_DEVICECURSOR_OWN);
    ASSERT_TRUE(table.Allocate());
    OsUsbFind osusbfind = ProbeTableRecord("models", "m");
    // OS_USBPROBE_ENTRIES adds fill both tables. The next add to each returns null, writes that
    // table's own log line and leaves the found count at the limit.
    for (int32_t l = 0; l < OS_USBPROBE_ENTRIES; ++l) {
        ASSERT_NE(table.AddFound(&osusbfind), nullptr);
        ASSERT_NE(table.AddRegistered(&osusbfind), nullptr);
    }
    EXPECT_EQ(table.AddFound(&osusbfind), nullptr);
    EXPECT_EQ(table.AddRegistered(&osusbfind), nullptr);
    EXPECT_EQ(table.m_lFoundCount, OS_USBPROBE_ENTRIES);
    EXPECT_NE(LogLine("the found table is full"), "");
    EXPECT_NE(LogLine("the registered table is full"), "");

    // A model walk over a full registered table visits every entry and then returns null rather
    // than reading past the last slot.
    int32_t lWalked = 0;
    for (OsUsbInfo *posusbinfo = table.GetFirstModel(); posusbinfo != nullptr; posusbinfo = table.GetNextModel()) {
        ++lWalked;
    }
    EXPECT_EQ(lWalked, OS_USBPROBE_ENTRIES);
    EXPECT_EQ(table.GetNextModel(), nullptr);
    // Registered entries are stored as listed with their connection absent, while found entries
    // are stored as found.
    EXPECT_EQ(table.m_posusbinfoRegistered[0].lState, OS_USBPROBE_STATE_LISTED);
    EXPECT_EQ(table.m_posusbinfoRegistered[0].osusbfind.eosusbconnection, OS_USBPROBE_CONNECTION_ABSENT);
    EXPECT_EQ(table.m_posusbinfoFound[0].lState, OS_USBPROBE_STATE_FOUND);
}

TEST_F(ProbeTableTest, OptionsGiveSimulationModelAndFilter)
{
    struct Case {
        const char *szOptions;
        bool blSimulation;
        const char *szModel;
        const char *szFilter;
    };
    // Null and empty options leave simulation off. Simulation true takes mdl as the model, while
    // once sets the model to "*" whatever mdl says. Simulation false ignores mdl, but a
    // devicefilename still becomes the device file filter.
    const Case acase[] = {
        {nullptr, false, "", ""},
        {"", false, "", ""},
        {"<simulation>true</simulation><mdl>zx-9</mdl>", true, "zx-9", ""},
        {"<simulation>true</simulation>", true, "", ""},
        {"<simulation>once</simulation><mdl>zx-9</mdl>", true, "*", ""},
        {"<simulation>false</simulation><mdl>zx-9</mdl><devicefilename>\\\\.\\Usbscan3</devicefilename>", false, "",
         "\\\\.\\Usbscan3"},
    };
    for (const Case &c : acase) {
        COsUsbProbeTable table(OS_USBPROBE_DEVICECURSOR_OWN);
        table.ReadOptions(c.szOptions);
        EXPECT_EQ(table.IsSimulation(), c.blSimulation) << (c.szOptions ? c.szOptions : "(null)");
        EXPECT_STREQ(table.m_szSimulationModel, c.szModel);
        EXPECT_STREQ(table.m_szDeviceFileFilter, c.szFilter);
    }
}

TEST_F(ProbeTableTest, OptionsEmptyModelAndFilterEachCallButNeverEndSimulation)
{
    COsUsbProbeTable table(OS_USBPROBE_DEVICECURSOR_OWN);
    table.ReadOptions("<simulation>true</simulation><mdl>zx-9</mdl><devicefilename>f</devicefilename>");
    // This call has none of the three tags, so it shows what every call resets: the model and the
    // filter, but not the simulation flag.
    table.ReadOptions("<other/>");
    EXPECT_TRUE(table.IsSimulation());
    EXPECT_STREQ(table.m_szSimulationModel, "");
    EXPECT_STREQ(table.m_szDeviceFileFilter, "");

    std::string szLong = "<simulation>true</simulation><mdl>" + std::string(64, 'm') + "</mdl>";
    table.ReadOptions(szLong.c_str());
    EXPECT_STREQ(table.m_szSimulationModel, "") << "a model that does not fit is not cut";
}

TEST_F(ProbeTableTest, SortPutsModelsAheadOfFlatbedAndKeepsOtherOrder)
{
    struct Case {
        std::vector<const char *> aszGroups;
        std::string szExpected;
        std::string szCurrent;
    };
    // Rows list the groups in the order they are added, then the order the device walk gives after
    // sorting, then the model TakeCurrentFromModels copies into the current record. Row three
    // stays as it was although models3 follows flatbed1, while row four moves models2 ahead of
    // flatbed1 and leaves other0 first.
    const Case acase[] = {
        {{"flatbed", "models"}, "models1 flatbed0", "models1"},
        {{"flatbed", "flatbed", "models", "models"}, "models2 models3 flatbed0 flatbed1", "models2"},
        {{"models", "flatbed", "other", "models"}, "models0 flatbed1 other2 models3", "models0"},
        {{"other", "flatbed", "models"}, "other0 models2 flatbed1", "models2"},
        {{"flatbed", "other"}, "flatbed0 other1", "none"},
    };
    for (const Case &c : acase) {
        COsUsbProbeTable table(OS_USBPROBE_DEVICECURSOR_OWN);
        ASSERT_TRUE(table.Allocate());
        // Seeding the current record with "none" lets the last check tell a record that was kept
        // from one that was taken.
        OsUsbFieldSet(table.m_osusbinfoCurrent.osusbfind.szModelName, "none");
        for (const char *psz : c.aszGroups) {
            OsUsbFind osusbfind =
                ProbeTableRecord(psz, (std::string(psz) + std::to_string(table.m_lFoundCount)).c_str());
            table.AddFound(&osusbfind);
        }
        table.SortModelsFirst();
        std::string szOrder;
        for (OsUsbInfo *posusbinfo = table.GetFirstDevice(); posusbinfo != nullptr;
             posusbinfo = table.GetNextDevice()) {
            szOrder += (szOrder.empty() ? "" : " ") + ProbeTableModel(posusbinfo);
        }
        EXPECT_EQ(szOrder, c.szExpected);
        EXPECT_EQ(table.TakeCurrentFromModels(), c.szCurrent != "none");
        // In the last row there is no models entry, so TakeCurrentFromModels returns false and the
        // current record still reads "none".
        EXPECT_EQ(ProbeTableModel(&table.m_osusbinfoCurrent), c.szCurrent) << "kept when there is no models entry";
    }
}

TEST_F(ProbeTableTest, SimulateChoosesTheRequestedOrTheDefaultModel)
{
    struct Case {
        const char *szOptions;
        bool blUsbOnly;
        bool blEmptyTakesDefault;
        const char *szModel;
        const char *szLog;
    };
    // Registered: a (ether), b (usb, default), c (usb).
    const Case acase[] = {
        {"<simulation>once</simulation>", false, false, "b", "simulation is 'once': first model found is <b>"},
        {"<simulation>true</simulation><mdl>c</mdl>", true, false, "c", "requested and found is <c>"},
        {"<simulation>true</simulation><mdl>a</mdl>", false, false, "a", "requested and found is <a>"},
        {"<simulation>true</simulation><mdl>a</mdl>", true, false, "b",
         "simulation model <a> requested and NOT found; defaulting to model <b>"},
        {"<simulation>true</simulation><mdl>C</mdl>", false, false, "b", "NOT found; defaulting to model <b>"},
        {"<simulation>true</simulation>", false, true, "b", "first model found is <b>"},
        {"<simulation>true</simulation>", false, false, "earlier", "(simulation)"},
    };
    // The rows show how Simulate chooses a model. The ether model a is passed over when blUsbOnly
    // is set, so a request for a falls back to the default b. Matching is case sensitive, so C
    // does not find c. With once and no request, the choice is b.
    for (const Case &c : acase) {
        // An earlier found record sits at index 0. Every row expects Simulate to overwrite that
        // slot with the simulated device fields, leave the found count at 1, and copy the result
        // byte for byte into the current record.
        COsUsbProbeTable table(OS_USBPROBE_DEVICECURSOR_FOUNDCOUNT);
        ASSERT_TRUE(table.Allocate());
        OsUsbFind osusbfindA = ProbeTableRecord("models", "a", OS_USBWIRE_ETHER);
        OsUsbFind osusbfindB = ProbeTableRecord("models", "b");
        osusbfindB.blSimDefault = 1;
        OsUsbFind osusbfindC = ProbeTableRecord("flatbed", "c");
        for (const OsUsbFind *posusbfind : {&osusbfindA, &osusbfindB, &osusbfindC}) {
            table.AddRegistered(posusbfind);
        }
        OsUsbFind osusbfindEarlier = ProbeTableRecord("models", "earlier");
        // Used by the last row: with no mdl and blEmptyTakesDefault false, Simulate keeps this
        // record's model, earlier, and fills in only the simulated device fields.
        OsUsbFieldSet(osusbfindEarlier.szFolder, "kept");
        table.AddFound(&osusbfindEarlier);
        table.ReadOptions(c.szOptions);

        ASSERT_EQ(table.Simulate(c.blUsbOnly, c.blEmptyTakesDefault), OS_STS_SUCCESS) << c.szOptions;
        const OsUsbInfo &osusbinfo = table.m_posusbinfoFound[0];
        EXPECT_EQ(ProbeTableModel(&osusbinfo), c.szModel) << c.szOptions;
        EXPECT_STREQ(osusbinfo.osusbfind.szDevicefilename, "\\\\.\\Usbscan999");
        EXPECT_STREQ(osusbinfo.osusbfind.szSerialNumber, "0000000000000000");
        EXPECT_EQ(osusbinfo.osusbfind.eosusbversion, OS_USBVERSION_USB20);
        EXPECT_EQ(osusbinfo.osusbfind.eosusbconnection, OS_USBPROBE_CONNECTION_PRESENT);
        EXPECT_EQ(osusbinfo.lState, OS_USBPROBE_STATE_FOUND);
        EXPECT_EQ(memcmp(&table.m_osusbinfoCurrent, &osusbinfo, sizeof(osusbinfo)), 0);
        EXPECT_EQ(table.m_lFoundCount, 1);
        EXPECT_NE(LogLine(c.szLog), "") << c.szLog;
    }
}

// With nothing registered there is no model to simulate, so Simulate answers OS_STS_NOMORE and
// adds no found entry.
TEST_F(ProbeTableTest, SimulateWithoutRegisteredModelsFindsNothing)
{
    COsUsbProbeTable table(OS_USBPROBE_DEVICECURSOR_OWN);
    ASSERT_TRUE(table.Allocate());
    table.ReadOptions("<simulation>once</simulation>");
    EXPECT_EQ(table.Simulate(false, true), OS_STS_NOMORE);
    EXPECT_EQ(table.m_lFoundCount, 0);
    EXPECT_EQ(table.GetFirst(), nullptr);
}

// Without Allocate there are no tables, so the add fails and every walk and TakeCurrentFromModels
// answer null or false.
TEST_F(ProbeTableTest, WalksOfAnUnallocatedTableFindNothing)
{
    COsUsbProbeTable table(OS_USBPROBE_DEVICECURSOR_OWN);
    OsUsbFind osusbfind = ProbeTableRecord("models", "m");
    EXPECT_EQ(table.AddFound(&osusbfind), nullptr);
    EXPECT_EQ(table.GetFirst(), nullptr);
    EXPECT_EQ(table.GetFirstModel(), nullptr);
    EXPECT_EQ(table.GetFirstDevice(), nullptr);
    EXPECT_FALSE(table.TakeCurrentFromModels());
}

} // namespace
