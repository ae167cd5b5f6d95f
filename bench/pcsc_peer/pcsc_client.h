/*
 * The PC/SC side of the peer benchmark: a client of pcscd through
 * libpcsclite, as smart-card software on Linux talks to a reader.
 *
 * The caller points libpcsclite at the daemon's socket (environment variable
 * PCSCLITE_CSOCK_NAME) before pcscClientOpen. One client belongs to one
 * thread.
 */
#ifndef TOLLRDR_BENCH_PCSC_CLIENT_H
#define TOLLRDR_BENCH_PCSC_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PcscClient PcscClient;

/* Establishes a context, waits until the first reader has a card in it
 * (SCardGetStatusChange, at most timeoutMs), and connects to the card.
 * Returns NULL on failure with a message in err. */
PcscClient* pcscClientOpen(unsigned timeoutMs, char* err, size_t errLen);

/* One SCardTransmit. On entry *responseLen is the buffer size, on return the
 * bytes received. Returns 0 or the PC/SC error code. */
long pcscClientTransmit(PcscClient* client, const uint8_t* command, size_t commandLen,
                        uint8_t* response, size_t* responseLen);

/* The reader's name, for the report. */
const char* pcscClientReader(const PcscClient* client);

void pcscClientClose(PcscClient* client);

#ifdef __cplusplus
}
#endif

#endif
