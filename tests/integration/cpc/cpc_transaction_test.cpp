// A lane's pass-card transaction from reader open to reader close.
#include <gtest/gtest.h>

#include "cpc_lane.h"

namespace tollrdr::itest {
namespace {

using CpcTransactionTest = CpcLaneTest;

TEST_F(CpcTransactionTest, OpenAuthenticateWriteReadBackClose) {
    startLane();
    int place = 0;
    char serial[9] = {};
    EXPECT_EQ(lane()->JT_OpenCard(handle(), &place, serial), TOLLRDR_CARD_CPC);

    Mf mf;
    ASSERT_EQ(readMf(mf), 0);
    EXPECT_EQ(mf.appNo[0], 0x08);
    ASSERT_EQ(lane()->psamStartUp(handle()), 0);
    ASSERT_EQ(lane()->SelectDF(handle()), 0);
    ASSERT_EQ(lane()->card_extend_auth(handle()), 0);
    EXPECT_TRUE(card().authenticated());

    Bytes entry = counting(64, 0x21);
    ASSERT_EQ(lane()->write_cpc_tracefile(handle(), 128, entry.data(), 64), 0);
    Bytes back(64, 0);
    ASSERT_EQ(lane()->read_cpc_tracefile(handle(), 128, back.data(), 64), 0);
    EXPECT_EQ(back, entry);

    EXPECT_EQ(lane()->JT_CloseCard(handle()), 0);
    EXPECT_EQ(lane()->JT_CloseReader(handle()), 0);

    // The card keeps its data out of the field.
    const Bytes trace = card().file(CpcCard::kTraceFile);
    EXPECT_EQ(Bytes(trace.begin() + 128, trace.begin() + 192), entry);
}

}  // namespace
}  // namespace tollrdr::itest
