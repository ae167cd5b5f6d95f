// A protocol engine with no facade, taken off the tick thread, so a test
// drives its codec, state machine and timer event by event. Frames the
// engine writes arrive at the pty master.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "kmtppp/kmtprotocol.h"
#include "kmtppp/rxstate.h"
#include "kmtppp/timer.h"
#include "kmtppp/vcomport.h"
#include "kmtppp/vprotocol.h"
#include "wire.h"

namespace linktest {

// What reached the state machine through ProtocolSM while a test replaced
// the machine with Recorder::State.
struct Recorded {
    EVENT event;
    WORD len;
    Bytes data;
};

class Recorder {
public:
    static void State(TKMTCustomProtocol*, EVENT event, WORD len, const BYTE* data) {
        std::lock_guard<std::mutex> hold(m());
        Recorded r{event, len, {}};
        if (event == TOK_SERIAL_RX) r.data.assign(data, data + len);
        events().push_back(r);
    }
    static std::vector<Recorded> take() {
        std::lock_guard<std::mutex> hold(m());
        std::vector<Recorded> out;
        out.swap(events());
        return out;
    }

private:
    static std::mutex& m() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<Recorded>& events() {
        static std::vector<Recorded> list;
        return list;
    }
};

class EngineFixture : public ::testing::Test {
protected:
    EngineFixture() { UnRegisterTimer(&engine); }

    void openPort() {
        engine.ComPort->Open(pty.slaveName().c_str(), os::LineSettings{}, nullptr);
        ASSERT_TRUE(engine.ComPort->Connected());
    }

    void feed(const Bytes& bytes) {
        for (uint8_t b : bytes) SIO_RxInterrupt(&engine, b, 0);
    }

    PtyPair pty;
    TKMTCustomProtocol engine{nullptr};
};

}  // namespace linktest
