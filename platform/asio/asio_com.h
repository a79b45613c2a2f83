// The COM plumbing an ASIO driver library builds on: the non-delegating
// unknown, counted base objects, the class-factory template table and the
// DllGetClassObject/DllCanUnloadNow logic over that table.
//
// A driver library defines its table and one CComServer over it, and its
// exports call the server:
//
//   static const CFactoryTemplate kTemplates[] = {
//       {WSTR("MyDriver"), &CLSID_MyDriver, CMyDriver::CreateInstance, nullptr}};
//   static CComServer g_server(kTemplates, 1);
//   STDAPI DllGetClassObject(REFCLSID c, REFIID i, LPVOID* p) { return g_server.GetClassObject(c, i, p); }
//   STDAPI DllCanUnloadNow() { return g_server.CanUnloadNow(); }
//
// Objects made through a server's factory count for that server only, so each
// library answers DllCanUnloadNow for its own objects although this code is
// shared by every library of the process.
#pragma once

#include <atomic>

#include "platform/win32.h"

class CComServer;

struct INonDelegatingUnknown {
  virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, LPVOID* ppv) = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};
typedef INonDelegatingUnknown* PNDUNKNOWN;

// Counts the live objects: in the whole process, and per server for the
// objects made through that server's factory.
class XQ_CPP_API CBaseObject {
 public:
  // The name is kept as given (a literal that outlives the object).
  explicit CBaseObject(const char* pName);
  CBaseObject(const CBaseObject&) = delete;
  CBaseObject& operator=(const CBaseObject&) = delete;
  virtual ~CBaseObject();

  const char* Name() const { return m_pName; }
  // Live objects in the process.
  static LONG ObjectsActive();

 private:
  const char* m_pName;
  CComServer* m_pServer;  // the server whose factory made it, or null
};

// The non-delegating unknown of an object that may be aggregated. Its owner is
// the outer unknown when aggregated, else its own non-delegating unknown; the
// object's interfaces forward QueryInterface/AddRef/Release to the owner
// (DECLARE_IUNKNOWN). The last NonDelegatingRelease deletes the object.
//
// The non-delegating unknown that callers hold (the answer for IID_IUnknown,
// and the owner when not aggregated) is a small IUnknown object inside
// CUnknown that calls the NonDelegating methods: derived classes hand it out
// through CUnknown::NonDelegatingQueryInterface or NonDelegatingUnknown(),
// never by casting `this`.
class XQ_CPP_API CUnknown : public INonDelegatingUnknown, public CBaseObject {
 public:
  CUnknown(const char* pName, LPUNKNOWN pUnk);
  // The HRESULT is left as the caller set it; the form exists for objects
  // whose own construction reports through it.
  CUnknown(const char* pName, LPUNKNOWN pUnk, HRESULT* phr);
  ~CUnknown() override;

  HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, LPVOID* ppv) override;
  ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
  ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

  LPUNKNOWN GetOwner() const { return m_pUnknown; }
  LPUNKNOWN NonDelegatingUnknown() { return &m_ndUnknown; }

 protected:
  std::atomic<LONG> m_cRef{0};

 private:
  class NonDelegatingIUnknown final : public IUnknown {
   public:
    explicit NonDelegatingIUnknown(CUnknown* object) : m_object(object) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
      return m_object->NonDelegatingQueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return m_object->NonDelegatingAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return m_object->NonDelegatingRelease(); }

   private:
    CUnknown* const m_object;
  };
  NonDelegatingIUnknown m_ndUnknown{this};
  LPUNKNOWN const m_pUnknown;
};

// Hands out an interface: stores it in *ppv and adds a reference through it.
XQ_CPP_API HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv);

// The IUnknown methods of an interface implemented on a CUnknown: they go to the owner.
#define DECLARE_IUNKNOWN                                                                              \
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return GetOwner()->QueryInterface(riid, ppv); } \
  STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }                              \
  STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }

// Creates an object with the given outer unknown; null when it cannot (the
// factory then reports *phr, or E_OUTOFMEMORY when *phr tells success).
typedef CUnknown* (*LPFNNewCOMObject)(LPUNKNOWN pUnkOuter, HRESULT* phr);
// Called with TRUE when the library starts serving and FALSE when it stops.
typedef void (*LPFNInitRoutine)(BOOL bLoading, const CLSID* rclsid);

struct CFactoryTemplate {
  const WCHAR* m_Name;
  const CLSID* m_ClsID;
  LPFNNewCOMObject m_lpfnNew;
  LPFNInitRoutine m_lpfnInit;

  BOOL IsClassID(REFCLSID rclsid) const { return IsEqualCLSID(*m_ClsID, rclsid); }
  CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) const { return m_lpfnNew(pUnk, phr); }
};

// One library's class table with its object and lock counts.
class XQ_CPP_API CComServer {
 public:
  CComServer(const CFactoryTemplate* templates, int count) : m_templates(templates), m_count(count) {}
  CComServer(const CComServer&) = delete;
  CComServer& operator=(const CComServer&) = delete;

  // DllGetClassObject: a class factory (IID_IUnknown or IID_IClassFactory) for
  // a class of the table; CLASS_E_CLASSNOTAVAILABLE for any other class.
  HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
  // DllCanUnloadNow: S_OK when no object made through this server (factories
  // included) lives and no LockServer(TRUE) is outstanding, else S_FALSE.
  HRESULT CanUnloadNow() const;
  // Calls each entry's init routine: TRUE from DLL_PROCESS_ATTACH, FALSE from DLL_PROCESS_DETACH.
  void InitClasses(BOOL bLoading) const;

  LONG ObjectCount() const { return m_objects.load(); }
  LONG LockCount() const { return m_locks.load(); }

  const CFactoryTemplate* Templates() const { return m_templates; }
  int TemplateCount() const { return m_count; }

 private:
  friend class CBaseObject;
  friend class CServerClassFactory;
  const CFactoryTemplate* m_templates;
  int m_count;
  std::atomic<LONG> m_objects{0};
  std::atomic<LONG> m_locks{0};
};
