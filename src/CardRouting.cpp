// Card opening and closing straight to the card steps, without reader
// notices: every build except the Windows CPC build (see CardRouting.h).
#include "CardRouting.h"

#include "JTCommonAPI.h"

void CardRoutingStartUp(void* /*hModule*/) {}

int RouteOpenCard(int nHandle, BYTE* pSerial, int* piSerialLen) {
    *piSerialLen = 0;
    return lOpenCard(nHandle, pSerial, piSerialLen);
}

int RouteCloseCard(int nHandle) { return lCloseCard(nHandle); }

void NoteReaderOpened(int /*nHandle*/, const char* /*sParas1*/) {}

void NoteReaderClosed(int /*nHandle*/) {}
