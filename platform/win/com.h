// The part of COM a local server uses: apartment initialisation per thread (CoInitializeEx,
// CoUninitialize), GUID text conversion, and a process-wide table of registered class objects
// (CoRegisterClassObject, CoRevokeClassObject, CoGetClassObject) with the server process count.
// There is no COM runtime here to route activations, so a class object that serves clients
// itself implements IServedClassObject: registering it calls onRegister (its failure HRESULT
// fails the registration) and revoking it calls onRevoke. Any thread may call these;
// registrations and revocations run one at a time, hooks included (so a hook must not register
// or revoke), while lookups go on beside them.
#pragma once

#include <string>

#include "platform/win/win_types.h"

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
using CLSID = GUID;
using IID = GUID;
using REFGUID = const GUID&;
using REFCLSID = const CLSID&;
using REFIID = const IID&;
using LPCLSID = CLSID*;
using LPOLESTR = WCHAR*;
using LPCOLESTR = const WCHAR*;
using LPDWORD = DWORD*;
using LPVOID = void*;

bool operator==(const GUID& a, const GUID& b);
inline bool operator!=(const GUID& a, const GUID& b) {
    return !(a == b);
}

constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
constexpr HRESULT CO_E_OBJISREG = static_cast<HRESULT>(0x800401FCu);
constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

constexpr DWORD REGCLS_SINGLEUSE = 0;
constexpr DWORD REGCLS_MULTIPLEUSE = 1;

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

  protected:
    ~IUnknown() = default;  // lifetime goes by Release, never by delete through the interface
};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT LockServer(BOOL fLock) = 0;

  protected:
    ~IClassFactory() = default;
};

// Our own interface (not Windows'): a class object that serves its clients itself.
struct IServedClassObject : IUnknown {
    // Called by CoRegisterClassObject before the object enters the table; a failure code is
    // returned by CoRegisterClassObject and the object is not registered.
    virtual HRESULT onRegister(REFCLSID rclsid) = 0;
    // Called by CoRevokeClassObject after the object has left the table.
    virtual void onRevoke() = 0;

  protected:
    ~IServedClassObject() = default;
};

extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;
extern const IID IID_IServedClassObject;

// S_OK for the thread's first initialisation, S_FALSE for a repeat in the same model,
// RPC_E_CHANGED_MODE for another model. Every success needs its CoUninitialize.
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
void CoUninitialize();

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hexadecimal digits in either case) into a GUID;
// CO_E_CLASSSTRING for anything else. No ProgID lookup.
HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
// The registry form (braces, upper case) in memory the caller frees with CoTaskMemFree.
HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
void CoTaskMemFree(LPVOID pv);

// Needs an initialised calling thread (CO_E_NOTINITIALIZED otherwise). CO_E_OBJISREG when a
// class object of this CLSID is registered already. The table keeps a reference (AddRef) until
// the revocation; the cookie is never 0.
HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags,
                              LPDWORD lpdwRegister);
// E_INVALIDARG for a cookie that is not registered.
HRESULT CoRevokeClassObject(DWORD dwRegister);
// What a client activation would reach in this process: the registered object, queried for riid.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid,
                         LPVOID* ppv);

// The server process count, kept by class objects' LockServer; returns the new count.
ULONG CoAddRefServerProcess();
ULONG CoReleaseServerProcess();

namespace win {
// The registry form of a GUID as a string.
std::u16string guidString(REFGUID guid);
}  // namespace win
