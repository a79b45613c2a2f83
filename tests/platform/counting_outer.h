// An aggregating outer object that counts what its inner object's interfaces
// forward to it.
#pragma once

#include <atomic>

#include "platform/win32.h"

namespace xqt {

class CountingOuter : public IUnknown {
 public:
  std::atomic<int> queries{0}, addrefs{0}, releases{0};
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
    ++queries;
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++addrefs); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(++releases); }
};

}  // namespace xqt
