// COM (ole32 subset): IUnknown, IClassFactory, GUID helpers, the task allocator,
// apartments per thread and in-process servers found through HKCR\CLSID.
#pragma once

#include <cstring>

#include "platform/wintypes.h"
#include "platform/winerror.h"

typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;
typedef CLSID* LPCLSID;
typedef IID* LPIID;

#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDAPI_(type) extern "C" type
#define NOERROR 0

// HRESULTs of COM.
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)
#define REGDB_E_READREGDB ((HRESULT)0x80040150L)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0L)
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3L)
#define CO_E_DLLNOTFOUND ((HRESULT)0x800401F8L)
#define CO_E_ERRORINDLL ((HRESULT)0x800401F9L)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106L)

// CoInitializeEx concurrency models and options.
#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_DISABLE_OLE1DDE 0x4
#define COINIT_SPEED_OVER_MEMORY 0x8

// Server contexts; only in-process servers exist on this machine.
#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

// GUID comparison, as guiddef.h gives it to C++.
inline BOOL IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline BOOL IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline BOOL IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b) != FALSE; }
inline bool operator!=(REFGUID a, REFGUID b) { return !(a == b); }

// The slots keep the Windows order: QueryInterface, AddRef, Release. No virtual
// destructor: it would add a slot that a Windows object does not have.
struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};
typedef IClassFactory* LPCLASSFACTORY;

typedef HRESULT(STDMETHODCALLTYPE* LPFNGETCLASSOBJECT)(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
typedef HRESULT(STDMETHODCALLTYPE* LPFNCANUNLOADNOW)();

XQ_API const IID IID_IUnknown;
XQ_API const IID IID_IClassFactory;
XQ_API const GUID GUID_NULL;
#define CLSID_NULL GUID_NULL
#define IID_NULL GUID_NULL

// GUID text: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", 38 characters.
XQ_API HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
XQ_API HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid);
XQ_API int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
XQ_API HRESULT WINAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
XQ_API HRESULT WINAPI StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);

XQ_API LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb);
XQ_API LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
XQ_API void WINAPI CoTaskMemFree(LPVOID pv);

XQ_API HRESULT WINAPI CoInitialize(LPVOID pvReserved);
XQ_API HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
XQ_API void WINAPI CoUninitialize(void);

XQ_API HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid,
                                       LPVOID* ppv);
XQ_API HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                       LPVOID* ppv);
// Unloads the in-process servers whose DllCanUnloadNow answers S_OK.
XQ_API void WINAPI CoFreeUnusedLibraries(void);
XQ_API void WINAPI CoFreeUnusedLibrariesEx(DWORD dwUnloadDelay, DWORD dwReserved);

// The exports of an in-process server, declared with default visibility so that
// a library's own definitions are exported (a Windows build names them in its
// module-definition file).
extern "C" __attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID rclsid,
                                                                                             REFIID riid,
                                                                                             LPVOID* ppv);
extern "C" __attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllCanUnloadNow(void);
extern "C" __attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllRegisterServer(void);
extern "C" __attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE DllUnregisterServer(void);
