/*
 * tollrdr_vcard: a minimal virtual smart card for the PC/SC peer benchmark.
 *
 * The vpcd reader driver inside pcscd listens on TCP; this program connects
 * to it and plays the card. Every message either way is a two-byte length,
 * most significant byte first, followed by that many payload bytes. The
 * driver sends one-byte control messages (0 power off, 1 power on, 2 reset,
 * 4 "send your ATR") and, for anything longer, a command APDU. Power and
 * reset get no answer; the ATR request and every APDU get one message back.
 * Every APDU is answered with the same fixed response, so the benchmark
 * measures the stack and not a card.
 *
 * The driver writes a message's length and payload in two sends without
 * TCP_NODELAY; unless this side acknowledges at once (TCP_QUICKACK after
 * every receive and send, since the kernel clears it again) the second send
 * waits for a delayed ACK, about 40 ms per message.
 *
 *   tollrdr_vcard [-p PORT] [-r RESPONSE_HEX] [-a ATR_HEX] [-t CONNECT_SECONDS]
 *
 * Runs single-threaded until the driver closes the connection or SIGTERM.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kDefaultPort = 0x8C7B, kMaxMessage = 65535 };
enum { kPowerOff = 0, kPowerOn = 1, kReset = 2, kGetAtr = 4 };

/* A T=1 card's ATR, and eight bytes of data with status 90 00: the answer a
 * card gives to GET CHALLENGE, the short APDU that the benchmark times. */
static const char kDefaultAtr[] = "3B8080010101";
static const char kDefaultResponse[] = "11223344556677889000";

static volatile sig_atomic_t gStop = 0;

static void onSignal(int sig) {
    (void)sig;
    gStop = 1;
}

static int hexNibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Parses hex text into out; returns the byte count or -1. */
static int parseHex(const char* text, uint8_t* out, int capacity) {
    int n = 0;
    size_t len = strlen(text);
    if (len % 2 != 0) return -1;
    for (size_t i = 0; i < len; i += 2) {
        int hi = hexNibble(text[i]);
        int lo = hexNibble(text[i + 1]);
        if (hi < 0 || lo < 0 || n >= capacity) return -1;
        out[n++] = (uint8_t)(hi << 4 | lo);
    }
    return n;
}

static void quickAck(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

/* Reads exactly len bytes; 0 on success, -1 on end of stream or error. */
static int readAll(int fd, uint8_t* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = recv(fd, buf + got, len - got, 0);
        if (n < 0 && errno == EINTR && !gStop) continue;
        if (n <= 0) return -1;
        got += (size_t)n;
        quickAck(fd);
    }
    return 0;
}

/* Sends one message, length and payload in a single send. */
static int sendMessage(int fd, const uint8_t* payload, int len) {
    uint8_t buf[2 + kMaxMessage];
    buf[0] = (uint8_t)(len >> 8);
    buf[1] = (uint8_t)(len & 0xFF);
    memcpy(buf + 2, payload, (size_t)len);
    size_t total = (size_t)len + 2;
    size_t sent = 0;
    while (sent < total) {
        ssize_t n = send(fd, buf + sent, total - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR && !gStop) continue;
        if (n <= 0) return -1;
        sent += (size_t)n;
    }
    quickAck(fd);
    return 0;
}

static double monotonicSeconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* The driver opens its listening socket only once pcscd has loaded it, so
 * the first attempts may be refused: retry until the deadline. */
static int connectToDriver(int port, double seconds) {
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    double deadline = monotonicSeconds() + seconds;
    while (!gStop) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        if (connect(fd, (struct sockaddr*)&addr, sizeof addr) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        close(fd);
        if (monotonicSeconds() > deadline) return -1;
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    return -1;
}

static int serve(int fd, const uint8_t* atr, int atrLen, const uint8_t* response, int responseLen) {
    static uint8_t message[kMaxMessage];
    while (!gStop) {
        uint8_t header[2];
        if (readAll(fd, header, sizeof header) != 0) return 0;
        int len = header[0] << 8 | header[1];
        if (readAll(fd, message, (size_t)len) != 0) return 0;
        if (len == 1) {
            switch (message[0]) {
                case kPowerOff:
                case kPowerOn:
                case kReset:
                    continue;
                case kGetAtr:
                    if (sendMessage(fd, atr, atrLen) != 0) return -1;
                    continue;
                default:
                    break; /* a one-byte APDU cannot be; answer as for any other */
            }
        }
        if (sendMessage(fd, response, responseLen) != 0) return -1;
    }
    return 0;
}

int main(int argc, char** argv) {
    int port = kDefaultPort;
    double connectSeconds = 10.0;
    const char* responseHex = kDefaultResponse;
    const char* atrHex = kDefaultAtr;
    int opt;
    while ((opt = getopt(argc, argv, "p:r:a:t:")) != -1) {
        switch (opt) {
            case 'p':
                port = atoi(optarg);
                break;
            case 'r':
                responseHex = optarg;
                break;
            case 'a':
                atrHex = optarg;
                break;
            case 't':
                connectSeconds = atof(optarg);
                break;
            default:
                fprintf(stderr, "usage: %s [-p PORT] [-r RESPONSE_HEX] [-a ATR_HEX] [-t SECONDS]\n",
                        argv[0]);
                return 2;
        }
    }
    static uint8_t response[kMaxMessage];
    uint8_t atr[33];
    int responseLen = parseHex(responseHex, response, (int)sizeof response);
    int atrLen = parseHex(atrHex, atr, (int)sizeof atr);
    if (responseLen < 2 || atrLen < 2) {
        fprintf(stderr, "tollrdr_vcard: bad response or ATR text\n");
        return 2;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    int fd = connectToDriver(port, connectSeconds);
    if (fd < 0) {
        fprintf(stderr, "tollrdr_vcard: cannot connect to the reader driver on port %d\n", port);
        return 1;
    }
    int rc = serve(fd, atr, atrLen, response, responseLen);
    close(fd);
    return rc == 0 ? 0 : 1;
}
