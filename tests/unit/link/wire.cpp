/*
 * Builds and parses frames that start with STX, end with ETX and put a DLE before any inner byte
 * equal to one of those three values, and carries them over the master end of a pty. Bytes read
 * while waiting for a frame are logged raw and passed to a decoder that keeps its state between
 * reads, so a frame split over several reads is still joined. Finished frames queue up until asked
 * for, oldest first.
 */
#include "wire.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "thread_count.h"

namespace linktest {

namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kDle = 0x10;

bool needsStuffing(uint8_t b) { return b == kStx || b == kEtx || b == kDle; }

void putStuffed(Bytes& out, uint8_t b) {
    if (needsStuffing(b)) out.push_back(kDle);
    out.push_back(b);
}

// Returns -1 if the directory cannot be opened. Names starting with a dot are skipped, which
// leaves out the "." and ".." entries.
int countDir(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n;
}

}  // namespace

Bytes encodeFrame(uint8_t ctrl, const Bytes& payload) {
    Bytes out{kStx};
    // LEN counts the control byte plus the payload, so a payload may hold at most 254 bytes. Two
    // payload bytes give LEN 3, which equals ETX and goes out as 10 03.
    putStuffed(out, static_cast<uint8_t>(payload.size() + 1));
    putStuffed(out, ctrl);
    uint8_t sum = ctrl;
    for (uint8_t b : payload) {
        sum = static_cast<uint8_t>(sum + b);
        putStuffed(out, b);
    }
    // The checksum is the sum modulo 256 of control and payload, without LEN. Control 01 with
    // payload 01 sums to 02, sent as 10 02.
    putStuffed(out, sum);
    out.push_back(kEtx);
    return out;
}

std::vector<Frame> FrameDecoder::feed(const uint8_t* data, size_t n) {
    std::vector<Frame> frames;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = data[i];
        if (!inFrame_) {
            if (b == kStx) {
                inFrame_ = true;
                dle_ = false;
                body_.clear();
            }
            continue;
        }
        if (dle_) {
            body_.push_back(b);
            dle_ = false;
        } else if (b == kDle) {
            dle_ = true;
        } else if (b == kStx) {
            body_.clear();  // a fresh start
        } else if (b == kEtx) {
            // The frame is over whether or not it proves valid, so a bad one is dropped and the
            // search for STX resumes. Body 01 41 41 passes: LEN 1 is the size 3 less LEN and CHS,
            // and the sum 41 matches the last byte.
            inFrame_ = false;
            // body: LEN CTRL DATA... CHS
            if (body_.size() < 3 || body_[0] != body_.size() - 2) continue;
            uint8_t sum = 0;
            for (size_t k = 1; k + 1 < body_.size(); ++k)
                sum = static_cast<uint8_t>(sum + body_[k]);
            if (sum != body_.back()) continue;
            Frame f;
            f.ctrl = body_[1];
            f.payload.assign(body_.begin() + 2, body_.end() - 1);
            frames.push_back(std::move(f));
        } else {
            body_.push_back(b);
        }
    }
    return frames;
}

PtyPair::PtyPair() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        throw std::runtime_error("no pty");
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("no pty name");
    slavePath_ = name;
    // Non-blocking mode makes a write to a full pty return at once, so the write loop can wait in
    // poll instead.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair() { closeMaster(); }

std::string PtyPair::slaveName() const { return slavePath_.substr(5); }  // after "/dev/"

void PtyPair::closeMaster() {
    if (master_ >= 0) close(master_);
    // Marks the descriptor as closed, so the destructor does not close it again after an explicit
    // call.
    master_ = -1;
}

void PtyPair::write(const Bytes& raw) {
    size_t done = 0;
    while (done < raw.size()) {
        ssize_t n = ::write(master_, raw.data() + done, raw.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else {
            pollfd p{master_, POLLOUT, 0};
            poll(&p, 1, 100);
        }
    }
}

std::optional<Frame> PtyPair::nextFrame(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (pending_.empty()) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        uint8_t buf[1024];
        ssize_t n = read(master_, buf, sizeof buf);
        // The short sleep keeps this loop from spinning, since poll returns at once on a hang-up.
        if (n <= 0) {  // no slave open yet: the master reports a hang-up
            std::this_thread::sleep_for(milliseconds(1));
            continue;
        }
        raw_.insert(raw_.end(), buf, buf + n);
        for (Frame& f : decoder_.feed(buf, static_cast<size_t>(n)))
            pending_.push_back(std::move(f));
    }
    Frame f = pending_.front();
    pending_.erase(pending_.begin());
    return f;
}

int threadCount() {
    // Some runtimes (sanitizers) start a helper thread with the first thread
    // the process creates; start and end one first so counts stay comparable.
    static bool warmedUp = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmedUp;
    return tollrdr::testsupport::settledThreadCount();
}

int fdCount() { return countDir("/proc/self/fd") - 1; }  // less the directory's own descriptor

}  // namespace linktest
