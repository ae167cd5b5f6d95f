// The reset-handshake probe (see line_probe.h).
#include "line_probe.h"

#include <algorithm>

#include "tollrdr_sim/frame_codec.h"

namespace tollrdr::tool {

ProbeLine::Answer ProbeLine::probe(int speedCode, std::chrono::milliseconds window) {
    Answer answer;
    if (!isOpen() || !configure(speedCode)) return answer;
    using Clock = std::chrono::steady_clock;
    const std::vector<uint8_t> request = sim::encodeFrame(kResetRequest);
    const auto start = Clock::now();
    const auto end = start + window;
    auto nextRequest = start;
    sim::FrameDecoder decoder;
    while (Clock::now() < end) {
        if (Clock::now() >= nextRequest) {
            if (!write(request)) break;
            nextRequest += window / 2;
        }
        const auto until = std::min(end, nextRequest);
        uint8_t buf[256];
        const long n = read(buf, sizeof buf, until);
        if (n == 0) continue;
        if (n < 0) break;  // a hang-up: nothing more will come
        answer.bytes += static_cast<size_t>(n);
        for (long i = 0; i < n; ++i) {
            if (!decoder.feed(buf[i])) continue;
            const uint8_t control = decoder.frame()[0];
            if (control == kResetAnswer || control == kResetRequest) {
                answer.answered = true;
                answer.control = control;
                answer.elapsedMs =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                        .count();
                return answer;
            }
        }
    }
    return answer;
}

}  // namespace tollrdr::tool
