// The reader simulator: plays a contactless card reader on a pseudo-terminal.
//
// It has its own frame codec and reader-side link logic (it shares no code
// with the library's protocol stack), a model of the reader and its world
// (LEDs, buzzer, RF field, units, tuning record, card mode, SAM sockets, the
// card in the field) and a record of every request it received. Tests and the
// tollrdr-sim program drive it through this interface.
//
// Threads: the simulator runs one thread of its own that reads the pty,
// answers, and runs the reader's link timers. Every public member may be
// called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tollrdr::sim {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// One request record received from the host (reassembled when chained).
struct Record {
    Bytes bytes;
    Clock::time_point at;
};

class ReaderModel;

// A handler may answer a request itself: return the response record, or
// nullopt to let the reader model answer.
using Handler = std::function<std::optional<Bytes>(const Bytes& request)>;

class Simulator {
public:
    Simulator();
    ~Simulator();  // stops the thread and closes the pty
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Opens a fresh pty pair and starts serving it.
    void start();
    void stop();
    bool running() const;

    // The slave side's path, e.g. "/dev/pts/7", and the same relative to
    // "/dev/" ("pts/7"), which is what "tolvcomm.ini" names.
    std::string devicePath() const;
    std::string deviceName() const;

    // The reader's state and the card in its field.
    ReaderModel& model();

    // Request records received so far, in order.
    std::vector<Record> records() const;
    size_t recordCount() const;
    void clearRecords();
    // Waits until at least n records have arrived (counted since the last
    // clearRecords) or the timeout passed; returns the records on success.
    std::optional<std::vector<Record>> waitForRecords(size_t n, std::chrono::milliseconds timeout);

    // Every raw byte the simulator received from and sent to the host.
    Bytes bytesReceived() const;
    Bytes bytesSent() const;

    void setHandler(Handler handler);

    // Faults.
    void setSilent(bool silent);           // neither answer nor acknowledge
    void dropNextFrames(int n);            // ignore the next n frames received
    void dropNextAcks(int n);              // do not send the next n acknowledgements
    void sendResetRequest();               // send a reset request while connected
    void corruptNextChecksum();            // the next frame sent has a bad checksum
    void setResponseDelay(std::chrono::milliseconds delay);
    // Answer the next `times` requests with this code by this return code
    // (a two-byte response: code, rc).
    void overrideReturnCode(uint8_t requestCode, uint8_t returnCode, int times);

    // True while the reader considers the link up.
    bool linkUp() const;
    bool waitLinkUp(std::chrono::milliseconds timeout);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tollrdr::sim
