// A link client that records every link change it reports, so that a test
// can wait for a loss or a reset handshake with a deadline instead of
// sleeping.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "kmtppp/kmtlink.h"

class WatchedLink : public TKMTLink {
public:
    WatchedLink() : TKMTLink(true) {}
    ~WatchedLink() override { CloseLink(); }

    // Recorded after the link client has taken the change in, so a test
    // that waits for it finds the link client in the state it describes.
    void KMTProtocol1LinkChange(int cause) override {
        TKMTLink::KMTProtocol1LinkChange(cause);
        std::lock_guard<std::mutex> hold(m_);
        causes_.push_back(cause);
        cv_.notify_all();
    }

    // Waits until `cause` has been reported n times since the link was made.
    bool waitCause(int cause, long n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> hold(m_);
        return cv_.wait_for(hold, timeout,
                            [&] { return std::count(causes_.begin(), causes_.end(), cause) >= n; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<int> causes_;
};
