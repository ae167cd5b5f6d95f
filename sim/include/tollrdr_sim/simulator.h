// The reader simulator: plays a contactless card reader on a pseudo-terminal.
//
// It has its own frame codec and reader-side link logic (it shares no code
// with the library's protocol stack), a model of the reader and its world
// (LEDs, buzzer, RF field, units, tuning record, card mode, SAM sockets, the
// card in the field) and a record of every request it received. Tests and the
// tollrdr-sim program drive it through this interface.
//
// A reader can be made to listen at one line speed only (setReaderBaud), as
// a real reader set to another speed than the lane's configuration.
//
// Threads: the simulator runs one thread of its own that reads the pty,
// answers, and runs the reader's link timers. Every public member may be
// called from any thread. The handler, the record observer and the cards run
// on the simulator's thread, with no lock of the simulator held, so they may
// call back into it.
//
// A request is answered by the first of: the handler, a return-code
// override for its code, the reader model (see reader_model.h). An empty
// response from the handler means "send nothing".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tollrdr_sim/line_model.h"
#include "tollrdr_sim/reader_model.h"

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

enum class RecordDirection { Request, Response };
// Sees every request record as it completes and every response record as it
// is sent (used for the program's log).
using RecordObserver = std::function<void(RecordDirection direction, const Bytes& record)>;

// Sees every frame decoded from the host before the reader's link does
// (control byte first, then the payload); false drops it, as if it never
// arrived. Runs on the simulator's thread.
using FrameFilter = std::function<bool(const uint8_t* frame, size_t len)>;

// Which frames a one-shot fault applies to.
enum class FrameClass { Any, Data, Ack, Enquiry, Control };

struct SimulatorOptions {
    // Make the pty the controlling terminal of this process at start(): for
    // a standalone simulator whose host runs under an emulator that needs
    // it. Never for in-process use: it starts a new session.
    bool controllingTerminal = false;
    // Keep every raw byte for bytesReceived()/bytesSent(). Long benchmark
    // runs switch it off.
    bool captureBytes = true;
    // The reader starts the reset handshake itself, every 200 ms while the
    // link is down (by default it waits for the host's reset request).
    bool activeHandshake = false;
    // The one line speed the reader listens at, in baud (a termios speed,
    // line_speed.h); 0: any. See setReaderBaud().
    uint32_t readerBaud = 0;
    LineSettings line;
};

class Simulator {
public:
    Simulator();
    explicit Simulator(SimulatorOptions options);
    ~Simulator();  // stops the thread and closes the pty
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Opens a fresh pty pair and starts serving it (nothing happens when it
    // is already running). Throws std::system_error when no pty can be had.
    // The reader model keeps its state across stop() and start().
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
    void clearBytes();
    void setCaptureBytes(bool on);

    void setHandler(Handler handler);
    void setRecordObserver(RecordObserver observer);
    void setFrameFilter(FrameFilter filter);

    // Scheduled work, for scripts that play the reader's part themselves (a
    // handler that answers "send nothing" now and schedules its answer).
    // Sends one response record at `due` as these packets, exactly as given
    // (another reader's chaining); the observer sees the joined record.
    // Packets due while the link is down are dropped, as any answer is.
    void sendPackets(std::vector<Bytes> packets, Clock::time_point due);
    // Runs `action` on the simulator's thread at `due`, with no lock of the
    // simulator held (it may call any member). Forgotten at stop().
    void runAt(Clock::time_point due, std::function<void()> action);

    // Faults.
    // Silent: frames received are ignored and nothing is sent, as if the
    // reader were switched off (raw bytes are still captured).
    void setSilent(bool silent);
    void dropNextFrames(int n);  // ignore the next n frames received, of any kind
    // Do not send the next n acknowledgements (answers to enquiries count).
    void dropNextAcks(int n);
    // Send a reset request: the link goes down until the host's handshake.
    void sendResetRequest();
    // The next frame sent (of that class) has a bad checksum.
    void corruptNextChecksum(FrameClass which = FrameClass::Any);
    // Every response is sent this long after its request completed.
    void setResponseDelay(std::chrono::milliseconds delay);
    // Answer the next `times` requests with this code by this return code
    // (a two-byte response: code, rc). `times` 0 cancels the override.
    void overrideReturnCode(uint8_t requestCode, uint8_t returnCode, int times);
    // Take the next `times` requests with this code (recorded and
    // acknowledged as usual) and never answer them, as a reader that loses
    // an answer. `times` 0 cancels it.
    void dropAnswers(uint8_t requestCode, int times);

    // The line between host and reader: pacing, latency, seeded faults.
    void setLine(const LineSettings& settings);
    void setActiveHandshake(bool on);
    // A reader that listens at one line speed only: it understands the
    // host's bytes only while the speed the host set on the pty equals
    // `baud`, and the host understands the reader's only while its receive
    // speed does; otherwise each side gets garbage that holds no frame (the
    // line model's LineSpeeds). The host's speeds are read from the pty
    // (its termios, shared by both sides) on every chunk read and every
    // frame sent. 0: any speed. Throws std::invalid_argument for a rate
    // that is not a line speed.
    void setReaderBaud(uint32_t baud);
    uint32_t readerBaud() const;

    // True while the reader considers the link up.
    bool linkUp() const;
    bool waitLinkUp(std::chrono::milliseconds timeout);
    // How many times the link came up since start().
    int linkUpCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tollrdr::sim
