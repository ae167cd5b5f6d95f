// Card opening and closing straight to the card steps, without reader
// notices: every build except the Windows CPC build (see CardRouting.h).
#include "CardRouting.h"

#include "JTCommonAPI.h"

void CardRoutingStartUp(void* /*hModule*/) {}

int RouteOpenCard(const TApiCall& call, BYTE* pSerial, int* piSerialLen) {
    *piSerialLen = 0;
    return lOpenCard(call, pSerial, piSerialLen);
}

int RouteCloseCard(const TApiCall& call) { return lCloseCard(call); }

void NoteReaderOpened(int /*nHandle*/, const char* /*sParas1*/) {}

void NoteReaderClosed(int /*nHandle*/) {}
