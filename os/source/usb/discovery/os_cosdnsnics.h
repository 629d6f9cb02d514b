// The network-interface side of discovery: the machine's adapters and their
// IPv4 addresses, a pair of multicast-DNS sockets for every usable address,
// the queries sent on all of them, the messages received, the "<niclist>"
// document and nic.list, and the cancel state that adapter changes set to
// wake the monitor's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "os_types.h"
#include "usb/devicelist/os_cossocketinfolist.h"

class COsDeviceList;
class COsLnk;
class COsThread;
class COsDnsNicsImpl;
struct OsPlatNetif;
struct OsPlatWlanConnection;
struct OsPlatWlanSsid;
struct OsDnsWlanSaved;

// The cancel states; EXIT is sticky, no other state replaces it.
constexpr int32_t OSDNS_CANCEL_EXIT = 1;
constexpr int32_t OSDNS_CANCEL_UPDATE = 2;
constexpr int32_t OSDNS_CANCEL_SCANSSID = 3;

constexpr size_t OS_DNSMESSAGE_INLINE = 512;

// One received message as Read queues it: inline when it fits, else in a
// tracked allocation of its length that the consumer frees with OsMemFree.
struct OsDnsMessage {
    uint8_t *pu8Message;
    uint8_t au8Message[OS_DNSMESSAGE_INLINE];
    uint32_t u32Length;
    OsDnsNic osdnsnic;
};

// One adapter, or one visible Wi-Fi network of an adapter, of nic.list.
struct OsDnsNicItem {
    char szFriendlyName[256];
    char szDescription[256];
    char szDnsSuffix[512];
    OsGuid guid;
    OsUsbSsid osusbssid;
    char szProfileName[256];
    uint8_t blConnected;
    uint8_t blSeen;
    uint8_t blPresent;
    uint8_t blAdapter;
    uint8_t blWifi;
    uint8_t blEther;
    uint32_t u32IfType;
    uint32_t u32RetriesLeft;
    uint64_t u64Expiry;
};

class COsDnsNics {
public:
    explicit COsDnsNics(COsDeviceList *a_posdevicelistFilter);
    ~COsDnsNics();
    COsDnsNics(const COsDnsNics &) = delete;
    COsDnsNics &operator=(const COsDnsNics &) = delete;

    void SetCancel(int32_t a_lState);
    void ResetCancel(uint64_t *a_pu64ScanSsid);
    // Back to no state once a_lState was acted on, unless another state
    // (the exit among them) came meanwhile.
    void ClearCancel(int32_t a_lState);
    int32_t GetCancel(uint64_t *a_pu64ScanSsid);

    // Adapter changes set OSDNS_CANCEL_UPDATE from a watcher thread.
    bool RegisterNotify();
    // Sets the exit state, waits for the given thread, ends the watcher.
    void CancelNotify(COsThread *a_posthread);

    // Waits up to a_lTimeout ms (-1 without end) for datagrams or the
    // cancel event and queues OsDnsMessage items; true when one was queued.
    // A time-out asks for an update, unless a_pblTimedOut takes it: then
    // the caller acts on it and the cancel state and event stay as they are.
    bool Read(COsLnk *a_poslnkQueue, int32_t a_lTimeout, bool *a_pblTimedOut = nullptr);
    // Sends to 224.0.0.251:5353 on every adapter: 0, or 7 when a send
    // failed on some adapter.
    EOSSTS Write(const uint8_t *a_pu8Message, uint32_t a_u32Length, bool a_blUnicast);

    // Enumerates the adapters, opens and closes their sockets and writes
    // nic.list when its text changed; true when it was written.
    bool UpdateList(bool *a_pblChanged, PFNOSSOCKETINFOREMOVED a_pfnRemoved, void *a_pvUser);
    bool AddAdapter(const OsDnsNic *a_posdnsnic, bool *a_pblAdded);
    void RemoveAdapter(const OsDnsNic *a_posdnsnic);
    // Marks the record of the same index, family and address found.
    bool Find(const OsDnsNic *a_posdnsnic);
    bool FindSocketInfo(uint32_t a_u32AdapterIndex, OsDnsNic *a_posdnsnic);

    // The "<niclist>" document; false, with nothing usable, when it does
    // not fit the buffer whole.
    bool NicsGet(char *a_szBuffer, size_t a_sizetBuffer);
    void Dump();

    OsSocketInfo *SocketInfoGetFirst(const char *a_szOwner, const char *a_szFile, int a_lLine);
    OsSocketInfo *SocketInfoGetNext(const OsSocketInfo *a_possocketinfo);
    void SocketInfoUnlock();

    // The Wi-Fi operations.
    bool NicsSet(const char *a_szPath, const char *a_szDocument);
    bool NicsRevert(const char *a_szText1, const char *a_szText2);
    bool NicsScanSsid(const char *a_szRequest, const char *a_szText, COsThread *a_posthread);
    void AutoConnect();

private:
    static void NetifChanged(void *a_pvUser, int32_t a_lType);
    static void WlanChanged(void *a_pvUser, uint32_t a_u32Source, uint32_t a_u32Code);
    // Drains one socket into the queue; false when an item could not be made.
    bool ReceiveAll(const OsSocketInfo *a_possocketinfo, int a_lFd, COsLnk *a_poslnkQueue, bool *a_pblQueued);
    bool OpenSockets(const OsDnsNic *a_posdnsnic, OsSocketInfo *a_possocketinfo);
    void AddNicItems(const OsPlatNetif &a_osplatnetif, const OsDnsNicItem *a_posdnsnicitemBase, bool a_blWlan,
                     bool *a_pblChanged);
    void AddAdapterItem(const OsPlatNetif &a_osplatnetif, const OsDnsNicItem *a_posdnsnicitemBase);
    // The adapter's connected SSID, logged when it changed.
    void QueryCurrentSsid(const OsGuid &a_guid, OsUsbSsid *a_posusbssid);
    // True when a visible network was listed for the adapter.
    bool AddNetworkItems(const OsDnsNicItem *a_posdnsnicitemBase, OsUsbSsid *a_posusbssidCurrent);
    void StoreNetworkItem(OsDnsNicItem *a_posdnsnicitem);
    void SweepNicItems();
    void TraceNicList();
    bool WriteNicList();
    bool IsExit(const char *a_szWhere);
    // The first profile of the adapter whose "<SSIDConfig>" names the network.
    bool FindProfile(const OsGuid &a_guid, const char *a_szHex, const std::string &a_szSsid,
                     std::string *a_pszProfileName);
    // Deletes a profile only when it carries our mark.
    void DropProfile(const char *a_szWhere, const OsGuid &a_guid, const std::string &a_szName, bool a_blOurs);
    bool IsOurProfile(const char *a_szFailure, const OsGuid &a_guid, const std::string &a_szName);
    void SaveState(const OsGuid &a_guid, const std::string &a_szFriendlyName,
                   const OsPlatWlanConnection *a_posplatwlanconnectionOld, const OsPlatWlanSsid &a_ssidNew,
                   const std::string &a_szProfileNew);
    // The adapter of the first network item with that SSID.
    bool FindNetworkItem(const std::string &a_szHex, OsGuid *a_pguid);
    void AutoConnectAdapter(const OsGuid &a_guid, const std::string &a_szHex);
    bool RevertToNothing(const OsDnsWlanSaved &a_saved);
    bool RevertToPrevious(const OsDnsWlanSaved &a_saved);

    COsDnsNicsImpl *m_posdnsnicsimpl;
};
