// Builds DNS messages byte by byte for the tests of the message reader and
// of the records that discovery keeps from them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class OsTestDnsMessage {
public:
    // Writes the 12-byte header as six big-endian 16-bit fields: the id, the flags, then the four
    // section counts. The counts are taken as given and never checked against the records appended
    // later, so a test can declare more or fewer than it writes.
    OsTestDnsMessage(uint16_t a_u16Questions, uint16_t a_u16Answers, uint16_t a_u16Authorities = 0,
                     uint16_t a_u16Additionals = 0, uint16_t a_u16Id = 0, uint16_t a_u16Flags = 0x8400)
    {
        U16(a_u16Id).U16(a_u16Flags).U16(a_u16Questions).U16(a_u16Answers).U16(a_u16Authorities).U16(a_u16Additionals);
    }

    OsTestDnsMessage &U8(uint8_t a_u8)
    {
        m_vu8.push_back(a_u8);
        return *this;
    }
    // High byte first, as DNS wire format needs: 0x1234 becomes 0x12 then 0x34. U32 splits the
    // same way into two of these.
    OsTestDnsMessage &U16(uint16_t a_u16)
    {
        return U8(static_cast<uint8_t>(a_u16 >> 8)).U8(static_cast<uint8_t>(a_u16));
    }
    OsTestDnsMessage &U32(uint32_t a_u32)
    {
        return U16(static_cast<uint16_t>(a_u32 >> 16)).U16(static_cast<uint16_t>(a_u32));
    }
    OsTestDnsMessage &Bytes(const std::string &a_sz)
    {
        m_vu8.insert(m_vu8.end(), a_sz.begin(), a_sz.end());
        return *this;
    }

    // Labels of a dotted name, then the ending zero byte.
    OsTestDnsMessage &Name(const std::string &a_szName) { return Labels(a_szName).U8(0); }
    // Writes each dot-separated piece behind a one-byte length, without the ending zero, so a name
    // can end in a Pointer instead. Tracing "ab.c": the first dot is at 2, giving 2 'a' 'b'; the
    // next search finds none, giving 1 'c'; the start then passes the end. A trailing dot adds no
    // empty label, and an empty name writes nothing.
    OsTestDnsMessage &Labels(const std::string &a_szName)
    {
        size_t sizetStart = 0;
        while (sizetStart < a_szName.size()) {
            size_t sizetDot = a_szName.find('.', sizetStart);
            sizetDot = sizetDot == std::string::npos ? a_szName.size() : sizetDot;
            U8(static_cast<uint8_t>(sizetDot - sizetStart)).Bytes(a_szName.substr(sizetStart, sizetDot - sizetStart));
            sizetStart = sizetDot + 1;
        }
        return *this;
    }
    // The offset counts from the first header byte, so Pointer(12) points at the first name after
    // the header; the top two bits set mark a compression pointer in DNS wire format.
    OsTestDnsMessage &Pointer(size_t a_sizetTo) { return U16(static_cast<uint16_t>(0xC000 | a_sizetTo)); }

    OsTestDnsMessage &Question(const std::string &a_szName, uint16_t a_u16Type = 12, uint16_t a_u16Class = 1)
    {
        return Name(a_szName).U16(a_u16Type).U16(a_u16Class);
    }
    // The fixed part of a record whose owner name was written already.
    OsTestDnsMessage &Fixed(uint16_t a_u16Type, uint32_t a_u32Ttl, size_t a_sizetRdata)
    {
        // The rdata length is written here but the rdata is not; the caller appends exactly that
        // many bytes, e.g. Pointer(12).Fixed(1, 120, 4) followed by four address bytes.
        return U16(a_u16Type).U16(0x8001).U32(a_u32Ttl).U16(static_cast<uint16_t>(a_sizetRdata));
    }
    OsTestDnsMessage &Record(const std::string &a_szName, uint16_t a_u16Type, uint32_t a_u32Ttl,
                             const std::string &a_szRdata)
    {
        return Name(a_szName).Fixed(a_u16Type, a_u32Ttl, a_szRdata.size()).Bytes(a_szRdata);
    }
    OsTestDnsMessage &A(const std::string &a_szName, uint32_t a_u32Ttl, const std::string &a_szAddress)
    {
        // The address string is copied as raw bytes, so an IPv4 address is passed as four bytes,
        // not dotted text; its size becomes the rdata length.
        return Record(a_szName, 1, a_u32Ttl, a_szAddress);
    }
    OsTestDnsMessage &Ptr(const std::string &a_szName, uint32_t a_u32Ttl, const std::string &a_szTarget)
    {
        return Record(a_szName, 12, a_u32Ttl, WireName(a_szTarget));
    }
    OsTestDnsMessage &Srv(const std::string &a_szName, uint32_t a_u32Ttl, uint16_t a_u16Priority, uint16_t a_u16Weight,
                          uint16_t a_u16Port, const std::string &a_szTarget)
    {
        // Priority, weight and port go big-endian before the target, which is written whole and
        // uncompressed: port 8080 gives the bytes 0x1F 0x90.
        std::string szRdata = Be16(a_u16Priority) + Be16(a_u16Weight) + Be16(a_u16Port) + WireName(a_szTarget);
        return Record(a_szName, 33, a_u32Ttl, szRdata);
    }
    OsTestDnsMessage &Txt(const std::string &a_szName, uint32_t a_u32Ttl, const std::vector<std::string> &a_vszString)
    {
        std::string szRdata;
        // Each string is prefixed by its one-byte length: {"a=1", "b"} gives 3 'a' '=' '1' 1 'b',
        // six bytes.
        for (const std::string &sz : a_vszString) {
            szRdata += static_cast<char>(sz.size());
            szRdata += sz;
        }
        return Record(a_szName, 16, a_u32Ttl, szRdata);
    }

    size_t Size() const { return m_vu8.size(); }
    // Points into the growing buffer, so any later append may leave it dangling; read it only once
    // the message is complete.
    const uint8_t *Data() const { return m_vu8.data(); }
    std::vector<uint8_t> Bytes() const { return m_vu8; }

    static std::string WireName(const std::string &a_szName)
    {
        OsTestDnsMessage ostestdnsmessage(0, 0);
        ostestdnsmessage.Name(a_szName);
        // A message with zero counts is built only to reuse Name, and its 12 header bytes are cut
        // off: "a.b" yields 1 'a' 1 'b' 0.
        return std::string(ostestdnsmessage.m_vu8.begin() + 12, ostestdnsmessage.m_vu8.end());
    }
    static std::string Be16(uint16_t a_u16)
    {
        return std::string{static_cast<char>(a_u16 >> 8), static_cast<char>(a_u16 & 0xFF)};
    }

private:
    std::vector<uint8_t> m_vu8;
};
