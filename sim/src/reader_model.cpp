// The reader model: request records in, response records out (see
// reader_model.h).
#include "tollrdr_sim/reader_model.h"

#include <algorithm>
#include <utility>

namespace tollrdr::sim {
namespace {

// Turns a request record into its response record and keeps the reader's state: LEDs, beeps,
// units, the card in the field and the SAMs by socket. answer offers a request to the card first,
// then checks fixed lengths and dispatches by code; APDU requests go through exchange. mutex_
// guards the state but is released before a card or SAM is called. Those calls use a shared_ptr
// copy, so the object stays alive even if it is removed meanwhile.
constexpr uint8_t kLedBits = 0x07;
constexpr uint8_t kBuzzerBit = 0x08;
constexpr uint8_t kTuneSubCode = 0x99;

Bytes status(uint8_t code, uint8_t returnCode) { return Bytes{code, returnCode}; }

// Writes the high byte first, so 0x0123 becomes 01 23. Bits above the low 16 are lost;
// exchangeAnswer limits its count to 0xFFFF for that reason.
void putWord(Bytes& out, size_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

size_t wordAt(const Bytes& b, size_t at) { return static_cast<size_t>(b[at] << 8 | b[at + 1]); }

// The bytes before the data of a record with a length field: code and a
// one-byte length, or code, slot and a two-byte length.
size_t headerBytes(bool wordLength) { return wordLength ? 4 : 2; }

// Whether such a record's length field counts exactly the bytes after it.
bool lengthMatches(const Bytes& req, bool wordLength) {
    // For a 5-byte APDU the short form has 5 in byte 1 and 7 bytes in all; the long form has 00 05
    // in bytes 2-3 and 9 bytes in all.
    const size_t header = headerBytes(wordLength);
    if (req.size() < header) return false;
    return (wordLength ? wordAt(req, 2) : req[1]) + header == req.size();
}

// The APDU answers keep their status and length fields on failure too; the
// host reads them whatever the return code.
Bytes failedExchange(uint8_t code, uint8_t returnCode, bool wordLength) {
    // After the code and return code come two zero status bytes and a zero length. The long form
    // needs one more zero for its two-byte length.
    Bytes out{code, returnCode, 0x00, 0x00, 0x00};
    if (wordLength) out.push_back(0x00);
    return out;
}

Bytes exchangeAnswer(uint8_t code, const ApduResponse& r, bool wordLength) {
    const size_t most = wordLength ? 0xFFFF : 0xFF;
    // Cuts the data to what the length field can express, so field and data agree: 300 bytes in
    // the short form are sent as 255 with a length of 255.
    const size_t n = std::min(r.data.size(), most);
    Bytes out{code, rc::kOk, r.sw1, r.sw2};
    out.reserve(6 + n);
    if (wordLength) {
        putWord(out, n);
    } else {
        out.push_back(static_cast<uint8_t>(n));
    }
    out.insert(out.end(), r.data.begin(), r.data.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

// One APDU exchange: the APDU after the length field goes to the card or SAM
// that `find` gives, or the answer carries `missing` when there is none.
template <typename Find>
Bytes exchange(const Bytes& req, bool wordLength, uint8_t missing, Find find) {
    const uint8_t code = req[0];
    // This has to precede find, since the SAM lookup reads req[1]. It also means that a bad length
    // is reported even when there is no card or SAM.
    if (!lengthMatches(req, wordLength)) return failedExchange(code, rc::kBadLength, wordLength);
    const auto target = find();
    if (!target) return failedExchange(code, missing, wordLength);
    // A length field of 0 is valid and hands the target an empty APDU.
    const Bytes apdu(req.begin() + static_cast<std::ptrdiff_t>(headerBytes(wordLength)), req.end());
    return exchangeAnswer(code, target->apdu(apdu), wordLength);
}

// Wire lengths of the requests with a fixed layout.
std::optional<size_t> fixedLength(uint8_t code) {
    switch (code) {
        case request::kOpenReader:
            return 6;
        case request::kWriteControl:
        case request::kWriteBlinkControl:
        case request::kSetCardMode:
            return 3;
        case request::kSelectUnit:
        case request::kScanUnits:
        case request::kSamReset:
            return 2;
        case request::kReaderInfo:
        case request::kCloseReader:
        case request::kOpenCardPlain:
        case request::kCloseCard:
        case request::kOpenCardExtended:
        case request::kResetRf:
        case request::kOpenCardM1:
            return 1;
        default:
            return std::nullopt;
    }
}

bool isCardSpecific(uint8_t code) {
    return code == request::kReadCardFile || code == request::kWriteCardFile ||
           code == request::kReadBlock || code == request::kWriteBlock;
}

}  // namespace

// A 16-bit CRC that takes the low bit of each byte first, starts at 0 and has no final inversion.
// The single byte 01 gives 0x1189, and no bytes give 0.
uint16_t tuningCrc(const uint8_t* data, size_t len) {
    uint16_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : (crc >> 1);
        }
    }
    return crc;
}

bool tuningCheckValid(const Bytes& record) {
    // Five bytes are the least: code, length, one byte to check and the two CRC bytes.
    if (record.size() < 5 || !lengthMatches(record, false)) return false;
    // The CRC leaves out code, length and itself. In a 10-byte record it covers bytes 2 to 7 and
    // is compared with byte 8 (low) and byte 9 (high).
    const uint16_t crc = tuningCrc(record.data() + 2, record.size() - 4);
    return record[record.size() - 2] == (crc & 0xFF) && record[record.size() - 1] == (crc >> 8);
}

ReaderModel::ReaderModel() = default;

std::optional<Bytes> ReaderModel::answer(const Bytes& req) {
    if (req.empty()) return std::nullopt;
    // The card comes first, so it can claim any code, even one the reader would handle itself. An
    // empty result from the card passes the request on.
    if (auto c = card()) {
        if (auto own = c->handleRequest(req)) return own;
    }
    const uint8_t code = req[0];
    if (code == request::kNoResponse) return std::nullopt;
    // The handlers for fixed layouts read req[1] and req[2] unchecked and rely on this test. A
    // code with a variable length gets no value here and is checked in its own handler.
    if (auto len = fixedLength(code); len && req.size() != *len) {
        return status(code, rc::kBadLength);
    }
    switch (code) {
        case request::kOpenReader:
            return openReader(req);
        case request::kReaderInfo:
            return readerInfo();
        case request::kCloseReader:
            return closeReader();
        case request::kWriteControl:
            return writeControl(req);
        case request::kWriteBlinkControl:
            return writeBlinkControl(req);
        case request::kResetRf:
            return resetRf();
        case request::kSelectUnit:
        case request::kScanUnits:
            return selectUnit(req);
        case request::kSetCardMode:
            return setCardMode(req);
        case request::kCardTune:
            return cardTune(req);
        case request::kOpenCardM1:
        case request::kOpenCardPlain:
        case request::kOpenCardExtended:
            return openCard(req);
        case request::kCloseCard:
            return closeCard();
        case request::kExchangePro:
            return exchange(req, false, rc::kNoCard, [this] { return card(); });
        case request::kLongExchangePro:
            return exchange(req, true, rc::kNoCard, [this] { return card(); });
        case request::kExchangeSam:
            return exchange(req, true, rc::kNoSam, [&] { return sam(req[1]); });
        case request::kSamReset:
            return samReset(req);
        default:
            if (isCardSpecific(code)) return cardRequest(req);
            return status(code, rc::kFailure);
    }
}

Bytes ReaderModel::openReader(const Bytes& req) {
    std::lock_guard lock(mutex_);
    open_ = true;
    return status(req[0], rc::kOk);
}

Bytes ReaderModel::readerInfo() {
    std::lock_guard lock(mutex_);
    Bytes out(28, 0);
    out[0] = request::kReaderInfo;
    out[1] = rc::kOk;
    std::copy(hardwareId_.begin(), hardwareId_.end(), out.begin() + 2);
    // A longer version is cut to kVersionBytes; a shorter one is followed by the zeros out was
    // filled with.
    const size_t n = std::min(version_.size(), kVersionBytes);
    std::copy_n(version_.begin(), n, out.begin() + 8);
    return out;
}

Bytes ReaderModel::closeReader() {
    {
        // The lock ends with this block because deselectCard takes mutex_ itself.
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    deselectCard();
    return status(request::kCloseReader, rc::kOk);
}

Bytes ReaderModel::writeControl(const Bytes& req) {
    std::lock_guard lock(mutex_);
    // The first byte says which LEDs to change and the second gives their new state. Map 05 with
    // on 01 lights LED 0, darkens LED 2 and leaves LED 1 alone.
    const uint8_t map = req[1] & kLedBits;
    const uint8_t on = req[2];
    for (int i = 0; i < 3; ++i) {
        if (map & (1 << i)) leds_[i] = (on & (1 << i)) ? LedState::On : LedState::Off;
    }
    return status(req[0], rc::kOk);
}

Bytes ReaderModel::writeBlinkControl(const Bytes& req) {
    std::lock_guard lock(mutex_);
    // The map is not cut to the LED bits here, because the buzzer bit is tested below. Map 09
    // makes LED 0 flash and counts one beep.
    const uint8_t map = req[1];
    for (int i = 0; i < 3; ++i) {
        if (map & (1 << i)) leds_[i] = LedState::Flashing;
    }
    if (map & kBuzzerBit) ++beeps_;
    blinkDuration_ = req[2];
    return status(req[0], rc::kOk);
}

Bytes ReaderModel::resetRf() {
    {
        std::lock_guard lock(mutex_);
        ++rfResets_;
    }
    deselectCard();
    return status(request::kResetRf, rc::kOk);
}

Bytes ReaderModel::selectUnit(const Bytes& req) {
    std::lock_guard lock(mutex_);
    (req[0] == request::kSelectUnit ? unit_ : scanMask_) = req[1];
    return status(req[0], rc::kOk);
}

Bytes ReaderModel::setCardMode(const Bytes& req) {
    std::lock_guard lock(mutex_);
    // The mode is recorded even when acceptCardMode_ is off and the answer is a failure.
    cardMode_ = CardMode{req[1], req[2]};
    return status(req[0], acceptCardMode_ ? rc::kOk : rc::kFailure);
}

Bytes ReaderModel::cardTune(const Bytes& req) {
    if (!lengthMatches(req, false)) return status(req[0], rc::kBadLength);
    std::lock_guard lock(mutex_);
    // Stored before the content is judged, so tuningRecord also returns a record whose CRC or
    // sub-code was refused.
    tuning_ = req;
    // The size test must stand first: a record with length 0 has only two bytes, and req[2] would
    // lie outside it.
    const bool good = req.size() >= 5 && req[2] == kTuneSubCode && tuningCheckValid(req);
    return status(req[0], good ? rc::kOk : rc::kFailure);
}

Bytes ReaderModel::openCard(const Bytes& req) {
    const uint8_t code = req[0];
    std::shared_ptr<Card> c;
    {
        std::lock_guard lock(mutex_);
        if (!open_) return status(code, rc::kNotOpen);
        c = card_;
    }
    if (!c) return status(code, rc::kNoCard);
    const OpenAnswer a = c->openAnswer(code);
    Bytes out{code, a.returnCode};
    // The extended answer has the two-byte card class before the serial, which moves the serial
    // from offset 2 to offset 4.
    if (code == request::kOpenCardExtended) putWord(out, a.cardClass);
    out.insert(out.end(), a.serial.begin(), a.serial.end());
    std::lock_guard lock(mutex_);
    // The card may have been swapped while openAnswer ran without the lock. The result then
    // belongs to a card that is gone and must not mark the new one as open.
    if (card_ == c) cardOpen_ = opensCard(a.returnCode);
    return out;
}

Bytes ReaderModel::closeCard() {
    deselectCard();
    return status(request::kCloseCard, rc::kOk);
}

Bytes ReaderModel::samReset(const Bytes& req) {
    auto s = sam(req[1]);
    if (!s) return status(req[0], rc::kNoSam);
    s->reset();
    const Bytes atr = s->atr();
    const size_t n = std::min(atr.size(), kAtrBytes);
    // The answer has a fixed size: a short ATR is padded with zeros, a long one is cut to
    // kAtrBytes, and byte 2 tells how many bytes count.
    Bytes out(3 + kAtrBytes, 0);
    out[0] = req[0];
    out[1] = rc::kOk;
    out[2] = static_cast<uint8_t>(n);
    std::copy_n(atr.begin(), n, out.begin() + 3);
    return out;
}

// Reached only when the card in the field did not answer the request itself.
Bytes ReaderModel::cardRequest(const Bytes& req) {
    // Separates a card that does not support the request from an empty field.
    return status(req[0], card() ? rc::kFailure : rc::kNoCard);
}

// Clears the open flag and copies the card pointer under the lock, then calls the card without it.
// Callers must not hold mutex_.
void ReaderModel::deselectCard() {
    std::shared_ptr<Card> c;
    {
        std::lock_guard lock(mutex_);
        cardOpen_ = false;
        c = card_;
    }
    if (c) c->deselect();
}

bool ReaderModel::isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

// Sets only the flag; unlike closeReader it does not deselect the card.
void ReaderModel::setOpen(bool open) {
    std::lock_guard lock(mutex_);
    open_ = open;
}

std::string ReaderModel::softwareVersion() const {
    std::lock_guard lock(mutex_);
    return version_;
}

void ReaderModel::setSoftwareVersion(std::string version) {
    std::lock_guard lock(mutex_);
    version_ = std::move(version);
}

void ReaderModel::setHardwareId(std::array<uint8_t, 6> id) {
    std::lock_guard lock(mutex_);
    hardwareId_ = id;
}

LedState ReaderModel::led(Led which) const {
    std::lock_guard lock(mutex_);
    return leds_[static_cast<size_t>(which)];
}

int ReaderModel::beepCount() const {
    std::lock_guard lock(mutex_);
    return beeps_;
}

uint8_t ReaderModel::lastBlinkDuration() const {
    std::lock_guard lock(mutex_);
    return blinkDuration_;
}

int ReaderModel::rfResetCount() const {
    std::lock_guard lock(mutex_);
    return rfResets_;
}

uint8_t ReaderModel::currentUnit() const {
    std::lock_guard lock(mutex_);
    return unit_;
}

uint8_t ReaderModel::scanMask() const {
    std::lock_guard lock(mutex_);
    return scanMask_;
}

std::optional<Bytes> ReaderModel::tuningRecord() const {
    std::lock_guard lock(mutex_);
    return tuning_;
}

std::optional<CardMode> ReaderModel::cardMode() const {
    std::lock_guard lock(mutex_);
    return cardMode_;
}

void ReaderModel::setAcceptCardMode(bool accept) {
    std::lock_guard lock(mutex_);
    acceptCardMode_ = accept;
}

void ReaderModel::insertSam(int socket, std::shared_ptr<Sam> sam) {
    std::lock_guard lock(mutex_);
    // A null pointer empties the socket, so sams_ holds no null entries and a null from sam()
    // means an empty socket.
    if (sam) {
        sams_[socket] = std::move(sam);
    } else {
        sams_.erase(socket);
    }
}

void ReaderModel::removeSam(int socket) {
    std::lock_guard lock(mutex_);
    sams_.erase(socket);
}

std::shared_ptr<Sam> ReaderModel::sam(int socket) const {
    std::lock_guard lock(mutex_);
    auto it = sams_.find(socket);
    return it == sams_.end() ? nullptr : it->second;
}

// Replaces the card in the field, and a null pointer leaves the field empty. The new card starts
// out not open, whatever the state of the old one.
void ReaderModel::insertCard(std::shared_ptr<Card> card) {
    std::shared_ptr<Card> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(card_, card);
        cardOpen_ = false;
    }
    // Inserting the card that is already there clears cardOpen_ but does not deselect it.
    if (old && old != card) old->deselect();
}

// Hands the removed card back to the caller, already deselected, or null when the field was empty.
std::shared_ptr<Card> ReaderModel::removeCard() {
    std::shared_ptr<Card> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(card_, nullptr);
        cardOpen_ = false;
    }
    if (old) old->deselect();
    return old;
}

std::shared_ptr<Card> ReaderModel::card() const {
    std::lock_guard lock(mutex_);
    return card_;
}

bool ReaderModel::cardOpen() const {
    std::lock_guard lock(mutex_);
    return cardOpen_;
}

}  // namespace tollrdr::sim
