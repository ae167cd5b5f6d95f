// Readable text for request and response records (see record_text.h).
//
// A reader that reads a record walks it with a Cursor, which never reads
// past the end: a field that is missing ends the description with "(short)".
#include "tollrdr_sim/record_text.h"

#include <cstdio>
#include <map>

#include "tollrdr_sim/card.h"
#include "tollrdr_sim/meanings.h"
#include "tollrdr_sim/record_codes.h"

namespace tollrdr::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads fields front to back and writes "name=value" items.
class Cursor {
public:
    // The cursor keeps a reference to the record, so the record has to outlive it. The start
    // position passes over what the caller has already read: 1 for a request (its code), 2 for a
    // response (code and return code).
    Cursor(const Bytes& record, size_t start) : record_(record), at_(start) {}

    // The reading methods below don't check for the end themselves, so a has() that covers their
    // bytes must come first. With 5 bytes and at_ at 3, has(2) is true (5 <= 5) and has(3) is
    // false.
    bool has(size_t n) const { return at_ + n <= record_.size(); }
    // The comparison comes first because the sizes are unsigned: a position past the end would
    // otherwise wrap to a huge count instead of giving 0.
    size_t remaining() const { return at_ < record_.size() ? record_.size() - at_ : 0; }
    uint8_t u8() { return record_[at_++]; }
    // High byte first: the bytes 01 2C give 1 * 256 + 44 = 300. The caller has checked has(2).
    unsigned u16be() {
        unsigned v = static_cast<unsigned>(record_[at_] << 8 | record_[at_ + 1]);
        at_ += 2;
        return v;
    }
    // Low byte first: here the bytes 2C 01 give 300. Only the card tune entries are read in this
    // order.
    unsigned u16le() {
        unsigned v = static_cast<unsigned>(record_[at_] | record_[at_ + 1] << 8);
        at_ += 2;
        return v;
    }
    Bytes take(size_t n) {
        Bytes out(record_.begin() + static_cast<long>(at_),
                  record_.begin() + static_cast<long>(at_ + n));
        at_ += n;
        return out;
    }
    void skip(size_t n) { at_ += n; }

    // Adds " name=value".
    void field(const std::string& name, const std::string& value) {
        text_ += ' ';
        text_ += name;
        text_ += '=';
        text_ += value;
    }
    // Marks a record that ends before the field it should hold; false so
    // that callers can `return c.shortRecord();`.
    bool shortRecord() {
        text_ += " (short)";
        return false;
    }
    // Adds " name=<hex of n bytes>" when they are there.
    bool hexField(const std::string& name, size_t n) {
        // When bytes are missing, the position stays where it was and the field's name isn't
        // written, just the short mark.
        if (!has(n)) return shortRecord();
        field(name, hexText(take(n)));
        return true;
    }
    const std::string& text() const { return text_; }

private:
    const Bytes& record_;
    size_t at_;
    std::string text_;
};

std::string number(unsigned v) { return std::to_string(v); }

std::string hexByte(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFu);
    return buf;
}

// The devices of a LED or buzzer bit map: "red,green", or "none".
std::string devices(uint8_t map) {
    // The index is the bit number, so a map of 0x09 (bits 0 and 3) gives "red,buzzer". Bits 4 to 7
    // are not looked at.
    static const char* const kNames[] = {"red", "green", "blue", "buzzer"};
    std::string out;
    for (int bit = 0; bit < 4; ++bit) {
        if (!(map & (1u << bit))) continue;
        if (!out.empty()) out += ',';
        out += kNames[bit];
    }
    return out.empty() ? "none" : out;
}

// A length-prefixed APDU: the length field, then that many bytes.
bool apduField(Cursor& c, const char* name, size_t length) {
    // A cut-off body still shows the bytes that did arrive: with a length of 16 and 3 bytes left,
    // the text has those three in hex and then "(short)".
    if (!c.has(length)) {
        if (c.remaining() > 0) c.field(name, hexText(c.take(c.remaining())));
        return c.shortRecord();
    }
    c.field(name, hexText(c.take(length)));
    return true;
}

// ---- request field readers (after the code byte) ----

void openReaderRequest(Cursor& c) {
    if (!c.has(5)) return (void)c.shortRecord();
    c.skip(1);
    unsigned long t = 0;
    // The time is four bytes, high byte first: 00 00 01 00 gives 256. The has(5) above covers
    // these and the byte skipped before them.
    for (int i = 0; i < 4; ++i) t = t << 8 | c.u8();
    c.field("time", std::to_string(t));
}

void controlRequest(Cursor& c) {
    if (!c.has(2)) return (void)c.shortRecord();
    const uint8_t map = c.u8();
    const uint8_t on = c.u8();
    c.field("devices", devices(map));
    // Only devices named in the map can be shown as on: with map 0x03 and on 0x06, the AND leaves
    // 0x02, so the text says "green" and not "green,blue".
    c.field("on", devices(static_cast<uint8_t>(on & map)));
}

void blinkRequest(Cursor& c) {
    if (!c.has(2)) return (void)c.shortRecord();
    c.field("devices", devices(c.u8()));
    c.field("duration", number(c.u8()));
}

void cardFileRequest(Cursor& c, bool write) {
    if (!c.has(4)) return (void)c.shortRecord();
    c.field("position", number(c.u8()));
    c.field("file", hexText(c.take(2)));
    const uint8_t blocks = c.u8();
    c.field("blocks", number(blocks));
    // Each block is 16 bytes, so 3 blocks announce 48 bytes. Only the write request carries them;
    // the read request ends with the count.
    if (write) apduField(c, "data", 16u * blocks);
}

void cardModeRequest(Cursor& c) {
    if (!c.has(2)) return (void)c.shortRecord();
    c.field("mode", number(c.u8()));
    c.field("sec1stsam", number(c.u8()));
}

void exchangeProRequest(Cursor& c) {
    if (!c.has(1)) return (void)c.shortRecord();
    apduField(c, "apdu", c.u8());
}

void unitRequest(Cursor& c) {
    if (!c.has(1)) return (void)c.shortRecord();
    c.field("unit", number(c.u8()));
}

void scanRequest(Cursor& c) {
    if (!c.has(1)) return (void)c.shortRecord();
    c.field("mask", hexByte(c.u8()));
}

void blockRequest(Cursor& c, bool write) {
    // Eight bytes: the block number, the six of the key and the key type.
    if (!c.has(8)) return (void)c.shortRecord();
    c.field("block", number(c.u8()));
    c.skip(6);
    c.field("key", "************");  // never the key itself
    const uint8_t type = c.u8();
    // A type other than these two values is shown as its byte in hex, so an odd request can still
    // be recognised in the text.
    c.field("type", type == 0x00 ? "A" : type == 0x40 ? "B" : hexByte(type));
    if (write) c.hexField("data", 16);
}

void cardTuneRequest(Cursor& c) {
    if (!c.has(2)) return (void)c.shortRecord();
    const uint8_t length = c.u8();
    c.field("subcode", hexByte(c.u8()));
    std::string entries;
    // Stopping below 6 keeps the check bytes out of the entries. With 10 bytes left, one entry
    // leaves 6, a second leaves 2, and those two become "check".
    while (c.remaining() >= 6) {  // an entry and the two check bytes
        const unsigned tag = c.u16le();
        const unsigned value = c.u16le();
        // The longest entry is a comma, four hex digits, "=" and five decimal digits, 11
        // characters, since both values are 16 bits wide.
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s%04X=%u", entries.empty() ? "" : ",", tag, value);
        entries += buf;
    }
    c.field("entries", entries.empty() ? "none" : entries);
    // The length is shown as the record states it. It doesn't steer the loop above, which goes by
    // the bytes really there.
    c.field("length", number(length));
    if (!c.has(2)) return (void)c.shortRecord();
    c.field("check", hexText(c.take(2)));
}

void longExchangeRequest(Cursor& c, const char* slotName) {
    if (!c.has(3)) return (void)c.shortRecord();
    const uint8_t slot = c.u8();
    // The record counts slots from 0 and the text from 1, so byte 0 reads "socket=1". With a null
    // name the byte is still consumed, or the length after it would be read from the wrong place.
    if (slotName) c.field(slotName, number(slot + 1u));
    apduField(c, "apdu", c.u16be());
}

void samResetRequest(Cursor& c) {
    if (!c.has(1)) return (void)c.shortRecord();
    c.field("socket", number(c.u8() + 1u));
}

// A code with no case here adds nothing, and the description is then just the request's name. A
// new request with fields needs its reader listed here and its name in names().
void describeRequestFields(uint8_t code, Cursor& c) {
    switch (code) {
        case request::kOpenReader:
            return openReaderRequest(c);
        case request::kWriteControl:
            return controlRequest(c);
        case request::kWriteBlinkControl:
            return blinkRequest(c);
        case request::kReadCardFile:
            return cardFileRequest(c, false);
        case request::kWriteCardFile:
            return cardFileRequest(c, true);
        case request::kSetCardMode:
            return cardModeRequest(c);
        case request::kExchangePro:
            return exchangeProRequest(c);
        case request::kSelectUnit:
            return unitRequest(c);
        case request::kScanUnits:
            return scanRequest(c);
        case request::kReadBlock:
            return blockRequest(c, false);
        case request::kWriteBlock:
            return blockRequest(c, true);
        case request::kCardTune:
            return cardTuneRequest(c);
        case request::kLongExchangePro:
            return longExchangeRequest(c, nullptr);
        case request::kExchangeSam:
            return longExchangeRequest(c, "socket");
        case request::kSamReset:
            return samResetRequest(c);
        default:
            return;
    }
}

// ---- response field readers (after code and return code) ----

void readerInfoResponse(Cursor& c) {
    if (!c.hexField("hardware", 6)) return;
    if (!c.has(16)) return (void)c.shortRecord();
    std::string text;
    // The version text ends at the first zero byte or after 16 bytes. Bytes outside printable
    // ASCII become "?", so the description stays on one line.
    for (uint8_t b : c.take(16)) {
        if (b == 0) break;
        text += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '?';
    }
    c.field("version", "\"" + text + "\"");
}

void openCardResponse(Cursor& c, uint8_t rc, bool extended) {
    // The extended form has a two-byte class before the serial and shows both only for return code
    // 0. For the other forms opensCard() decides which return codes come with a serial.
    if (extended) {
        if (rc != 0) return;
        if (!c.has(2)) return (void)c.shortRecord();
        c.field("class", number(c.u16be()));
        c.hexField("serial", 4);
        return;
    }
    if (opensCard(rc)) c.hexField("serial", 4);
}

void cardFileResponse(Cursor& c, bool read) {
    if (!c.has(4)) return (void)c.shortRecord();
    c.skip(3);
    const uint8_t blocks = c.u8();
    c.field("blocks", number(blocks));
    // A count of 0 writes no "data=" item at all, rather than an empty one.
    if (read && blocks > 0) apduField(c, "data", 16u * blocks);
}

// Status word, then a one- or two-byte length and the data.
void apduResponse(Cursor& c, bool longLength) {
    if (!c.has(2)) return (void)c.shortRecord();
    c.field("sw", hexText(c.take(2)));
    // The status word is written before the length is checked, so a response cut off after it
    // still shows "sw" and then "(short)".
    if (!c.has(longLength ? 2 : 1)) return (void)c.shortRecord();
    const unsigned length = longLength ? c.u16be() : c.u8();
    if (length > 0) apduField(c, "data", length);
}

void samResetResponse(Cursor& c, uint8_t rc) {
    if (rc != 0) return;
    if (!c.has(1)) return (void)c.shortRecord();
    const uint8_t atrLen = c.u8();
    // The length is clipped to the bytes present: a stated 20 with 12 left shows 12 bytes and,
    // unlike apduField(), no short mark.
    const size_t n = atrLen < c.remaining() ? atrLen : c.remaining();
    c.field("atr", hexText(c.take(n)));
}

// Most fields are read only after return code 0, but the APDU exchanges are described whatever the
// code is.
void describeResponseFields(uint8_t code, uint8_t rc, Cursor& c) {
    switch (code) {
        case request::kReaderInfo:
            if (rc == 0) readerInfoResponse(c);
            return;
        case request::kOpenCardPlain:
        case request::kOpenCardM1:
            return openCardResponse(c, rc, false);
        case request::kOpenCardExtended:
            return openCardResponse(c, rc, true);
        case request::kReadCardFile:
            if (rc == 0) cardFileResponse(c, true);
            return;
        case request::kWriteCardFile:
            if (rc == 0) cardFileResponse(c, false);
            return;
        case request::kExchangePro:
            return apduResponse(c, false);
        case request::kReadBlock:
            if (rc == 0) c.hexField("data", 16);
            return;
        case request::kLongExchangePro:
        case request::kExchangeSam:
            return apduResponse(c, true);
        case request::kSamReset:
            return samResetResponse(c, rc);
        default:
            return;
    }
}

const std::map<uint8_t, const char*>& names() {
    // Built once, on the first call, and shared by isKnownRequest() and requestName(): an entry
    // added here makes a code known and gives it its name in one go.
    static const std::map<uint8_t, const char*> kNames = {
        {request::kOpenReader, "OpenReader"},     {request::kReaderInfo, "ReaderInfo"},
        {request::kWriteControl, "LedControl"},   {request::kWriteBlinkControl, "BlinkControl"},
        {request::kCloseReader, "CloseReader"},   {request::kOpenCardPlain, "OpenCard"},
        {request::kReadCardFile, "ReadCardFile"}, {request::kWriteCardFile, "WriteCardFile"},
        {request::kCloseCard, "CloseCard"},       {request::kOpenCardExtended, "OpenCardEx"},
        {request::kSetCardMode, "SetCardMode"},   {request::kExchangePro, "SelectFile"},
        {request::kResetRf, "ResetRF"},           {request::kSelectUnit, "SelectRWUnit"},
        {request::kScanUnits, "ScanRWUnits"},     {request::kOpenCardM1, "OpenCardM1"},
        {request::kReadBlock, "ReadBlock"},       {request::kWriteBlock, "WriteBlock"},
        {request::kCardTune, "CardTune"},         {request::kLongExchangePro, "CardApdu"},
        {request::kExchangeSam, "SamApdu"},       {request::kSamReset, "SamReset"},
    };
    return kNames;
}

}  // namespace

std::string hexText(const uint8_t* data, size_t size) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // High half first: for 0x4F the shift gives 4 and the mask 15, so the text is "4F".
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

bool isKnownRequest(uint8_t code) { return names().count(code) != 0; }

std::string requestName(uint8_t code) {
    auto it = names().find(code);
    if (it != names().end()) return it->second;
    return "Request " + hexByte(code);
}

std::string returnCodeText(uint8_t requestCode, uint8_t returnCode) {
    if (returnCode == 0) return "ok";
    // An empty meaning stands for a code without a text of its own; it is then called "failure",
    // so the description never has a gap there.
    const std::string meaning = meanings::readerCode(requestCode, returnCode);
    return meaning.empty() ? "failure" : meaning;
}

std::string describeRequest(const std::vector<uint8_t>& record) {
    if (record.empty()) return "(empty record)";
    Cursor c(record, 1);
    describeRequestFields(record[0], c);
    return requestName(record[0]) + c.text();
}

std::string describeResponse(const std::vector<uint8_t>& record) {
    if (record.empty()) return "(empty record)";
    const uint8_t code = record[0];
    // With one byte there is a code but no return code, so the text stops before record[1] is
    // read.
    if (record.size() < 2) return requestName(code) + " (short)";
    const uint8_t rc = record[1];
    Cursor c(record, 2);
    describeResponseFields(code, rc, c);
    // No space is added before c.text(), because each item in it starts with its own. The fields
    // must have been read by now, as they fill that text.
    return requestName(code) + " rc=" + number(rc) + " " + returnCodeText(code, rc) + c.text();
}

}  // namespace tollrdr::sim
