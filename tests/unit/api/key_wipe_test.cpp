// The M1 sector keys of a handle go when the handle is closed, also while
// another thread's call still holds the handle's link (a call keeps its link
// alive until it returns, so the link itself is deleted only then): the
// registry wipes the key table at the close, not when the last holder lets
// go. Against the in-process simulator on a pty.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "Vlink.h"
#include "platform/config_dir.h"
#include "tollrdr_sim/simulator.h"

namespace {

TEST(KeyWipe, AHandleClosedWhileACallHoldsItsLinkTakesItsKeysAlong) {
    tollrdr::sim::Simulator reader;
    reader.start();
    std::string dir = (std::filesystem::temp_directory_path() / "keywipe-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    std::ofstream(dir + "/tolvcomm.ini") << "[COMMS]\nCOM1=" << reader.deviceName() << ":115200\n";
    // The configuration of this test's directory only, read as at load.
    ASSERT_EQ(::setenv(os::kConfigDirVariable, dir.c_str(), 1), 0);
    ASSERT_TRUE(os::captureConfigDirectory());
    VlinkSet::SetDllPath("", nullptr);

    const int h = VlinkSet::OpenLink("COM1", nullptr);
    ASSERT_GT(h, 0);
    const BYTE keyA[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    const BYTE keyB[6] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
    VlinkSet::SetAccessKey(VlinkSet::Resolve(h), false, 4, keyA);
    VlinkSet::SetAccessKey(VlinkSet::Resolve(h), true, 255, keyB);  // the last sector of a 4K card
    BYTE got[6] = {};
    ASSERT_TRUE(VlinkSet::GetAccessKey(h, false, 4, got));
    ASSERT_EQ(std::memcmp(got, keyA, sizeof got), 0);

    // What a call on another thread holds while it waits for its answer:
    // its resolved handle, and through it the link.
    const VlinkRef call = VlinkSet::Resolve(h);
    std::shared_ptr<TVLink> inCall = VlinkSet::LookupLink(h);
    ASSERT_NE(inCall, nullptr);
    VlinkSet::CloseLink(h);
    // The link lives on for that call; its keys do not.
    const BYTE none[sizeof inCall->AccessKey] = {};
    EXPECT_EQ(std::memcmp(inCall->AccessKey, none, sizeof none), 0)
        << "the keys outlive the handle";
    EXPECT_FALSE(VlinkSet::GetAccessKey(h, false, 4, got));
    if (VlinkSet::GetAccessKey(call, false, 4, got)) {
        EXPECT_EQ(std::memcmp(got, none, sizeof got), 0);
    }
    inCall.reset();

    // The next handle starts without keys.
    const int again = VlinkSet::OpenLink("COM1", nullptr);
    ASSERT_GT(again, 0);
    ASSERT_TRUE(VlinkSet::GetAccessKey(again, false, 4, got));
    EXPECT_EQ(std::memcmp(got, none, sizeof got), 0);
    VlinkSet::CloseLink(again);

    ::unsetenv(os::kConfigDirVariable);
    os::captureConfigDirectory();
    std::filesystem::remove_all(dir);
}

}  // namespace
