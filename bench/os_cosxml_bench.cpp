// Throughput of the XML document object against pugixml and expat, on a
// large device list and on a batch of small task replies.
//
// Every parser does the same work: parse a text, then visit every element,
// attribute and text once, summing their lengths. Only the text of an
// element without child elements counts, so that the white space between
// elements (which pugixml drops and expat reports) stays out of the sum; the
// program refuses to run when the three sums differ.
//
// Each text is measured three ways: parse and walk together, the parse
// alone, and the walk alone over a document parsed beforehand (expat builds
// nothing to walk, so its walk is its parse). The reused runs keep one
// document object (one pugixml document, one expat parser reset between
// texts), as a reader of many replies would; the fresh runs build a new one
// for every text, which for COsXml includes growing its atom array from
// nothing. The fresh parses of device lists of 1, 16 and 64 MiB show that
// this growth stays linear in the size of the document.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "os_cosmem.h"
#include "os_cosxml.h"
#include "os_cosxmltask.h"

namespace {

constexpr int OS_XMLBENCH_DEVICES = 4000;
constexpr int OS_XMLBENCH_REPLIES = 512;

std::string *s_pszDeviceList = nullptr;
std::vector<std::string> *s_paszReplies = nullptr;

std::string Format(const char *a_szFormat, int a_n)
{
    char sz[512];
    snprintf(sz, sizeof(sz), a_szFormat, a_n, a_n, a_n, a_n);
    return sz;
}

// A device list as the device-list writer lays it out: CRLF lines, tab
// indentation, CDATA around free text, with a few attributes added.
std::string MakeDeviceList(int a_nDevices)
{
    std::string sz = "<devicelist>\r\n";
    for (int n = 0; n < a_nDevices; ++n) {
        sz += Format("\t<device index='%d' state='present'>\r\n"
                     "\t\t<group>group%d</group>\r\n"
                     "\t\t<devicetype>sheetfed</devicetype>\r\n"
                     "\t\t<model><![CDATA[Model %d <duplex>]]></model>\r\n"
                     "\t\t<devicefriendlyname><![CDATA[Scanner %d on the desk]]></devicefriendlyname>\r\n",
                     n);
        sz += "\t\t<folder><![CDATA[/var/lib/zvs/devices]]></folder>\r\n";
        if (n % 2 == 0) {
            sz += Format("\t\t<usb bus='1' port='%d'>\r\n"
                         "\t\t\t<vid>0x4a1</vid>\r\n\t\t\t<pid>0x%x</pid>\r\n"
                         "\t\t\t<mfg><![CDATA[Maker]]></mfg>\r\n\t\t\t<mdl><![CDATA[M%d]]></mdl>\r\n"
                         "\t\t\t<serialnumber><![CDATA[SN%08d]]></serialnumber>\r\n",
                         n);
            sz += "\t\t\t<devicefilename><![CDATA[/dev/bus/usb/001/004]]></devicefilename>\r\n"
                  "\t\t\t<speed><![CDATA[0x200]]></speed>\r\n\t\t</usb>\r\n";
        } else {
            sz += Format("\t\t<ether adapter='eth%d' mode='dhcp'>\r\n"
                         "\t\t\t<vid>0x4a1</vid>\r\n\t\t\t<pid>0x%x</pid>\r\n"
                         "\t\t\t<mfg><![CDATA[Maker]]></mfg>\r\n\t\t\t<mdl><![CDATA[M%d]]></mdl>\r\n"
                         "\t\t\t<serialnumber><![CDATA[SN%08d]]></serialnumber>\r\n",
                         n);
            sz += Format("\t\t\t<nicfriendlyname><![CDATA[Ethernet %d]]></nicfriendlyname>\r\n"
                         "\t\t\t<nicguid>{0000%04d-0000-0000-0000-000000000000}</nicguid>\r\n"
                         "\t\t\t<ipv4><![CDATA[10.0.%d.%d]]></ipv4>\r\n",
                         n % 250);
            sz += "\t\t\t<mdnsname><![CDATA[scanner.local]]></mdnsname>\r\n\t\t\t<adapterindex>3</adapterindex>\r\n"
                  "\t\t\t<lockportin>9200</lockportin>\r\n\t\t\t<lockportout>9201</lockportout>\r\n"
                  "\t\t\t<eventportin>9202</eventportin>\r\n\t\t\t<tls>on</tls>\r\n"
                  "\t\t\t<mdnsneeded>false</mdnsneeded>\r\n\t\t</ether>\r\n";
        }
        sz += "\t</device>\r\n";
    }
    return sz + "</devicelist>";
}

// The ready-made replies and replies built by the task writer, as a driver
// session receives them.
std::vector<std::string> MakeReplies(int a_nReplies)
{
    const char *aszReady[] = {COsXmlTask::ReplySuccess(), COsXmlTask::ReplyBusy(), COsXmlTask::ReplyFail(),
                              COsXmlTask::ReplyNotOwner()};
    std::vector<std::string> asz;
    COsXmlTask osxmltask;
    for (int n = 0; n < a_nReplies; ++n) {
        if (n % 2 == 0) {
            asz.emplace_back(aszReady[(n / 2) % 4]);
            continue;
        }
        osxmltask.TaskBegin(n, n - 1, "success");
        osxmltask.ElementBegin("interfaceopen", 1);
        osxmltask.AddLong("interfaceid", n);
        osxmltask.AddText("scannername", "Scanner <front>");
        osxmltask.AddString("protocol", "zq2");
        osxmltask.AddUlong("timeout", 30000);
        osxmltask.ElementEnd("interfaceopen");
        osxmltask.TaskEnd();
        asz.emplace_back(osxmltask.GetBuffer());
    }
    return asz;
}

// ---- COsXml ----

// Walks the current element and its following siblings. An element's
// attributes are the atoms right after its own.
void VisitOsXml(COsXml &a_osxml, int32_t a_lAtoms, uint64_t &a_u64Sum)
{
    do {
        const OsXmlAtom *posxmlatom = a_osxml.NodeGetOsXmlAtom();
        a_u64Sum += static_cast<uint64_t>(posxmlatom->lName);
        for (int32_t l = 1; posxmlatom->lIndex + l < a_lAtoms && posxmlatom[l].eosxmltype == OS_XML_TYPE_PROPERTY &&
                            posxmlatom[l].lDepth == posxmlatom->lDepth;
             ++l) {
            a_u64Sum += static_cast<uint64_t>(posxmlatom[l].lName) + static_cast<uint64_t>(posxmlatom[l].lData);
        }
        a_osxml.NodePush();
        if (a_osxml.NodeChild() == OS_STS_SUCCESS) {
            VisitOsXml(a_osxml, a_lAtoms, a_u64Sum);
        } else {
            a_u64Sum += static_cast<uint64_t>(posxmlatom->lData);
        }
        a_osxml.NodePop();
    } while (a_osxml.NodeNext() == OS_STS_SUCCESS);
}


// ---- pugixml ----

void VisitPugi(const pugi::xml_node &a_node, uint64_t &a_u64Sum)
{
    a_u64Sum += strlen(a_node.name());
    for (const pugi::xml_attribute &attribute : a_node.attributes()) {
        a_u64Sum += strlen(attribute.name()) + strlen(attribute.value());
    }
    uint64_t u64Text = 0;
    bool blHasElement = false;
    for (const pugi::xml_node &child : a_node.children()) {
        if (child.type() == pugi::node_element) {
            blHasElement = true;
            VisitPugi(child, a_u64Sum);
        } else {
            u64Text += strlen(child.value());
        }
    }
    a_u64Sum += blHasElement ? 0 : u64Text;
}


// ---- expat ----

struct ExpatWalk {
    uint64_t u64Sum;
    // Per open element: the length of its text, or -1 once it has a child.
    std::vector<int64_t> as64Text;
};

void XMLCALL ExpatStart(void *a_pvWalk, const XML_Char *a_pszName, const XML_Char **a_apszAttributes)
{
    auto *pwalk = static_cast<ExpatWalk *>(a_pvWalk);
    if (!pwalk->as64Text.empty()) {
        pwalk->as64Text.back() = -1;
    }
    pwalk->as64Text.push_back(0);
    pwalk->u64Sum += strlen(a_pszName);
    for (const XML_Char **ppsz = a_apszAttributes; *ppsz != nullptr; ++ppsz) {
        pwalk->u64Sum += strlen(*ppsz);
    }
}

void XMLCALL ExpatEnd(void *a_pvWalk, const XML_Char *)
{
    auto *pwalk = static_cast<ExpatWalk *>(a_pvWalk);
    int64_t s64Text = pwalk->as64Text.back();
    pwalk->as64Text.pop_back();
    pwalk->u64Sum += s64Text < 0 ? 0 : static_cast<uint64_t>(s64Text);
}

void XMLCALL ExpatText(void *a_pvWalk, const XML_Char *, int a_lLength)
{
    auto *pwalk = static_cast<ExpatWalk *>(a_pvWalk);
    if (!pwalk->as64Text.empty() && pwalk->as64Text.back() >= 0) {
        pwalk->as64Text.back() += a_lLength;
    }
}

bool ParseWalkExpat(XML_Parser a_parser, const std::string &a_sz, uint64_t &a_u64Sum)
{
    ExpatWalk walk{0, {}};
    walk.as64Text.reserve(16);
    XML_ParserReset(a_parser, nullptr);
    XML_SetUserData(a_parser, &walk);
    XML_SetElementHandler(a_parser, ExpatStart, ExpatEnd);
    XML_SetCharacterDataHandler(a_parser, ExpatText);
    if (XML_Parse(a_parser, a_sz.data(), static_cast<int>(a_sz.size()), XML_TRUE) != XML_STATUS_OK) {
        return false;
    }
    a_u64Sum += walk.u64Sum;
    return true;
}

struct ExpatParserFree {
    void operator()(XML_Parser a_parser) const { XML_ParserFree(a_parser); }
};
using ExpatParser = std::unique_ptr<XML_ParserStruct, ExpatParserFree>;

// ---- the peers, behind one shape ----

class OsXmlPeer {
public:
    void Fresh() { m_posxml = std::make_unique<COsXml>(); }
    bool Parse(const std::string &a_sz)
    {
        return m_posxml->DocumentLoad(a_sz.data(), static_cast<int32_t>(a_sz.size())) == OS_STS_SUCCESS;
    }
    void Walk(uint64_t &a_u64Sum)
    {
        m_posxml->NodeReset();
        VisitOsXml(*m_posxml, m_posxml->GetAtomCount(), a_u64Sum);
    }

private:
    std::unique_ptr<COsXml> m_posxml = std::make_unique<COsXml>();
};

class PugiPeer {
public:
    void Fresh() { m_pdocument = std::make_unique<pugi::xml_document>(); }
    bool Parse(const std::string &a_sz) { return static_cast<bool>(m_pdocument->load_buffer(a_sz.data(), a_sz.size())); }
    void Walk(uint64_t &a_u64Sum) { VisitPugi(m_pdocument->document_element(), a_u64Sum); }

private:
    std::unique_ptr<pugi::xml_document> m_pdocument = std::make_unique<pugi::xml_document>();
};

// Parsing without handlers is expat's parse alone.
class ExpatPeer {
public:
    void Fresh() { m_parser.reset(XML_ParserCreate(nullptr)); }
    bool Parse(const std::string &a_sz)
    {
        XML_ParserReset(m_parser.get(), nullptr);
        return XML_Parse(m_parser.get(), a_sz.data(), static_cast<int>(a_sz.size()), XML_TRUE) == XML_STATUS_OK;
    }
    bool ParseWalk(const std::string &a_sz, uint64_t &a_u64Sum) { return ParseWalkExpat(m_parser.get(), a_sz, a_u64Sum); }

private:
    ExpatParser m_parser{XML_ParserCreate(nullptr)};
};

template <typename Peer>
bool ParseWalk(Peer &a_peer, const std::string &a_sz, uint64_t &a_u64Sum)
{
    if constexpr (std::is_same_v<Peer, ExpatPeer>) {
        return a_peer.ParseWalk(a_sz, a_u64Sum);
    } else {
        if (!a_peer.Parse(a_sz)) {
            return false;
        }
        a_peer.Walk(a_u64Sum);
        return true;
    }
}

// ---- the runs ----

enum class Work { ParseWalk, Parse, Walk };

struct Texts {
    const char *szName;
    std::vector<const std::string *> apsz;
};

// The texts by name: the device list, the replies, and the large lists.
std::vector<Texts> *s_patexts = nullptr;

uint64_t Bytes(const std::vector<const std::string *> &a_apsz)
{
    uint64_t u64 = 0;
    for (const std::string *psz : a_apsz) {
        u64 += psz->size();
    }
    return u64;
}

void Finish(benchmark::State &a_state, const std::vector<const std::string *> &a_apsz, uint64_t a_u64Sum)
{
    benchmark::DoNotOptimize(a_u64Sum);
    a_state.SetBytesProcessed(a_state.iterations() * static_cast<int64_t>(Bytes(a_apsz)));
    a_state.counters["docs"] = benchmark::Counter(static_cast<double>(a_state.iterations() * a_apsz.size()),
                                                  benchmark::Counter::kIsRate);
}

// The walk alone: every text is parsed once, into a peer of its own.
template <typename Peer>
void BM_Walk(benchmark::State &a_state, const Texts *a_ptexts)
{
    std::vector<Peer> apeer(a_ptexts->apsz.size());
    for (size_t n = 0; n < apeer.size(); ++n) {
        if (!apeer[n].Parse(*a_ptexts->apsz[n])) {
            a_state.SkipWithError("parse failed");
            return;
        }
    }
    uint64_t u64Sum = 0;
    for (auto _ : a_state) {
        for (Peer &peer : apeer) {
            peer.Walk(u64Sum);
        }
    }
    Finish(a_state, a_ptexts->apsz, u64Sum);
}

template <typename Peer>
void BM_Parse(benchmark::State &a_state, const Texts *a_ptexts, Work a_work, bool a_blFresh)
{
    Peer peer;
    uint64_t u64Sum = 0;
    for (auto _ : a_state) {
        for (const std::string *psz : a_ptexts->apsz) {
            if (a_blFresh) {
                peer.Fresh();
            }
            bool blOk = a_work == Work::Parse ? peer.Parse(*psz) : ParseWalk(peer, *psz, u64Sum);
            if (!blOk) {
                a_state.SkipWithError("parse failed");
                return;
            }
        }
    }
    Finish(a_state, a_ptexts->apsz, u64Sum);
}

// The three walkers must agree on every text, or they do not do the same work.
bool SumsAgree()
{
    OsXmlPeer osxmlpeer;
    PugiPeer pugipeer;
    ExpatPeer expatpeer;
    for (const Texts &texts : *s_patexts) {
        uint64_t u64OsXml = 0;
        uint64_t u64Pugi = 0;
        uint64_t u64Expat = 0;
        for (const std::string *psz : texts.apsz) {
            if (!ParseWalk(osxmlpeer, *psz, u64OsXml) || !ParseWalk(pugipeer, *psz, u64Pugi) ||
                !ParseWalk(expatpeer, *psz, u64Expat)) {
                fprintf(stderr, "a parser refused the %s\n", texts.szName);
                return false;
            }
        }
        if (u64OsXml != u64Pugi || u64OsXml != u64Expat) {
            fprintf(stderr, "sums differ on the %s: COsXml %llu, pugixml %llu, expat %llu\n", texts.szName,
                    static_cast<unsigned long long>(u64OsXml), static_cast<unsigned long long>(u64Pugi),
                    static_cast<unsigned long long>(u64Expat));
            return false;
        }
    }
    return true;
}

template <typename Peer>
void RegisterPeer(const Texts &a_texts, const char *a_szPeer, bool a_blLarge)
{
    auto Add = [&](const std::string &a_szRun, auto a_pfn, auto... a_args) {
        std::string szName = std::string("BM_") + a_texts.szName + a_szRun + "/" + a_szPeer;
        auto *pbenchmark = benchmark::RegisterBenchmark(szName.c_str(), a_pfn, &a_texts, a_args...);
        pbenchmark->Unit(a_blLarge ? benchmark::kMillisecond : benchmark::kMicrosecond);
        if (a_blLarge) {
            pbenchmark->MinTime(0.5)->UseRealTime();
        }
    };
    if (a_blLarge) {
        Add("FreshParse", BM_Parse<Peer>, Work::Parse, true);
        return;
    }
    for (bool blFresh : {false, true}) {
        Add(blFresh ? "Fresh" : "", BM_Parse<Peer>, Work::ParseWalk, blFresh);
        Add(blFresh ? "FreshParse" : "Parse", BM_Parse<Peer>, Work::Parse, blFresh);
    }
    if constexpr (!std::is_same_v<Peer, ExpatPeer>) {
        Add("Walk", BM_Walk<Peer>);
    }
}

void Register()
{
    for (const Texts &texts : *s_patexts) {
        bool blLarge = texts.apsz.size() == 1 && texts.apsz[0] != s_pszDeviceList;
        RegisterPeer<OsXmlPeer>(texts, "COsXml", blLarge);
        RegisterPeer<PugiPeer>(texts, "Pugixml", blLarge);
        RegisterPeer<ExpatPeer>(texts, "Expat", blLarge);
    }
}

// A device list of at least a_lMiB MiB.
std::string MakeLargeDeviceList(int a_lMiB)
{
    int nDevices = static_cast<int>(static_cast<int64_t>(a_lMiB) * 1048576 * OS_XMLBENCH_DEVICES /
                                    static_cast<int64_t>(s_pszDeviceList->size())) + 1;
    return MakeDeviceList(nDevices);
}

} // namespace

int main(int argc, char **argv)
{
    new COsMem(OS_MEM_METHOD_MALLOC, 1);
    s_pszDeviceList = new std::string(MakeDeviceList(OS_XMLBENCH_DEVICES));
    s_paszReplies = new std::vector<std::string>(MakeReplies(OS_XMLBENCH_REPLIES));
    std::vector<std::string> aszLarge;
    for (int lMiB : {1, 16, 64}) {
        aszLarge.push_back(MakeLargeDeviceList(lMiB));
    }
    s_patexts = new std::vector<Texts>{{"DeviceList", {s_pszDeviceList}}, {"TaskReplies", {}},
                                       {"DeviceList1MiB", {&aszLarge[0]}}, {"DeviceList16MiB", {&aszLarge[1]}},
                                       {"DeviceList64MiB", {&aszLarge[2]}}};
    for (const std::string &sz : *s_paszReplies) {
        (*s_patexts)[1].apsz.push_back(&sz);
    }
    int lExit = 1;
    if (SumsAgree()) {
        benchmark::Initialize(&argc, argv);
        Register();
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        lExit = 0;
    }
    delete s_patexts;
    delete s_paszReplies;
    delete s_pszDeviceList;
    delete g_posmem;
    return lExit;
}
