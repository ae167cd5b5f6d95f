// A lane of the CPC variant with a pass card in the reader's field, a PSAM
// in the CPC socket and a private key file, plus the request records the
// pass-card functions are expected to send.
//
// Threads: used from the test's thread only.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hex_text.h"
#include "lane_harness.h"
#include "tollrdr_sim/cpc_card.h"
#include "tollrdr_sim/psam.h"

namespace tollrdr::itest {

using sim::ApduResponse;
using sim::CpcCard;
using sim::Psam;

using Key = std::array<uint8_t, 16>;

inline const Key kRootKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                             0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
inline const Key kStartUpKey = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                                0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
inline const Key kOtherKey = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55,
                              0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};

inline std::string keyText(const Key& key) { return testsupport::hexText(key); }

// The identity file 00 01 02 ... 1D.
inline Bytes countingIdentity() {
    Bytes id(30);
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i);
    return id;
}

inline Bytes counting(size_t n, uint8_t first = 0) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i * 7);
    return out;
}

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Request 0x56 selecting a file: 56 07 00 A4 00 00 02 hi lo.
using testsupport::selectRequest;

// Request 0xA5 carrying one APDU to the card.
inline Bytes cardRequest(const Bytes& apdu) {
    Bytes out{0xA5, 0x00, static_cast<uint8_t>(apdu.size() >> 8),
              static_cast<uint8_t>(apdu.size() & 0xFF)};
    return concat(out, apdu);
}

// Request 0xA6 carrying one APDU to the SAM in wire slot `slot`.
inline Bytes samRequest(uint8_t slot, const Bytes& apdu) {
    Bytes out{0xA6, slot, static_cast<uint8_t>(apdu.size() >> 8),
              static_cast<uint8_t>(apdu.size() & 0xFF)};
    return concat(out, apdu);
}

// A response record 0xA5 as the reader gives it.
inline Bytes cardResponse(uint16_t sw, const Bytes& data = {}, int statedLen = -1) {
    const size_t len = statedLen < 0 ? data.size() : static_cast<size_t>(statedLen);
    Bytes out{0xA5,
              0x00,
              static_cast<uint8_t>(sw >> 8),
              static_cast<uint8_t>(sw & 0xFF),
              static_cast<uint8_t>(len >> 8),
              static_cast<uint8_t>(len & 0xFF)};
    return concat(out, data);
}

inline bool isCardCommand(const Bytes& request, const Bytes& apduHead) {
    return request.size() >= 4 + apduHead.size() && request[0] == 0xA5 &&
           std::equal(apduHead.begin(), apduHead.end(), request.begin() + 4);
}

class CpcLaneTest : public LaneTest {
protected:
    // The wire slot of the default CPC socket 2.
    static constexpr uint8_t kPsamSlot = 1;

    struct Options {
        std::string extraIni;
        int logLevel = 1;
        Bytes identity = countingIdentity();
        Key cardRoot = kRootKey;
        int psamSlot = kPsamSlot;  // negative: no PSAM
        bool writeKeys = true;
    };

    Lane& startLane() { return startLane(Options{}); }
    Lane& startLane(Options options) {
        LaneConfig config;
        config.variant = Variant::Cpc;
        config.logLevel = options.logLevel;
        config.extraIni = options.extraIni;
        Lane& lane = start(config);
        card_ = std::make_shared<CpcCard>(options.identity, options.cardRoot);
        lane.model().insertCard(card_);
        psam_ = std::make_shared<Psam>(kStartUpKey, kRootKey);
        if (options.psamSlot >= 0) lane.model().insertSam(options.psamSlot, psam_);
        if (options.writeKeys) writeKeyFile(kStartUpKey, kRootKey);
        handle_ = lane.openReader();
        return lane;
    }

    void writeKeyFile(const Key& startUp, const Key& root, mode_t mode = 0600) {
        writeKeyFileText(
            "[KEYS]\nSTARTUPKEY=" + keyText(startUp) + "\nROOTKEY=" + keyText(root) + "\n", mode);
    }
    void writeKeyFileText(const std::string& text, mode_t mode = 0600) {
        lane().writeFile("cpckeys.ini", text);
        ASSERT_EQ(::chmod((lane().dir() + "cpckeys.ini").c_str(), mode), 0);
    }

    CpcCard& card() { return *card_; }
    std::shared_ptr<CpcCard> cardPtr() { return card_; }
    Psam& psam() { return *psam_; }
    int handle() const { return handle_; }

    // The records of the call just made, which begin after clearRecords().
    std::vector<Bytes> callRecords() {
        auto out = lane().records();
        lane().clearRecords();
        return out;
    }

    // Answers every APDU to the card that begins with `apduHead` with `sw`.
    void failCardCommand(const Bytes& apduHead, uint16_t sw) {
        card().setApduHandler([apduHead, sw](const Bytes& apdu) -> std::optional<ApduResponse> {
            if (apdu.size() >= apduHead.size() &&
                std::equal(apduHead.begin(), apduHead.end(), apdu.begin())) {
                return ApduResponse::status(sw);
            }
            return std::nullopt;
        });
    }

    struct Mf {
        std::array<uint8_t, 8> issueId;
        std::array<uint8_t, 8> appNo;
        uint8_t byte16;
        std::array<uint8_t, 4> bytes17;
        std::array<uint8_t, 4> bytes21;
        uint8_t sf2Byte0;
        uint8_t sf2Byte1;
    };
    // read_cpc_mf with every output filled with 0xEE first.
    int readMf(Mf& mf) {
        std::memset(&mf, 0xEE, sizeof mf);
        return lane()->read_cpc_mf(handle_, mf.issueId.data(), mf.appNo.data(), &mf.byte16,
                                   mf.bytes17.data(), mf.bytes21.data(), &mf.sf2Byte0,
                                   &mf.sf2Byte1);
    }
    int readMf() {
        Mf mf;
        return readMf(mf);
    }

private:
    std::shared_ptr<CpcCard> card_;
    std::shared_ptr<Psam> psam_;
    int handle_ = 0;
};

}  // namespace tollrdr::itest
