/*
 * lane_demo - one lane transaction as lane software does it.
 *
 * Opens the reader on a port name (argument 1, default "COM1"), reads its
 * identification and the library version, lights the LEDs and beeps, opens
 * the card in the field and prints its type and number, sends one APDU to it
 * (argument 2, default 0084000008: GET CHALLENGE of 8 bytes), closes the card
 * and the reader. Each step prints its result code, an English word for it,
 * and the library's own text for it (GBK bytes, shown in hex).
 *
 * Run it in a directory whose "tolvcomm.ini" maps the port to a reader, for
 * instance one played by tollrdr-sim:
 *
 *   [COMMS]
 *   COM1=pts/7:115200
 *
 * Exit status: 0 when the reader could be opened and closed, 1 otherwise.
 */
#include <stdio.h>
#include <string.h>

#include "tollrdr.h"

static const char* code_word(int code) {
    switch (code) {
        case TOLLRDR_OK:
            return "ok";
        case TOLLRDR_NO_CARD:
            return "no-card";
        case TOLLRDR_OPEN_CARD_FAILED:
            return "open-card-failed";
        case TOLLRDR_CLOSE_CARD_FAILED:
            return "close-card-failed";
        case TOLLRDR_DEVICE_NO_RESPONSE:
            return "no-response";
        case TOLLRDR_BAD_ARGUMENT:
            return "bad-argument";
        case TOLLRDR_DEVICE_OCCUPIED:
            return "occupied";
        case TOLLRDR_DEVICE_OPEN_FAILED:
            return "open-failed";
        case TOLLRDR_RED_LED_WRONG:
            return "red-led-wrong";
        case TOLLRDR_GREEN_LED_WRONG:
            return "green-led-wrong";
        case TOLLRDR_BLUE_LED_WRONG:
            return "blue-led-wrong";
        case TOLLRDR_OTHER_ERROR:
            return "other-error";
        default:
            return "reserved";
    }
}

static const char* card_word(int type) {
    switch (type) {
        case TOLLRDR_CARD_UNTYPED_CPU:
            return "processor card (untyped)";
        case TOLLRDR_CARD_M1:
            return "M1 card";
        case TOLLRDR_CARD_CPC:
            return "pass card";
        case TOLLRDR_CARD_CPU_FIRST:
            return "processor card, first kind";
        case TOLLRDR_CARD_CPU_SECOND:
            return "processor card, second kind";
        case TOLLRDR_CARD_M1_OTHER:
            return "M1 card (other)";
        default:
            return "?";
    }
}

/* Prints one step: its code, the word, and the library's GBK text in hex;
 * after a failure also the raw code behind it. */
static void report(int handle, const char* step, int code) {
    char text[32];
    size_t i;
    JT_GetStatusMsg(code, text, (int)sizeof text);
    printf("%-18s %6d  %-14s [GBK", step, code, code_word(code));
    for (i = 0; i < strlen(text); ++i) printf(" %02x", (unsigned char)text[i]);
    printf("]");
    if (code != TOLLRDR_OK && handle > 0) printf("  raw %d", JT_GetLastError(handle));
    printf("\n");
}

int main(int argc, char** argv) {
    char* port = argc > 1 ? argv[1] : "COM1";
    char* apdu = argc > 2 ? argv[2] : "0084000008";
    char ident[64], iface[32], version[64], number[9];
    static unsigned char reply[TOLLRDR_REPLY_TEXT_SIZE];
    int handle, rc, type, place = 0, reply_len = 0;

    JT_GetVersion(version, (int)sizeof version);
    printf("library            %s\n", version);

    handle = JT_OpenReader(0, port);
    if (handle <= 0) {
        report(0, "JT_OpenReader", handle);
        return 1;
    }
    printf("JT_OpenReader      handle %d on %s\n", handle, port);

    rc = JT_ReaderVersion(handle, ident, (int)sizeof ident, iface, (int)sizeof iface);
    report(handle, "JT_ReaderVersion", rc);
    if (rc == TOLLRDR_OK) printf("                   reader %s, interface %s\n", ident, iface);

    report(handle, "JT_LEDDisplay",
           JT_LEDDisplay(handle, TOLLRDR_LED_ON, TOLLRDR_LED_OFF, TOLLRDR_LED_FLASH));
    report(handle, "JT_AudioControl", JT_AudioControl(handle, 1, 0));

    type = JT_OpenCard(handle, &place, number);
    if (type >= 0) {
        printf("JT_OpenCard        type %d (%s), number %s, place %d\n", type, card_word(type),
               number, place);
        rc = JT_CPUCommand(handle, apdu, (int)strlen(apdu), reply, &reply_len);
        report(handle, "JT_CPUCommand", rc);
        printf("                   sent %s, reply %s (%d characters)\n", apdu, (char*)reply,
               reply_len);
        report(handle, "JT_CloseCard", JT_CloseCard(handle));
    } else {
        report(handle, "JT_OpenCard", type);
    }

    rc = JT_CloseReader(handle);
    report(0, "JT_CloseReader", rc);
    return rc == TOLLRDR_OK ? 0 : 1;
}
