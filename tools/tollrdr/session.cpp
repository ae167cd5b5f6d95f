// The reader session of a tollrdr command (see session.h).
#include "session.h"

#include <cstdio>

#include "text.h"

namespace tollrdr::tool {

std::string cardResultText(int result) {
    if (result == 0) return "success";
    if (result == -1000) return "bad argument or handle not open";
    if (result == -1) return "failed";
    if (result >= 0x100 && result <= 0xFFFF) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "status word %04X", static_cast<unsigned>(result));
        return buf;
    }
    if (result > 0 && result < 0x100)
        return "raw code " + std::to_string(result) + ": " + rawCodeMeaning(result);
    return "result " + std::to_string(result);
}

Session::Session(const Library& library, std::string port)
    : lib_(library), port_(std::move(port)) {}

Session::~Session() {
    if (cardOpen_) closeCard();
    if (handle_ > 0) closeReader();
}

std::string Session::statusText(int code) const {
    char text[64] = {};
    api().JT_GetStatusMsg(code, text, sizeof text);
    return gbkToUtf8(text);
}

void Session::check(const std::string& step, int code) const {
    if (code == 0) return;
    std::string message = step + " failed: " + std::to_string(code) + " " + statusText(code) +
                          " (" + codeMeaning(code) + ")";
    if (handle_ > 0) {
        const int raw = api().JT_GetLastError(handle_);
        if (raw != 0 && raw != code) {
            message += "; last error " + std::to_string(raw) + " (" + rawCodeMeaning(raw) + ")";
        }
    }
    throw Failure(step, code, message);
}

void Session::checkCard(const std::string& step, int result) const {
    if (result == 0) return;
    throw Failure(step, result,
                  step + " failed: card result " + std::to_string(result) + " (" +
                      cardResultText(result) + ")");
}

int Session::openReader() {
    char port[256] = {};
    port_.copy(port, sizeof port - 1);
    const int h = api().JT_OpenReader(0, port);
    if (h <= 0) {
        throw Failure("JT_OpenReader", h,
                      "JT_OpenReader(" + port_ + ") failed: " + std::to_string(h) + " " +
                          statusText(h) + " (" + codeMeaning(h) +
                          "); is the reader connected and the port in tolvcomm.ini?");
    }
    handle_ = h;
    return h;
}

int Session::tryOpenCard(std::string& serial) {
    int place = 0;
    char number[32] = {};
    const int type = api().JT_OpenCard(handle_, &place, number);
    if (type >= 0) {
        cardOpen_ = true;
        serial = number;
    }
    return type;
}

int Session::openCard(std::string& serial) {
    const int type = tryOpenCard(serial);
    if (type < 0) check("JT_OpenCard", type);
    return type;
}

int Session::closeCard() {
    cardOpen_ = false;
    return api().JT_CloseCard(handle_);
}

void Session::closeReader() {
    const int h = handle_;
    handle_ = 0;
    api().JT_CloseReader(h);
}

}  // namespace tollrdr::tool
