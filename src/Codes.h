// The kinds of number the library hands around, each a named range here on
// top of the public enum of tollrdr.h (the values callers see). A unit that
// needs a code takes its name from here; no unit defines a code again.
//
//   Interface codes  what the JT_ functions return: the TOLLRDR_ codes of
//                    the first public enum. ErrorMapping (JTCommonAPI.cpp)
//                    is the one place an exchange code becomes one.
//   Exchange codes   the result of one request through the registry: 0, the
//                    reader's ReturnCode (1..255), the link client's own
//                    252 and 253, -1000 for a handle that is not open, and
//                    the library's own 252 for a response too short.
//   Open codes       of VlinkSet::OpenLink: a handle (1 or more) or a
//                    negative link code; -254 a port that cannot be opened.
//   Last errors      the unmapped code of a handle's latest failure: the
//                    exchange code, or the interface code the call chose.
//   Card results     of the CPC card functions: 0, -1000, an exchange code,
//                    a status word, or -1 for the status word 0000.
//   Status words     SW1 * 256 + SW2, passed through as values (WORD).
//   Card types       what JT_OpenCard returns on success: TOLLRDR_CARD_.
#pragma once

#include "incl/ctypes.h"
#include "tollrdr.h"

namespace code {

// ---- Interface codes ----
constexpr int kOk = TOLLRDR_OK;
constexpr int kNoCard = TOLLRDR_NO_CARD;
constexpr int kDeviceNoResponse = TOLLRDR_DEVICE_NO_RESPONSE;
constexpr int kBadArgument = TOLLRDR_BAD_ARGUMENT;
constexpr int kDeviceOccupied = TOLLRDR_DEVICE_OCCUPIED;
constexpr int kRedLedWrong = TOLLRDR_RED_LED_WRONG;
constexpr int kGreenLedWrong = TOLLRDR_GREEN_LED_WRONG;
constexpr int kBlueLedWrong = TOLLRDR_BLUE_LED_WRONG;
constexpr int kOtherError = TOLLRDR_OTHER_ERROR;

// ---- Exchange codes ----
// The link client found no complete response in time.
constexpr int kLinkTimeout = TOLLRDR_LINK_TIMEOUT;
// The link is not connected, or the call was ended by a close.
constexpr int kLinkNotConnected = TOLLRDR_LINK_NOT_CONNECTED;
// The handle is not open: the request never left.
constexpr int kUnknownHandle = TOLLRDR_BAD_ARGUMENT;
// A response that arrived without the bytes a caller needs, or whose length
// field claims more than arrived or than the reply buffer holds. A reason of
// its own, kept apart from kLinkTimeout in the code, but the same value to
// callers: to them both mean "no complete response".
constexpr int kResponseTooShort = TOLLRDR_LINK_TIMEOUT;

// Reader return codes the library interprets.
constexpr int kRcNoCard = 3;
constexpr int kRcExOpenRefused = 25;
constexpr int kRcNoSam = 192;
constexpr int kRcSamNoAnswer = 193;
constexpr int kRcProcessorCard = 197;
constexpr int kRcM1Other = 199;
constexpr int kRcNotOpened = 255;
// M1: the reader could not reach the card this time; the same request may
// work when sent again.
constexpr int kRcM1Retry = 6;

// ---- Open codes ----
constexpr int kPortBusy = -254;

// ---- Card results ----
// Arguments out of range, no usable key, or a command that failed inside the
// library: nothing (more) was sent.
constexpr int kCardRefused = -1;
// The status word 0000, which would otherwise read as success.
constexpr int kCardStatusZero = -1;

// ---- Status words ----
constexpr WORD kSwOk = 0x9000;

// ---- Card types ----
constexpr int kCardUntyped = TOLLRDR_CARD_UNTYPED_CPU;
constexpr int kCardM1 = TOLLRDR_CARD_M1;
constexpr int kCardCpc = TOLLRDR_CARD_CPC;
constexpr int kCardCpuFirst = TOLLRDR_CARD_CPU_FIRST;
constexpr int kCardCpuSecond = TOLLRDR_CARD_CPU_SECOND;
constexpr int kCardM1Other = TOLLRDR_CARD_M1_OTHER;

}  // namespace code
