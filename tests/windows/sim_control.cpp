// Winsock client of tollrdr-wine-host (see sim_control.h).
#include "sim_control.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <sstream>

namespace wintest {

namespace {

// Splits at runs of whitespace, so no word is ever empty and a blank line gives an empty vector.
std::vector<std::string> split(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string word;
    while (in >> word) out.push_back(word);
    return out;
}

}  // namespace

// Each early return leaves sock_ at ~0u, so connected() stays false and send() answers "ERR no
// connection" without touching a socket.
SimControl::SimControl() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
    const char* port = std::getenv("TOLLRDR_SIM_PORT");
    if (!port) return;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(std::atoi(port)));
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        closesocket(s);
        return;
    }
    sock_ = static_cast<unsigned>(s);
}

SimControl::~SimControl() {
    if (connected()) closesocket(static_cast<SOCKET>(sock_));
    WSACleanup();
}

std::string SimControl::send(const std::string& command) {
    if (!connected()) return "ERR no connection";
    const std::string line = command + "\n";
    const SOCKET s = static_cast<SOCKET>(sock_);
    size_t done = 0;
    // A stream socket may take only part of the line, so the loop goes on from the first unsent
    // byte.
    while (done < line.size()) {
        int n = ::send(s, line.data() + done, static_cast<int>(line.size() - done), 0);
        if (n <= 0) return "ERR send failed";
        done += static_cast<size_t>(n);
    }
    for (;;) {
        // Looks in the buffer before receiving: one recv may bring part of an answer or more than
        // one, and what follows the newline stays for the next call.
        size_t nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string answer = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return answer;
        }
        char chunk[4096];
        int n = recv(s, chunk, sizeof chunk, 0);
        if (n <= 0) return "ERR connection lost";
        buffered_.append(chunk, static_cast<size_t>(n));
    }
}

bool SimControl::ok(const std::string& command) { return send(command).rfind("OK", 0) == 0; }

std::vector<std::string> SimControl::words(const std::string& command) {
    std::vector<std::string> w = split(send(command));
    // A bare "OK" gives an empty vector too; ok() tells it from "ERR".
    if (w.empty() || w[0] != "OK") return {};
    w.erase(w.begin());
    return w;
}

bool SimControl::start(int port, const std::string& card) {
    return ok("start " + std::to_string(port) + " " + card);
}

// send() reads the answer even though it is dropped here; left unread, it would be taken for the
// next command's answer.
void SimControl::stop(int port) { send("stop " + std::to_string(port)); }

// "OK 2 AA BB" skips two words and "ERR timeout 1 AA" skips three, so both give only the records;
// "OK 0" gives none.
static std::vector<std::string> recordsOf(const std::string& answer) {
    std::vector<std::string> w = split(answer);
    // "OK n r1 r2 ..." or "ERR timeout n r1 ..."
    size_t first = w.size() >= 2 && w[0] == "OK" ? 2 : (w.size() >= 3 ? 3 : w.size());
    return std::vector<std::string>(w.begin() + static_cast<long>(first), w.end());
}

std::vector<std::string> SimControl::records(int port) {
    return recordsOf(send("records " + std::to_string(port)));
}

// On a time-out the result holds fewer than count records, so callers must check its size before
// indexing.
std::vector<std::string> SimControl::waitRecords(int port, size_t count, int ms) {
    return recordsOf(send("wait " + std::to_string(port) + " " + std::to_string(count) + " " +
                          std::to_string(ms)));
}

void SimControl::clear(int port) { send("clear " + std::to_string(port)); }

}  // namespace wintest
