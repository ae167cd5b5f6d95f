// The process-wide pass-card identity under concurrent readers and writers.
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "CpcDLLAPI.h"

namespace {

using Bytes8 = std::array<BYTE, 8>;

// The buffers start at 0xEE so that the zeros must come from the call. The identity is shared by
// the process, so this test has to run before one that sets it.
TEST(CpcIdentity, StartsAllZero) {
    Bytes8 issue, app;
    issue.fill(0xEE);
    app.fill(0xEE);
    lGetCpcIdentity(issue.data(), app.data());
    EXPECT_EQ(issue, Bytes8{});
    EXPECT_EQ(app, Bytes8{});
}

// Both halves are always seen together, whichever thread wrote last.
TEST(CpcIdentity, CopiesInAndOutAreWhole) {
    std::vector<std::thread> writers;
    for (BYTE v : {BYTE{0x11}, BYTE{0x22}}) {
        // Each thread writes a matched pair, 0x11 with 0x12 or 0x22 with 0x23, so a mixed copy can
        // be recognised.
        writers.emplace_back([v] {
            Bytes8 issue;
            issue.fill(v);
            Bytes8 app;
            app.fill(static_cast<BYTE>(v + 1));
            for (int i = 0; i < 2000; ++i) lSetCpcIdentity(issue.data(), app.data());
        });
    }
    for (int i = 0; i < 2000; ++i) {
        Bytes8 issue{}, app{};
        lGetCpcIdentity(issue.data(), app.data());
        for (BYTE b : issue) ASSERT_EQ(b, issue[0]);
        // Zero is accepted for both halves because the reader may get in before the first write.
        for (BYTE b : app) ASSERT_EQ(b, issue[0] == 0 ? 0 : issue[0] + 1);
    }
    for (auto& t : writers) t.join();
}

}  // namespace
