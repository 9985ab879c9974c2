#include "platform/win/com.h"
#include "platform/win/com_test_seam.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IServedClassObject = {
    0x8A3FC0D8, 0xD575, 0x4417, {0x99, 0xA6, 0x0E, 0x1A, 0xC2, 0x86, 0xB5, 0x41}};

namespace {

struct Apartment {
    int initialisations = 0;
    DWORD model = COINIT_MULTITHREADED;
};
thread_local Apartment apartment;

struct Registration {
    CLSID clsid;
    IUnknown* object;
    DWORD context;
    DWORD flags;
};

// Heap-held for the process's life, so that class objects revoked during static destruction
// still find it.
struct ClassTable {
    std::mutex changes;  // one registration or revocation at a time, hooks included
    std::mutex lock;     // the map, held briefly
    std::map<DWORD, Registration> byCookie;
    DWORD nextCookie = 1;
};
ClassTable& classTable() {
    static ClassTable* table = new ClassTable;
    return *table;
}

std::atomic<ULONG> serverProcessCount{0};
std::atomic<HRESULT> injectedInitFailure{S_OK};
std::atomic<HRESULT> injectedRegisterFailure{S_OK};

const Registration* findLocked(ClassTable& table, REFCLSID clsid) {
    for (const auto& [cookie, registration] : table.byCookie) {
        if (registration.clsid == clsid) {
            return &registration;
        }
    }
    return nullptr;
}

int hexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    return -1;
}

// Reads `digits` hexadecimal digits at text[at].
bool readHex(std::u16string_view text, std::size_t at, int digits, std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < digits; ++i) {
        const int v = hexValue(text[at + i]);
        if (v < 0) {
            return false;
        }
        out = out * 16 + static_cast<std::uint32_t>(v);
    }
    return true;
}

}  // namespace

bool operator==(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
    if (const HRESULT injected = injectedInitFailure.load()) {
        return injected;
    }
    if (apartment.initialisations > 0) {
        if (apartment.model != dwCoInit) {
            return RPC_E_CHANGED_MODE;
        }
        ++apartment.initialisations;
        return S_FALSE;
    }
    apartment.initialisations = 1;
    apartment.model = dwCoInit;
    return S_OK;
}

void CoUninitialize() {
    if (apartment.initialisations > 0) {
        --apartment.initialisations;
    }
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    if (lpsz == nullptr || pclsid == nullptr) {
        return E_INVALIDARG;
    }
    const std::u16string_view text(lpsz);
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (text.size() != 38 || text[0] != u'{' || text[37] != u'}' || text[9] != u'-' ||
        text[14] != u'-' || text[19] != u'-' || text[24] != u'-') {
        return CO_E_CLASSSTRING;
    }
    std::uint32_t data1, data2, data3, byte;
    if (!readHex(text, 1, 8, data1) || !readHex(text, 10, 4, data2) ||
        !readHex(text, 15, 4, data3)) {
        return CO_E_CLASSSTRING;
    }
    CLSID result{data1, static_cast<WORD>(data2), static_cast<WORD>(data3), {}};
    static constexpr std::size_t kByteAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!readHex(text, kByteAt[i], 2, byte)) {
            return CO_E_CLASSSTRING;
        }
        result.Data4[i] = static_cast<BYTE>(byte);
    }
    *pclsid = result;
    return S_OK;
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
    if (lplpsz == nullptr) {
        return E_INVALIDARG;
    }
    const std::u16string text = win::guidString(rclsid);
    auto* copy = static_cast<WCHAR*>(std::malloc((text.size() + 1) * sizeof(WCHAR)));
    if (copy == nullptr) {
        return E_OUTOFMEMORY;
    }
    text.copy(copy, text.size());
    copy[text.size()] = u'\0';
    *lplpsz = copy;
    return S_OK;
}

void CoTaskMemFree(LPVOID pv) {
    std::free(pv);
}

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags,
                              LPDWORD lpdwRegister) {
    if (const HRESULT injected = injectedRegisterFailure.load()) {
        return injected;
    }
    if (pUnk == nullptr || lpdwRegister == nullptr) {
        return E_INVALIDARG;
    }
    if (apartment.initialisations == 0) {
        return CO_E_NOTINITIALIZED;
    }
    ClassTable& table = classTable();
    std::lock_guard<std::mutex> serialised(table.changes);
    {
        std::lock_guard<std::mutex> guard(table.lock);
        if (findLocked(table, rclsid) != nullptr) {
            return CO_E_OBJISREG;
        }
    }
    // The hook may take long (it starts serving); lookups go on meanwhile.
    IServedClassObject* served = nullptr;
    if (SUCCEEDED(
            pUnk->QueryInterface(IID_IServedClassObject, reinterpret_cast<void**>(&served)))) {
        const HRESULT started = served->onRegister(rclsid);
        served->Release();
        if (FAILED(started)) {
            return started;
        }
    }
    std::lock_guard<std::mutex> guard(table.lock);
    pUnk->AddRef();
    const DWORD cookie = table.nextCookie++;
    table.byCookie[cookie] = Registration{rclsid, pUnk, dwClsContext, flags};
    *lpdwRegister = cookie;
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
    ClassTable& table = classTable();
    std::lock_guard<std::mutex> serialised(table.changes);
    IUnknown* object;
    {
        std::lock_guard<std::mutex> guard(table.lock);
        const auto found = table.byCookie.find(dwRegister);
        if (found == table.byCookie.end()) {
            return E_INVALIDARG;
        }
        object = found->second.object;
        table.byCookie.erase(found);
    }
    IServedClassObject* served = nullptr;
    if (SUCCEEDED(
            object->QueryInterface(IID_IServedClassObject, reinterpret_cast<void**>(&served)))) {
        served->onRevoke();
        served->Release();
    }
    object->Release();
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD, LPVOID, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) {
        return E_INVALIDARG;
    }
    *ppv = nullptr;
    IUnknown* object;
    {
        ClassTable& table = classTable();
        std::lock_guard<std::mutex> guard(table.lock);
        const Registration* found = findLocked(table, rclsid);
        if (found == nullptr) {
            return REGDB_E_CLASSNOTREG;
        }
        object = found->object;
        object->AddRef();  // kept alive across the query even if revoked meanwhile
    }
    const HRESULT result = object->QueryInterface(riid, ppv);
    object->Release();
    return result;
}

ULONG CoAddRefServerProcess() {
    return ++serverProcessCount;
}

ULONG CoReleaseServerProcess() {
    ULONG count = serverProcessCount.load();
    while (count > 0 && !serverProcessCount.compare_exchange_weak(count, count - 1)) {
    }
    return count > 0 ? count - 1 : 0;
}

namespace win {

void failCoInitializeEx(HRESULT result) {
    injectedInitFailure.store(result);
}

void failCoRegisterClassObject(HRESULT result) {
    injectedRegisterFailure.store(result);
}

std::u16string guidString(REFGUID guid) {
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return std::u16string(text, text + 38);
}

}  // namespace win
