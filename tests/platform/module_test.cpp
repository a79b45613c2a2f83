// Libraries: loading by path and by bare name, DllMain's attach and detach,
// symbols, module handles and module file names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/testlib/testlib.h"

namespace {

typedef int (*AttachesFn)();
typedef HINSTANCE (*InstanceFn)();
typedef const WCHAR* (*PathFn)();
typedef void (*DetachHook)(HINSTANCE);
typedef void (*SetHookFn)(DetachHook);
typedef int (*AddFn)(int, int);

const WCHAR kLib[] = WSTR("XqModTest.dll");

xqt::wstring program_path() {
  std::vector<WCHAR> buf(4096);
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  return xqt::wstring(buf.data(), n);
}

xqt::wstring program_folder() {
  xqt::wstring p = program_path();
  return p.substr(0, p.find_last_of(WSTR('\\')));
}

xqt::wstring module_name(HMODULE m) {
  std::vector<WCHAR> buf(4096);
  DWORD n = GetModuleFileNameW(m, buf.data(), static_cast<DWORD>(buf.size()));
  return xqt::wstring(buf.data(), n);
}

WCHAR lower(WCHAR c) { return (c >= WSTR('A') && c <= WSTR('Z')) ? static_cast<WCHAR>(c + 32) : c; }

xqt::wstring lowered(xqt::wstring s) {
  for (WCHAR& c : s) c = lower(c);
  return s;
}

bool same_path(const xqt::wstring& a, const xqt::wstring& b) { return lowered(a) == lowered(b); }

template <class F>
F proc(HMODULE m, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

bool copy_file(const xqt::wstring& from, const xqt::wstring& to) {
  HANDLE in = CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  HANDLE out = CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  bool ok = out != INVALID_HANDLE_VALUE;
  char buf[65536];
  DWORD n = 0, w = 0;
  while (ok && ReadFile(in, buf, sizeof buf, &n, nullptr) && n) ok = WriteFile(out, buf, n, &w, nullptr) && w == n;
  CloseHandle(in);
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  return ok;
}

int g_detaches = 0;
HINSTANCE g_detached = nullptr;
void on_detach(HINSTANCE instance) {
  ++g_detaches;
  g_detached = instance;
}

TEST(Modules, AttachOnFirstLoadDetachOnLastFree) {
  const xqt::wstring full = program_folder() + WSTR("\\") + kLib;
  HMODULE a = LoadLibraryW(full.c_str());
  ASSERT_NE(a, nullptr) << GetLastError();
  // The same module by bare name, by another case, and without the extension.
  HMODULE b = LoadLibraryW(kLib);
  HMODULE c = LoadLibraryW(WSTR("xqmodtest"));
  EXPECT_EQ(b, a);
  EXPECT_EQ(c, a);

  auto attaches = proc<AttachesFn>(a, "ModTest_Attaches");
  auto instance = proc<InstanceFn>(a, "ModTest_AttachInstance");
  auto attach_path = proc<PathFn>(a, "ModTest_AttachPath");
  auto set_hook = proc<SetHookFn>(a, "ModTest_SetDetachHook");
  ASSERT_TRUE(attaches && instance && attach_path && set_hook);
  EXPECT_EQ(attaches(), 1);
  EXPECT_EQ(instance(), a);  // DllMain gets the module handle
  EXPECT_TRUE(same_path(attach_path(), full));
  EXPECT_TRUE(same_path(module_name(a), full));
  EXPECT_EQ(GetModuleHandleW(WSTR("XQMODTEST.DLL")), a);
  EXPECT_EQ(GetModuleHandleW(full.c_str()), a);

  g_detaches = 0;
  set_hook(&on_detach);
  EXPECT_TRUE(FreeLibrary(c));
  EXPECT_TRUE(FreeLibrary(b));
  EXPECT_EQ(g_detaches, 0);
  EXPECT_EQ(attaches(), 1);
  EXPECT_TRUE(FreeLibrary(a));
  EXPECT_EQ(g_detaches, 1);
  EXPECT_EQ(g_detached, a);
  EXPECT_EQ(GetModuleHandleW(kLib), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(Modules, MissingLibrariesAndSymbols) {
  SetLastError(0);
  EXPECT_EQ(LoadLibraryW(WSTR("XqNoSuchLibrary.dll")), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(LoadLibraryW((program_folder() + WSTR("\\nothere\\XqModTest.dll")).c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(LoadLibraryA("XqNoSuchLibrary"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(GetModuleHandleW(WSTR("XqNoSuchLibrary.dll")), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

  HMODULE m = LoadLibraryA("XqModTest.dll");
  ASSERT_NE(m, nullptr);
  auto add = proc<AddFn>(m, "ModTest_Add");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(2, 3), 5);
  EXPECT_EQ(GetProcAddress(m, "ModTest_NoSuchFunction"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  // A function of a library this one uses is not this library's export.
  EXPECT_EQ(GetProcAddress(m, "CreateFileW"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  EXPECT_TRUE(FreeLibrary(m));
}

TEST(Modules, AFileThatIsNoLibrary) {
  WCHAR tmp[MAX_PATH + 1];
  ASSERT_GT(GetTempPathW(MAX_PATH + 1, tmp), 0u);
  xqt::wstring p = xqt::wstring(tmp) + xqt::unique_name("notalib") + WSTR(".dll");
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const char text[] = "this is not a library, only some text that is long enough to be read as a header\n";
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, text, sizeof text, &n, nullptr));
  CloseHandle(h);
  EXPECT_EQ(LoadLibraryW(p.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
  EXPECT_TRUE(DeleteFileW(p.c_str()));
}

TEST(Modules, DllMainRefusingTheAttachFailsTheLoad) {
  HANDLE detached = CreateEventW(nullptr, TRUE, FALSE, WSTR("XqModFail-detached"));
  ASSERT_NE(detached, nullptr);
  EXPECT_EQ(LoadLibraryW(WSTR("XqModFail.dll")), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
  EXPECT_EQ(WaitForSingleObject(detached, 0), WAIT_OBJECT_0);  // the detach follows the refusal
  EXPECT_EQ(GetModuleHandleW(WSTR("XqModFail.dll")), nullptr);
  CloseHandle(detached);
}

TEST(Modules, FoundUnderAnotherCaseOfItsPathInDriveC) {
  const xqt::wstring folder = WSTR("C:\\Program Files\\XQ Test ") + xqt::unique_name("mod");
  const xqt::wstring copy = folder + WSTR("\\XqModCopy.dll");
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << GetLastError();
  ASSERT_TRUE(copy_file(program_folder() + WSTR("\\") + kLib, copy));

  // As a registration would write it: all lower case.
  HMODULE m = LoadLibraryW(lowered(copy).c_str());
  ASSERT_NE(m, nullptr) << GetLastError();
  xqt::wstring name = module_name(m);
  EXPECT_TRUE(same_path(name, copy)) << xqt::to_utf8(name);
  EXPECT_EQ(GetModuleHandleW(WSTR("xqmodcopy.dll")), m);
  auto add = proc<AddFn>(m, "ModTest_Add");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add(20, 22), 42);
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_TRUE(DeleteFileW(copy.c_str()));
  EXPECT_TRUE(RemoveDirectoryW(folder.c_str()));
}

#if !defined(_WIN32)
TEST(Modules, BareNamesAreNotLookedUpInTheCurrentFolder) {
  // This layer's rule: the program's own folder only (Windows would also search the current folder).
  WCHAR tmp[MAX_PATH + 1];
  ASSERT_GT(GetTempPathW(MAX_PATH + 1, tmp), 0u);
  const xqt::wstring folder = xqt::wstring(tmp) + xqt::unique_name("cwdlib");
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  ASSERT_TRUE(copy_file(program_folder() + WSTR("\\") + kLib, folder + WSTR("\\XqModCwd.dll")));
  std::vector<WCHAR> saved(GetCurrentDirectoryW(0, nullptr));
  GetCurrentDirectoryW(static_cast<DWORD>(saved.size()), saved.data());
  ASSERT_TRUE(SetCurrentDirectoryW(folder.c_str()));
  EXPECT_EQ(LoadLibraryW(WSTR("XqModCwd.dll")), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  HMODULE m = LoadLibraryW(WSTR(".\\XqModCwd.dll"));  // a relative path is a path
  EXPECT_NE(m, nullptr);
  if (m) FreeLibrary(m);
  ASSERT_TRUE(SetCurrentDirectoryW(saved.data()));
  EXPECT_TRUE(DeleteFileW((folder + WSTR("\\XqModCwd.dll")).c_str()));
  EXPECT_TRUE(RemoveDirectoryW(folder.c_str()));
}
#endif

TEST(Modules, ModuleHandlesFromNamesAndAddresses) {
  EXPECT_NE(GetModuleHandleW(nullptr), nullptr);
  HMODULE self = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&program_path), &self));
  EXPECT_EQ(self, GetModuleHandleW(nullptr));

  HMODULE m = LoadLibraryW(kLib);
  ASSERT_NE(m, nullptr);
  auto set_hook = proc<SetHookFn>(m, "ModTest_SetDetachHook");
  ASSERT_NE(set_hook, nullptr);
  g_detaches = 0;
  set_hook(&on_detach);

  HMODULE from_address = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(set_hook)), &from_address));
  EXPECT_EQ(from_address, m);
  // A counted reference keeps the module through one more FreeLibrary.
  HMODULE counted = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(0, kLib, &counted));
  EXPECT_EQ(counted, m);
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_EQ(g_detaches, 0);
  EXPECT_EQ(GetModuleHandleW(kLib), m);
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_EQ(g_detaches, 1);

  HMODULE out = reinterpret_cast<HMODULE>(1);
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                  nullptr, &out));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(out, nullptr);
  EXPECT_FALSE(GetModuleHandleExW(0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(GetModuleHandleExW(0, WSTR("XqNoSuchLibrary.dll"), &out));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(Modules, PinnedModuleIsNeverDetached) {
  HMODULE m = LoadLibraryW(kLib);
  ASSERT_NE(m, nullptr);
  auto set_hook = proc<SetHookFn>(m, "ModTest_SetDetachHook");
  ASSERT_NE(set_hook, nullptr);
  g_detaches = 0;
  set_hook(&on_detach);
  HMODULE pinned = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, kLib, &pinned));
  EXPECT_EQ(pinned, m);
  EXPECT_TRUE(FreeLibrary(m));
  EXPECT_EQ(g_detaches, 0);
  EXPECT_EQ(GetModuleHandleW(kLib), m);
}

TEST(Modules, ProgramFileNameIsAWindowsPathToTheProgram) {
  xqt::wstring p = program_path();
  ASSERT_GT(p.size(), 3u);
  EXPECT_EQ(p.substr(1, 2), WSTR(":\\"));
  EXPECT_TRUE(PathFileExistsW(p.c_str()));
  EXPECT_EQ(module_name(GetModuleHandleW(nullptr)), p);
  // The test's working folder is the program's folder, where its libraries are.
  EXPECT_TRUE(PathFileExistsW((program_folder() + WSTR("\\") + kLib).c_str()));
}

// The buffer sizes tried: room for the name and its terminator, then less.
struct NameCut {
  DWORD size;
  DWORD result;
  DWORD error;
  DWORD kept;  // characters before the terminator
};

std::vector<NameCut> name_cuts(DWORD len) {
  return {
      {len + 1, len, ERROR_SUCCESS, len},
      {len, len, ERROR_INSUFFICIENT_BUFFER, len - 1},
      {4, 4, ERROR_INSUFFICIENT_BUFFER, 3},
      {1, 1, ERROR_INSUFFICIENT_BUFFER, 0},
  };
}

TEST(Modules, FileNameTruncation) {
  HMODULE m = LoadLibraryW(kLib);
  ASSERT_NE(m, nullptr);
  const xqt::wstring full = module_name(m);
  const DWORD len = static_cast<DWORD>(full.size());
  ASSERT_GT(len, 8u);
  for (const NameCut& k : name_cuts(len)) {
    SCOPED_TRACE(k.size);
    std::vector<WCHAR> buf(len + 8, WSTR('#'));
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetModuleFileNameW(m, buf.data(), k.size), k.result);
    EXPECT_EQ(GetLastError(), k.error);
    EXPECT_EQ(xqt::wstring(buf.data(), k.kept), full.substr(0, k.kept));
    EXPECT_EQ(buf[k.size], WSTR('#'));  // nothing written past the buffer

    std::vector<char> narrow(len + 8, '#');
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetModuleFileNameA(m, narrow.data(), k.size), k.result);
    EXPECT_EQ(GetLastError(), k.error);
    EXPECT_EQ(std::string(narrow.data(), k.kept), xqt::to_utf8(full.substr(0, k.kept)));
  }
  EXPECT_TRUE(FreeLibrary(m));
  WCHAR small[8];
  EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x12340)), small, 8), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

// A name cut to the buffer's nSize characters includes the terminator.
TEST(Modules, ACutFileNameEndsWithItsTerminator) {
  HMODULE m = LoadLibraryW(kLib);
  ASSERT_NE(m, nullptr);
  const DWORD len = static_cast<DWORD>(module_name(m).size());
  for (const NameCut& k : name_cuts(len)) {
    SCOPED_TRACE(k.size);
    std::vector<WCHAR> buf(len + 8, WSTR('#'));
    GetModuleFileNameW(m, buf.data(), k.size);
    EXPECT_EQ(buf[k.kept], WSTR('\0'));
    std::vector<char> narrow(len + 8, '#');
    GetModuleFileNameA(m, narrow.data(), k.size);
    EXPECT_EQ(narrow[k.kept], '\0');
  }
  EXPECT_TRUE(FreeLibrary(m));
}

}  // namespace
