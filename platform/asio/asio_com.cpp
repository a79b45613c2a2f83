// COM base classes and the class factory of a library's template table.
#include "platform/asio/asio_com.h"

#include <new>

namespace {

std::atomic<LONG> g_live_objects{0};

// The server whose factory is constructing objects on this thread: objects
// made meanwhile count for it.
thread_local CComServer* t_constructing_for = nullptr;

class ConstructingFor {
 public:
  explicit ConstructingFor(CComServer* s) : saved_(t_constructing_for) { t_constructing_for = s; }
  ~ConstructingFor() { t_constructing_for = saved_; }

 private:
  CComServer* saved_;
};

}  // namespace

CBaseObject::CBaseObject(const char* pName) : m_pName(pName), m_pServer(t_constructing_for) {
  g_live_objects.fetch_add(1);
  if (m_pServer) m_pServer->m_objects.fetch_add(1);
}

CBaseObject::~CBaseObject() {
  if (m_pServer) m_pServer->m_objects.fetch_sub(1);
  g_live_objects.fetch_sub(1);
}

LONG CBaseObject::ObjectsActive() { return g_live_objects.load(); }

CUnknown::CUnknown(const char* pName, LPUNKNOWN pUnk)
    : CBaseObject(pName), m_pUnknown(pUnk ? pUnk : &m_ndUnknown) {}

CUnknown::CUnknown(const char* pName, LPUNKNOWN pUnk, HRESULT*) : CUnknown(pName, pUnk) {}

CUnknown::~CUnknown() = default;

HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown))
    return GetInterface(&m_ndUnknown, ppv);
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(m_cRef.fetch_add(1) + 1); }

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease() {
  LONG left = m_cRef.fetch_sub(1) - 1;
  if (left == 0) {
    // A destructor that hands out and drops a reference to itself must not
    // come back here with a count of zero.
    m_cRef.store(1);
    delete this;
    return 0;
  }
  return static_cast<ULONG>(left);
}

XQ_CPP_API HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = pUnk;
  pUnk->AddRef();
  return NOERROR;
}

// The class factory of one template entry.
class CServerClassFactory final : public IClassFactory, public CBaseObject {
 public:
  CServerClassFactory(CComServer* server, const CFactoryTemplate* entry)
      : CBaseObject("CClassFactory"), server_(server), entry_(entry) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory))
      return GetInterface(static_cast<IClassFactory*>(this), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(refs_.fetch_add(1) + 1); }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // An aggregated object hands its outer object nothing but its own unknown.
    if (pUnkOuter && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    HRESULT hr = S_OK;
    CUnknown* object = nullptr;
    try {
      ConstructingFor scope(server_);
      object = entry_->CreateInstance(pUnkOuter, &hr);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_UNEXPECTED;
    }
    if (!object) return FAILED(hr) ? hr : E_OUTOFMEMORY;
    if (FAILED(hr)) {
      delete object;
      return hr;
    }
    // Held across the query so that a refused interface deletes the object.
    object->NonDelegatingAddRef();
    hr = object->NonDelegatingQueryInterface(riid, ppv);
    object->NonDelegatingRelease();
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
  }

  HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override {
    if (fLock)
      server_->m_locks.fetch_add(1);
    else
      server_->m_locks.fetch_sub(1);
    return S_OK;
  }

 private:
  CComServer* server_;
  const CFactoryTemplate* entry_;
  std::atomic<LONG> refs_{0};
};

HRESULT CComServer::GetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
  for (int i = 0; i < m_count; ++i) {
    if (!m_templates[i].IsClassID(rclsid)) continue;
    CServerClassFactory* factory;
    {
      ConstructingFor scope(this);  // a live factory keeps the library loaded
      factory = new (std::nothrow) CServerClassFactory(this, &m_templates[i]);
    }
    if (!factory) return E_OUTOFMEMORY;
    return GetInterface(static_cast<IClassFactory*>(factory), ppv);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CComServer::CanUnloadNow() const {
  return (m_objects.load() == 0 && m_locks.load() <= 0) ? S_OK : S_FALSE;
}

void CComServer::InitClasses(BOOL bLoading) const {
  for (int i = 0; i < m_count; ++i)
    if (m_templates[i].m_lpfnInit) m_templates[i].m_lpfnInit(bLoading, m_templates[i].m_ClsID);
}
