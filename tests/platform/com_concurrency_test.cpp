// Threads creating and releasing objects of one in-process server while others
// ask for unused libraries to be freed. The class is registered for the
// apartment model, so every thread is a single-threaded apartment of its own:
// there it gets the object itself, never a proxy.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/platform/com_test_ids.h"
#include "tests/testlib/testlib.h"

namespace {

using wstr = std::basic_string<WCHAR>;

wstr beside_test_program(const WCHAR* file) {
  WCHAR self[1024];
  DWORD n = GetModuleFileNameW(nullptr, self, 1024);
  wstr path(self, n);
  return path.substr(0, path.find_last_of(WCHAR('\\')) + 1) + file;
}

struct Shared {
  std::atomic<int> failures{0};
  std::atomic<int> created{0};
};

DWORD WINAPI creator(LPVOID p) {
  auto* s = static_cast<Shared*>(p);
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    ++s->failures;
    return 1;
  }
  for (int i = 0; i < 200; ++i) {
    IUnknown* unk = nullptr;
    IUnknown* driver = nullptr;
    HRESULT hr = CoCreateInstance(xqt::kTestDriverClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                  reinterpret_cast<void**>(&unk));
    if (SUCCEEDED(hr)) hr = unk->QueryInterface(xqt::kTestDriverClsid, reinterpret_cast<void**>(&driver));
    if (FAILED(hr))
      ++s->failures;
    else
      ++s->created;
    if (driver) driver->Release();
    if (unk) unk->Release();
  }
  CoUninitialize();
  return 0;
}

DWORD WINAPI freer(LPVOID) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  for (int i = 0; i < 200; ++i) CoFreeUnusedLibraries();
  CoUninitialize();
  return 0;
}

TEST(ComThreads, CreationRacesWithFreeingUnusedLibraries) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  HMODULE m = LoadLibraryW(beside_test_program(xqt::kTestServerFile).c_str());
  ASSERT_NE(m, nullptr);
  auto reg = reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)()>(
      reinterpret_cast<void (*)()>(GetProcAddress(m, "DllRegisterServer")));
  ASSERT_TRUE(reg && reg() == S_OK);
  FreeLibrary(m);

  // One object stays alive throughout, so the library is never unused while
  // a creating thread may still run in it.
  IUnknown* keeper = nullptr;
  ASSERT_EQ(CoCreateInstance(xqt::kTestDriverClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&keeper)),
            S_OK);
  Shared shared;
  HANDLE threads[6];
  for (int i = 0; i < 4; ++i) threads[i] = CreateThread(nullptr, 0, creator, &shared, 0, nullptr);
  for (int i = 4; i < 6; ++i) threads[i] = CreateThread(nullptr, 0, freer, nullptr, 0, nullptr);
  for (HANDLE t : threads) {
    if (!t) {
      ADD_FAILURE() << "thread not started";
      continue;
    }
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    CloseHandle(t);
  }
  EXPECT_EQ(shared.failures.load(), 0);
  EXPECT_EQ(shared.created.load(), 800);
  EXPECT_NE(GetModuleHandleW(xqt::kTestServerFile), nullptr);

  keeper->Release();
  CoFreeUnusedLibraries();
  EXPECT_EQ(GetModuleHandleW(xqt::kTestServerFile), nullptr);
  CoUninitialize();
}

}  // namespace
