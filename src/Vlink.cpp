// The link registry's operations shared by every platform, and TVLink.
//
// Handles are issued from TopHandle under mLock and resolved to shared
// pointers, so a call in flight keeps its link alive even when another
// thread closes the handle meanwhile. mLock is never held while a link
// connects, disconnects or exchanges. Loading the configuration and opening
// a link are the platform unit's (Vlink2019linux.cpp / Vlink2019win32.cpp).
// Any thread may call any operation.
#include <cstring>
#include <vector>

#include "Codes.h"
#include "Secret.h"
#include "VlinkImpl.h"
#include "incl/pxdrp.h"
#include "variant.h"

namespace {

constexpr int kSectorCount = 40;
constexpr int kKeyBytes = 6;

// The registry, created on first use and destroyed by Shutdown(). The
// pointer is constant-initialised and the lock is never destroyed, so the
// unload hook may use them whatever order the process ends in. (os::Mutex:
// the Windows toolchain has no std::mutex.)
VlinkSet* gInstance = nullptr;
os::Mutex*& lInstanceLockSlot() {
    static os::Mutex* lock = new os::Mutex;
    return lock;
}
os::Mutex& lInstanceLock() { return *lInstanceLockSlot(); }

}  // namespace

TVLink::~TVLink() { WipeAccessKeys(); }

void TVLink::WipeAccessKeys() {
    os::Lock lock(KeyMutex);
    SecureWipe(AccessKey, sizeof AccessKey);
}

VlinkSet::VlinkSet() : impl_(new Impl) {}

VlinkSet::~VlinkSet() { impl_->lCloseAll(); }

VlinkSet& VlinkSet::Inst() {
    os::Lock lock(lInstanceLock());
    if (gInstance == nullptr) gInstance = new VlinkSet();
    return *gInstance;
}

void VlinkSet::Shutdown() {
    VlinkSet* instance = nullptr;
    {
        os::Lock lock(lInstanceLock());
        instance = gInstance;
        gInstance = nullptr;
    }
    delete instance;
}

void VlinkSet::ReleaseInstanceLock() {
    delete lInstanceLockSlot();
    lInstanceLockSlot() = nullptr;
}

void VlinkSet::SetDllPath(const char* path, void* hinstDLL) {
    Impl& self = *Inst().impl_;
    self.DllPath.assign(path ? path : "");
    if (self.DllPath.size() > kDllPathMax) self.DllPath.resize(kDllPathMax);
    self.hInstance = hinstDLL;
    self.LoadConfiguration();
    auto tune = std::make_unique<CardTune>(self.DllPath.c_str());
    os::Lock lock(self.tuneLock);
    self.cardTune = std::move(tune);
}

std::shared_ptr<TVLink> VlinkSet::Impl::lNewLink() {
    auto link = std::make_shared<TVLink>();
    link->SetLogging(GblINIParameters.LogLevel, GblINIParameters.LogFileName.c_str());
    if (GblINIParameters.LogToFileOn == "YES") link->SetLogFileOn(true);
    return link;
}

int VlinkSet::Impl::lRegister(const std::shared_ptr<TVLink>& link) {
    os::Lock lock(mLock);
    const int handle = TopHandle++;
    LinkSet[handle] = link;
    return handle;
}

void VlinkSet::Impl::lTraceNotes(TVLink& link, const std::vector<std::string>& notes) {
    for (const std::string& note : notes) link.PreLogMsg(note.c_str());
}

int VlinkSet::Impl::lEndFailedOpen(const std::shared_ptr<TVLink>& link, const char* port,
                                   int result) {
    const int code = result > 0 ? -result : result;
    if (link) {
        try {
            const std::string line = "Handle " + std::to_string(code) + " : JT_OpenReader " +
                                     (port != nullptr ? port : "");
            link->LogMessage(line.c_str());
            link->CloseLink();
        } catch (...) {
            // The link is dropped all the same.
        }
    }
    return code;
}

int VlinkSet::OpenLink(const char* port, const char* szParas) {
    return Inst().impl_->iOpenLink(port, szParas);
}

int VlinkSet::CloseLink(int handle) {
    Impl& self = *Inst().impl_;
    std::shared_ptr<TVLink> link;
    {
        // The handle leaves first, so that no call finds a link that is
        // going down; calls already inside keep theirs until they return.
        os::Lock lock(self.mLock);
        auto found = self.LinkSet.find(handle);
        if (found == self.LinkSet.end()) return code::kUnknownHandle;
        link = std::move(found->second);
        self.LinkSet.erase(found);
        if (self.TopHandle == handle + 1) --self.TopHandle;
    }
    // The keys go with the handle, even while a call still holds the link.
    link->WipeAccessKeys();
    try {
        return link->CloseLink();
    } catch (...) {
        // The handle is given back all the same.
        return 0;
    }
}

std::shared_ptr<TVLink> VlinkSet::LookupLink(int handle) {
    Impl& self = *Inst().impl_;
    os::Lock lock(self.mLock);
    auto found = self.LinkSet.find(handle);
    return found == self.LinkSet.end() ? nullptr : found->second;
}

VlinkRef VlinkSet::Resolve(int handle) {
    VlinkRef ref;
    ref.handle_ = handle;
    ref.link_ = LookupLink(handle);
    return ref;
}

int VlinkSet::PXDReaderAPI(const VlinkRef& ref, BYTE* Request, short ReqLen, BYTE* Response,
                           int TimeOut, int* RespLen) {
    if (RespLen) *RespLen = 0;
    try {
        if (!ref.link_) return code::kUnknownHandle;
        return ref.link_->LinkAPI(Request, ReqLen, Response, TimeOut, RespLen);
    } catch (...) {
        // Never success: the caller would decode a response that is not there.
        if (RespLen) *RespLen = 0;
        return code::kResponseTooShort;
    }
}

int VlinkSet::PXDReaderAPI(int handle, BYTE* Request, short ReqLen, BYTE* Response, int TimeOut,
                           int* RespLen) {
    return PXDReaderAPI(Resolve(handle), Request, ReqLen, Response, TimeOut, RespLen);
}

int VlinkSet::PXDLastRequest(const VlinkRef& ref, BYTE* Request, short ReqLen, BYTE* Response,
                             int TimeOut) {
    try {
        if (!ref.link_) return code::kUnknownHandle;
        return ref.link_->LastLinkAPI(Request, ReqLen, Response, TimeOut);
    } catch (...) {
        return code::kResponseTooShort;
    }
}

void VlinkSet::LogMsg(const VlinkRef& ref, const char* message) {
    try {
        if (ref.link_) ref.link_->LogMessage(message);
    } catch (...) {
        // Tracing never disturbs a call.
    }
}

void VlinkSet::LogMsg(int handle, const char* message) { LogMsg(Resolve(handle), message); }

void VlinkSet::SetLinkLastErr(const VlinkRef& ref, LRESULT Value) {
    if (ref.link_) ref.link_->SetLastErr(Value);
}

void VlinkSet::SetLinkLastErr(int handle, LRESULT Value) { SetLinkLastErr(Resolve(handle), Value); }

int VlinkSet::GetLinkLastErr(int handle) {
    std::shared_ptr<TVLink> link = LookupLink(handle);
    return link ? link->GetLastErr() : code::kUnknownHandle;
}

void VlinkSet::SendCardTuneData(const VlinkRef& ref) {
    Impl& self = *Inst().impl_;
    if (!ref.IsOpen()) return;
    BYTE record[CardTune::kParamListSize];
    WORD length = 0;
    {
        // Two reader opens at once must not rebuild the one record under
        // each other: rebuild and copy under the lock, send without it.
        os::Lock lock(self.tuneLock);
        if (!self.cardTune || !self.cardTune->HasParms()) return;
        length = self.cardTune->CardCmdLen();
        std::memcpy(record, self.cardTune->CardCmdBuf(), length);
    }
    // The reader's answer is not examined, but it may be of any length.
    std::vector<BYTE> response(pxd::kExchangeBufSize);
    PXDReaderAPI(ref, record, static_cast<short>(length), response.data(), pxd::kTimeOutMs);
}

// 4 blocks per sector below block 128, 16 from there on; 40 sectors in all.
int VlinkSet::AccessKeySector(BYTE BlockNo) {
    const int sector = (BlockNo & 0x80) ? 32 + (BlockNo - 128) / 16 : BlockNo / 4;
    return sector > kSectorCount - 1 ? kSectorCount - 1 : sector;
}

void VlinkSet::SetAccessKey(const VlinkRef& ref, bool KeyB, BYTE BlockNo, const BYTE* AccessKey) {
    if (!ref.link_) return;
    TVLink& link = *ref.link_;
    os::Lock lock(link.KeyMutex);
    std::memcpy(link.AccessKey[KeyB ? 1 : 0][AccessKeySector(BlockNo)], AccessKey, kKeyBytes);
}

bool VlinkSet::GetAccessKey(const VlinkRef& ref, bool KeyB, BYTE BlockNo, BYTE* AccessKey) {
    if (!ref.link_) return false;
    TVLink& link = *ref.link_;
    os::Lock lock(link.KeyMutex);
    std::memcpy(AccessKey, link.AccessKey[KeyB ? 1 : 0][AccessKeySector(BlockNo)], kKeyBytes);
    return true;
}

bool VlinkSet::GetAccessKey(int handle, bool KeyB, BYTE BlockNo, BYTE* AccessKey) {
    return GetAccessKey(Resolve(handle), KeyB, BlockNo, AccessKey);
}

int VlinkSet::MapSAMSlot(int slot) {
    Impl& self = *Inst().impl_;
    os::Lock lock(self.mLock);
    auto found = self.SamSlotMapping.find(slot);
    return found == self.SamSlotMapping.end() ? slot : found->second;
}

INIPARAMS* VlinkSet::GetINIParameters() { return &Inst().impl_->GblINIParameters; }

BOOL VlinkSet::GetOpenCardEx(const VlinkRef& ref) {
    return ref.link_ && ref.link_->OpenCardEx.load();
}

int VlinkSet::lSetCardMode(const VlinkRef& ref) {
    const INIPARAMS& params = *GetINIParameters();
    pxd::TExchange x;
    auto& q = x.Request<QSETCARDMODE>(pxd::kSetCardMode);
    q.CardMode = cfg::CardModeOf(params);
    q.Sec1stSAM = cfg::Sec1stSamByteOf(params);
    const int rc = PXDReaderAPI(ref, x.APIRequQ, pxd::kSetCardModeLen, x.APIRespQ, pxd::kTimeOutMs);
    if (ref.link_) ref.link_->OpenCardEx.store(rc == 0);
    return rc;
}

int VlinkSet::CPCSamSlot() { return Inst().impl_->CPCSam; }

void VlinkSet::CloseAll() { Inst().impl_->lCloseAll(); }

void VlinkSet::Impl::lCloseAll() {
    std::map<int, std::shared_ptr<TVLink>> links;
    {
        os::Lock lock(mLock);
        links.swap(LinkSet);
    }
    for (auto& [handle, link] : links) {
        link->WipeAccessKeys();
        try {
            link->CloseLink();
        } catch (...) {
            // Unloading goes on whatever one link does.
        }
    }
}
