/*
 * The PC/SC client of the peer benchmark (see pcsc_client.h). Owns one
 * PC/SC context and one card handle; runs on the caller's thread.
 */
#include "pcsc_client.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <winscard.h>

/* The reader name is stored here because both the card wait and the connect need it, and
   pcscClientReader() hands out a pointer to it. */
struct PcscClient {
    SCARDCONTEXT context;
    SCARDHANDLE card;
    DWORD protocol;
    char reader[256];
};

/* Does nothing without a buffer, so callers may pass NULL when they want no text; a long message
   is cut to fit. */
static void setError(char* err, size_t errLen, const char* what, LONG rc) {
    if (err && errLen)
        snprintf(err, errLen, "%s: %s (0x%lX)", what, pcsc_stringify_error(rc), (unsigned long)rc);
}

/* The monotonic clock keeps deadlines right when the system time is changed. 2 s and 500000000 ns
   give 2500. */
static unsigned long long nowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (unsigned long long)ts.tv_sec * 1000ull + (unsigned long long)ts.tv_nsec / 1000000ull;
}

/* The daemon may not have announced its reader yet: ask until one shows up. */
static LONG firstReader(PcscClient* c, unsigned long long deadline) {
    for (;;) {
        /* The call overwrites len with the size it needed, so it is set anew on each round. */
        DWORD len = sizeof c->reader;
        LONG rc = SCardListReaders(c->context, NULL, c->reader, &len);
        /* The list is a run of terminated strings, so reading the buffer as one string gives the
           first reader. An empty first string means there is none yet. */
        if (rc == SCARD_S_SUCCESS && c->reader[0]) return rc;
        if (nowMs() >= deadline) return rc == SCARD_S_SUCCESS ? SCARD_E_NO_READERS_AVAILABLE : rc;
        /* Wait for a reader to be added, bounded by the deadline. */
        SCARD_READERSTATE pnp;
        memset(&pnp, 0, sizeof pnp);
        pnp.szReader = "\\\\?PnP?\\Notification";
        pnp.dwCurrentState = SCARD_STATE_UNAWARE;
        unsigned long long left = deadline - nowMs();
        /* The wait is capped at 500 ms and its result is not used; the list is simply asked for
           again, so a missed notification costs half a second at most. */
        SCardGetStatusChange(c->context, (DWORD)(left > 500 ? 500 : left), &pnp, 1);
    }
}

/* pcscd looks for a card only every few hundred milliseconds: wait for the
 * reader's state to say a card is present. */
static LONG waitCardPresent(PcscClient* c, unsigned long long deadline) {
    SCARD_READERSTATE state;
    memset(&state, 0, sizeof state);
    state.szReader = c->reader;
    /* Claiming to know nothing makes the first call return at once with the present state, so a
       card that is already there causes no wait. */
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    for (;;) {
        unsigned long long now = nowMs();
        if (now >= deadline) return SCARD_E_TIMEOUT;
        LONG rc = SCardGetStatusChange(c->context, (DWORD)(deadline - now), &state, 1);
        if (rc != SCARD_S_SUCCESS) return rc;
        if (state.dwEventState & SCARD_STATE_PRESENT) return SCARD_S_SUCCESS;
        /* Handing back the state just seen makes the next call block until something differs from
           it. The changed flag is only part of the answer and is removed. */
        state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED;
    }
}

/* Returns a connected client that the caller must pass to pcscClientClose(), or NULL with the
   failing step described in err. If memory runs out, err is left untouched. */
PcscClient* pcscClientOpen(unsigned timeoutMs, char* err, size_t errLen) {
    PcscClient* c = calloc(1, sizeof *c);
    if (!c) return NULL;
    /* One deadline covers both waits, so time spent finding the reader is taken from the time left
       for the card. */
    unsigned long long deadline = nowMs() + timeoutMs;
    LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &c->context);
    if (rc != SCARD_S_SUCCESS) {
        setError(err, errLen, "SCardEstablishContext", rc);
        free(c);
        return NULL;
    }
    rc = firstReader(c, deadline);
    if (rc != SCARD_S_SUCCESS) {
        setError(err, errLen, "SCardListReaders", rc);
        goto fail;
    }
    rc = waitCardPresent(c, deadline);
    if (rc != SCARD_S_SUCCESS) {
        setError(err, errLen, "waiting for the card", rc);
        goto fail;
    }
    /* Either protocol is accepted, and the one agreed on is stored for pcscClientTransmit(). */
    rc = SCardConnect(c->context, c->reader, SCARD_SHARE_SHARED,
                      SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &c->card, &c->protocol);
    if (rc != SCARD_S_SUCCESS) {
        setError(err, errLen, "SCardConnect", rc);
        goto fail;
    }
    return c;
/* Reached only with an established context and no connected card, so the context and the memory
   are all there is to release. */
fail:
    SCardReleaseContext(c->context);
    free(c);
    return NULL;
}

/* On entry responseLen holds the room in response, on return the bytes received, or 0 after a
   failure. It must therefore be set again before each call. The result is the PC/SC code itself. */
long pcscClientTransmit(PcscClient* c, const uint8_t* command, size_t commandLen, uint8_t* response,
                        size_t* responseLen) {
    const SCARD_IO_REQUEST* pci = c->protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    DWORD len = (DWORD)*responseLen;
    LONG rc = SCardTransmit(c->card, pci, command, (DWORD)commandLen, NULL, response, &len);
    *responseLen = rc == SCARD_S_SUCCESS ? len : 0;
    return rc;
}

/* The pointer refers to memory inside the client and ends with pcscClientClose(). */
const char* pcscClientReader(const PcscClient* c) { return c->reader; }

void pcscClientClose(PcscClient* c) {
    if (!c) return;
    /* The card is left as it is, neither reset nor powered down. It is disconnected first because
       its handle belongs to the context released next. */
    SCardDisconnect(c->card, SCARD_LEAVE_CARD);
    SCardReleaseContext(c->context);
    free(c);
}
