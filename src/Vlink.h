// The link registry VlinkSet and the per-handle link TVLink.
//
// VlinkSet is the process-wide owner of every open reader link: it turns a
// port name into a connected link, issues handles, resolves them for every
// exported call, keeps each handle's last error and per-handle state, and
// holds what is loaded once at start-up (configuration, SAM and port
// mappings, the card-tuning record). Any thread may call it; mLock is held
// only for short map work, never while a link connects or exchanges.
//
// Links are held by shared pointers: a lookup hands the caller its own
// reference, so a handle closed by one thread while another is inside a call
// on it stays alive until that call returns.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "Config.h"
#include "incl/ctypes.h"
#include "incl/wincomms.h"
#include "kmtppp/kmtlink.h"
#include "platform/os.h"

class CardTune;

// One open reader handle.
class TVLink : public TKMTLink {
public:
    TVLink() : TKMTLink(true) {}
    ~TVLink() override;

    void SetLastErr(LRESULT Value) { LastErr.store(Value); }
    LRESULT GetLastErr() const { return LastErr.load(); }

    // M1 variant: sector keys [key A / key B][sector 0..39][6 bytes]; a slot
    // no JT_LoadKey filled holds six zero bytes. Keys are secrets: a slot is
    // overwritten in place, and the table is wiped when the handle closes
    // and again when the link goes.
    BYTE AccessKey[2][40][6] = {};
    os::Mutex KeyMutex;  // guards AccessKey copies in and out
    void WipeAccessKeys();

    // CPC variant: the reader accepted the card-mode request at the last
    // reader open on this handle.
    std::atomic<bool> OpenCardEx{false};

private:
    std::atomic<LRESULT> LastErr{0};
};

// A handle resolved once, for the whole of one exported call: every
// registry operation of the call goes through it, so a handle closed by
// another thread meanwhile ends the call's exchanges with the link's own
// codes instead of leaving it half done on a link that is gone. The link
// itself stays the registry's business; callers see only the handle and
// whether it was open when the call began.
class VlinkRef {
public:
    VlinkRef() = default;
    int Handle() const { return handle_; }
    bool IsOpen() const { return link_ != nullptr; }

private:
    friend class VlinkSet;
    int handle_ = 0;
    std::shared_ptr<TVLink> link_;
};

class VlinkSet {
public:
    static VlinkSet& Inst();

    // Load-time set-up: remembers the directory, reads the configuration and
    // creates the card-tuning record.
    static void SetDllPath(const char* path, void* hinstDLL);

    static int OpenLink(const char* port, const char* szParas);
    static int CloseLink(int handle);
    static std::shared_ptr<TVLink> LookupLink(int handle);
    // The handle looked up once; a handle that is not open gives a reference
    // for which every operation below answers as for an unknown handle.
    static VlinkRef Resolve(int handle);

    // The per-handle operations, each for a resolved handle (what the API
    // units use, once per call) and for a handle number (each looks the
    // number up again).
    static int PXDReaderAPI(const VlinkRef& ref, BYTE* Request, short ReqLen, BYTE* Response,
                            int TimeOut, int* RespLen = nullptr);
    static int PXDReaderAPI(int handle, BYTE* Request, short ReqLen, BYTE* Response, int TimeOut,
                            int* RespLen = nullptr);
    // The last request of a handle about to be closed: calls still inside on
    // the handle, or waiting for their turn, end first (253), so the request
    // goes at once and the whole exchange takes at most TimeOut ms; calls
    // made afterwards end at once until the handle is closed.
    static int PXDLastRequest(const VlinkRef& ref, BYTE* Request, short ReqLen, BYTE* Response,
                              int TimeOut);
    static void LogMsg(const VlinkRef& ref, const char* message);
    static void LogMsg(int handle, const char* message);
    static void SetLinkLastErr(const VlinkRef& ref, LRESULT Value);
    static void SetLinkLastErr(int handle, LRESULT Value);
    static int GetLinkLastErr(int handle);
    static void SendCardTuneData(const VlinkRef& ref);
    // The key-table sector of an M1 block number (0..39).
    static int AccessKeySector(BYTE BlockNo);
    static void SetAccessKey(const VlinkRef& ref, bool KeyB, BYTE BlockNo, const BYTE* AccessKey);
    static bool GetAccessKey(const VlinkRef& ref, bool KeyB, BYTE BlockNo, BYTE* AccessKey);
    static bool GetAccessKey(int handle, bool KeyB, BYTE BlockNo, BYTE* AccessKey);
    static int MapSAMSlot(int slot);
    static INIPARAMS* GetINIParameters();

    // CPC variant.
    static BOOL GetOpenCardEx(const VlinkRef& ref);
    static int lSetCardMode(const VlinkRef& ref);
    static int CPCSamSlot();

    // Closes every open link (library unload).
    static void CloseAll();
    // Closes every open link and destroys the registry (the unload hook);
    // nothing may call the registry afterwards.
    static void Shutdown();
    // Gives back the lock that guards the registry's creation. Only for the
    // unload hook, after Shutdown, when no call is inside the library.
    static void ReleaseInstanceLock();

    ~VlinkSet();

    // The registry's state, defined in VlinkImpl.h for the registry's own
    // units (shared operations and the platform's loading and opening).
    struct Impl;

private:
    VlinkSet();
    std::unique_ptr<Impl> impl_;
};
