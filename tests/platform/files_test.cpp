// Files and folders through the Windows API: creation dispositions and their
// errors, access rights, reading, writing, the file pointer, overlapped
// requests, folders, the current folder and the shell path helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/testlib/codes.h"
#include "tests/testlib/handles.h"
#include "tests/testlib/testlib.h"

namespace {

using xqt::Handle;

// A folder of its own under the temporary folder; what a test makes in it is
// removed again through the API under test.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    WCHAR tmp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
    ASSERT_GT(n, 0u);
    ASSERT_EQ(tmp[n - 1], WSTR('\\'));
    dir_ = xqt::wstring(tmp, n) + xqt::unique_name("files");
    ASSERT_TRUE(CreateDirectoryW(dir_.c_str(), nullptr)) << GetLastError();
  }
  void TearDown() override {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      if (!DeleteFileW(it->c_str())) RemoveDirectoryW(it->c_str());
    }
    EXPECT_TRUE(RemoveDirectoryW(dir_.c_str())) << "left over in the test folder: " << GetLastError();
  }
  // A path in the test folder, removed after the test.
  xqt::wstring path(const xqt::wstring& name) {
    xqt::wstring p = dir_ + WSTR("\\") + name;
    made_.push_back(p);
    return p;
  }
  void make_file(const xqt::wstring& p, const std::string& content) {
    Handle h(CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(h.valid()) << GetLastError();
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr));
    ASSERT_EQ(n, content.size());
  }
  std::string read_all(const xqt::wstring& p) {
    Handle h(CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!h.valid()) return "<cannot open>";
    std::string out;
    char buf[256];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n) out.append(buf, n);
    return out;
  }

  xqt::wstring dir_;
  std::vector<xqt::wstring> made_;
};

enum class Before { Nothing, File, Folder, NoParent };

struct DispositionCase {
  const char* what;
  Before before;
  DWORD disposition;
  bool opens;
  DWORD error;            // last error after the call
  const char* content;    // what the file holds afterwards (opened cases)
};

TEST_F(Files, CreationDispositionsAndTheirErrors) {
  const DispositionCase cases[] = {
      {"create new", Before::Nothing, CREATE_NEW, true, ERROR_SUCCESS, ""},
      {"create new over a file", Before::File, CREATE_NEW, false, ERROR_FILE_EXISTS, nullptr},
      {"create new, no folder", Before::NoParent, CREATE_NEW, false, ERROR_PATH_NOT_FOUND, nullptr},
      {"create always", Before::Nothing, CREATE_ALWAYS, true, ERROR_SUCCESS, ""},
      {"create always over a file", Before::File, CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, ""},
      {"create always over a folder", Before::Folder, CREATE_ALWAYS, false, ERROR_ACCESS_DENIED, nullptr},
      {"open existing", Before::File, OPEN_EXISTING, true, ERROR_SUCCESS, "hello"},
      {"open existing, missing", Before::Nothing, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
      {"open existing, no folder", Before::NoParent, OPEN_EXISTING, false, ERROR_PATH_NOT_FOUND, nullptr},
      {"open existing folder", Before::Folder, OPEN_EXISTING, false, ERROR_ACCESS_DENIED, nullptr},
      {"open always, missing", Before::Nothing, OPEN_ALWAYS, true, ERROR_SUCCESS, ""},
      {"open always over a file", Before::File, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, "hello"},
      {"open always over a folder", Before::Folder, OPEN_ALWAYS, false, ERROR_ACCESS_DENIED, nullptr},
      {"truncate existing", Before::File, TRUNCATE_EXISTING, true, ERROR_SUCCESS, ""},
      {"truncate existing, missing", Before::Nothing, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, nullptr},
  };
  int i = 0;
  for (const DispositionCase& k : cases) {
    SCOPED_TRACE(k.what);
    xqt::wstring name = path(WSTR("case") + xqt::to_u16(std::to_string(i++)));
    xqt::wstring target = name;
    switch (k.before) {
      case Before::Nothing:
        break;
      case Before::File:
        make_file(name, "hello");
        break;
      case Before::Folder:
        ASSERT_TRUE(CreateDirectoryW(name.c_str(), nullptr));
        break;
      case Before::NoParent:
        target = name + WSTR("\\missing-folder\\file.txt");
        break;
    }
    SetLastError(12345);
    Handle h(CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, k.disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_EQ(GetLastError(), k.error);
    ASSERT_EQ(h.valid(), k.opens);
    if (k.opens) {
      LARGE_INTEGER size{};
      EXPECT_TRUE(GetFileSizeEx(h, &size));
      EXPECT_EQ(size.QuadPart, static_cast<LONGLONG>(std::strlen(k.content)));
    }
  }
}

TEST_F(Files, BadNamesAndArguments) {
  SetLastError(0);
  EXPECT_EQ(CreateFileW(path(WSTR("a<b")).c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  EXPECT_EQ(CreateFileW(path(WSTR("bad")).c_str(), GENERIC_READ, 0, nullptr, 0, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A pipe nobody serves is not found.
  xqt::wstring pipe = WSTR("\\\\.\\pipe\\") + xqt::unique_name("nopipe");
  EXPECT_EQ(CreateFileW(pipe.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Files, NamesAreCaseInsensitive) {
  make_file(path(WSTR("MixedCase.Txt")), "abc");
  EXPECT_EQ(read_all(dir_ + WSTR("\\mixedcase.TXT")), "abc");
  // Opening under another case reaches the same file, not a new one.
  {
    Handle h(CreateFileW((dir_ + WSTR("\\MIXEDCASE.TXT")).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr));
    ASSERT_TRUE(h.valid());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  }
  EXPECT_TRUE(PathFileExistsW((dir_ + WSTR("\\mIxEdCaSe.txt")).c_str()));
  EXPECT_TRUE(DeleteFileW((dir_ + WSTR("\\MIXEDCASE.txt")).c_str()));
  EXPECT_FALSE(PathFileExistsW((dir_ + WSTR("\\MixedCase.Txt")).c_str()));
}

TEST_F(Files, AccessRightsAreChecked) {
  xqt::wstring p = path(WSTR("rights.bin"));
  make_file(p, "0123");
  char buf[4];
  DWORD n = 7;
  {
    Handle w(CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(w.valid());
    EXPECT_FALSE(ReadFile(w, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(n, 0u);
  }
  Handle r(CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(r.valid());
  EXPECT_FALSE(WriteFile(r, "xx", 2, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(FlushFileBuffers(r));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(read_all(p), "0123");
}

TEST_F(Files, TruncatingOnOpenNeedsTheRightToWrite) {
  xqt::wstring p = path(WSTR("keep"));
  make_file(p, "hello");
  {
    SetLastError(ERROR_SUCCESS);
    Handle t(CreateFileW(p.c_str(), GENERIC_READ, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr));
    EXPECT_FALSE(t.valid());
    XQT_EXPECT_UNDOCUMENTED_CODE(ERROR_INVALID_PARAMETER, GetLastError());
  }
  EXPECT_EQ(read_all(p), "hello");
}

TEST_F(Files, SetEndOfFileNeedsTheRightToWrite) {
  xqt::wstring p = path(WSTR("keep"));
  make_file(p, "hello");
  {
    Handle r(CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(r.valid());
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetEndOfFile(r));
    XQT_EXPECT_UNDOCUMENTED_CODE(ERROR_ACCESS_DENIED, GetLastError());
  }
  EXPECT_EQ(read_all(p), "hello");
}

TEST_F(Files, ReadWriteSeekAndSize) {
  Handle h(CreateFileW(path(WSTR("data.bin")).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  ASSERT_TRUE(h.valid());
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
  EXPECT_EQ(n, 10u);
  DWORD high = 99;
  EXPECT_EQ(GetFileSize(h, &high), 10u);
  EXPECT_EQ(high, 0u);

  EXPECT_EQ(SetFilePointer(h, 3, nullptr, FILE_BEGIN), 3u);
  char buf[16] = {};
  ASSERT_TRUE(ReadFile(h, buf, 4, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "3456");
  EXPECT_EQ(SetFilePointer(h, -2, nullptr, FILE_CURRENT), 5u);
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_END), 9u);
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "9");  // a short read at the end
  // At the end a synchronous read succeeds with nothing.
  n = 77;
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u);

  // A move before the start fails and leaves the pointer where it was.
  EXPECT_EQ(SetFilePointer(h, -11, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 10u);
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // 64-bit positions through the high part; moving past the end is allowed.
  LONG hi = 1;
  EXPECT_EQ(SetFilePointer(h, 16, &hi, FILE_BEGIN), 16u);
  EXPECT_EQ(hi, 1);
  hi = 0;
  EXPECT_EQ(SetFilePointer(h, 0, &hi, FILE_CURRENT), 16u);
  EXPECT_EQ(hi, 1);
  // A new position whose low part is all ones succeeds with NO_ERROR, which
  // is how a caller tells it from a failure.
  hi = 0;
  SetLastError(ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetFilePointer(h, -1, &hi, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(hi, 0);

  // Writing past the end fills the gap with zeros.
  EXPECT_EQ(SetFilePointer(h, 12, nullptr, FILE_BEGIN), 12u);
  ASSERT_TRUE(WriteFile(h, "Z", 1, &n, nullptr));
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 13);
  EXPECT_EQ(SetFilePointer(h, 9, nullptr, FILE_BEGIN), 9u);
  ASSERT_TRUE(ReadFile(h, buf, 4, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), std::string("9\0\0Z", 4));

  // SetEndOfFile cuts at the pointer; a zero-byte write changes nothing.
  EXPECT_EQ(SetFilePointer(h, 4, nullptr, FILE_BEGIN), 4u);
  ASSERT_TRUE(SetEndOfFile(h));
  ASSERT_TRUE(WriteFile(h, "", 0, &n, nullptr));
  EXPECT_EQ(GetFileSize(h, nullptr), 4u);
  EXPECT_TRUE(FlushFileBuffers(h));
  CloseHandle(h.h);  // opened without sharing: nobody else may open it meanwhile
  h.h = INVALID_HANDLE_VALUE;
  EXPECT_EQ(read_all(dir_ + WSTR("\\data.bin")), "0123");
}

TEST_F(Files, HandleArgumentsAreChecked) {
  char buf[4];
  DWORD n = 0;
  HANDLE closed = CreateFileW(path(WSTR("closed")).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(closed, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(CloseHandle(closed));
  EXPECT_FALSE(ReadFile(closed, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GetFileSize(closed, nullptr), INVALID_FILE_SIZE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // An event is no file.
  Handle e(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_FALSE(WriteFile(e, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Finishes an overlapped request whether it completed at once or is pending.
bool finish(HANDLE h, BOOL started, OVERLAPPED* ov, DWORD* bytes) {
  if (!started && GetLastError() != ERROR_IO_PENDING) return false;
  return GetOverlappedResult(h, ov, bytes, TRUE) != FALSE;
}

TEST_F(Files, OverlappedRequestsUseTheirOffsetAndSignalTheirEvent) {
  Handle h(CreateFileW(path(WSTR("ov.bin")).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_FLAG_OVERLAPPED, nullptr));
  ASSERT_TRUE(h.valid());
  Handle ev(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = ev;
  DWORD n = 0;
  ASSERT_TRUE(finish(h, WriteFile(h, "abcdef", 6, nullptr, &ov), &ov, &n));
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(HasOverlappedIoCompleted(&ov));

  ov = OVERLAPPED{};
  ov.hEvent = ev;
  ov.Offset = 4;
  ASSERT_TRUE(finish(h, WriteFile(h, "XY", 2, nullptr, &ov), &ov, &n));
  // Both halves all ones: append.
  ov = OVERLAPPED{};
  ov.Offset = ov.OffsetHigh = 0xFFFFFFFFu;
  ov.hEvent = ev;
  ASSERT_TRUE(finish(h, WriteFile(h, "!", 1, nullptr, &ov), &ov, &n));

  char buf[16] = {};
  ov = OVERLAPPED{};
  ov.hEvent = ev;
  ov.Offset = 2;
  ASSERT_TRUE(finish(h, ReadFile(h, buf, sizeof buf, nullptr, &ov), &ov, &n));
  EXPECT_EQ(std::string(buf, n), "cdXY!");

  // At the end an overlapped read reports ERROR_HANDLE_EOF, at once or through the result.
  ov = OVERLAPPED{};
  ov.hEvent = ev;
  ov.Offset = 100;
  BOOL started = ReadFile(h, buf, sizeof buf, nullptr, &ov);
  EXPECT_FALSE(started);
  if (GetLastError() == ERROR_IO_PENDING) {
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
}

TEST_F(Files, SynchronousHandleWithOverlappedReadsAtTheOffset) {
  xqt::wstring p = path(WSTR("pos.bin"));
  make_file(p, "0123456789");
  Handle h(CreateFileW(p.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(h.valid());
  OVERLAPPED ov{};
  ov.Offset = 6;
  char buf[4];
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(h, buf, 3, &n, &ov));
  EXPECT_EQ(std::string(buf, n), "678");
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 9u);  // the pointer follows the read
  // With an OVERLAPPED the end of file is an error even on a synchronous handle.
  ov = OVERLAPPED{};
  ov.Offset = 10;
  EXPECT_FALSE(ReadFile(h, buf, 3, &n, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  EXPECT_EQ(n, 0u);
}

int g_routine_calls = 0;
DWORD g_routine_bytes = 0;
void WINAPI on_read(DWORD error, DWORD bytes, LPOVERLAPPED) {
  ++g_routine_calls;
  g_routine_bytes = error ? 0xFFFFFFFFu : bytes;
}

TEST_F(Files, ReadFileExRunsItsRoutineInAnAlertableWait) {
  xqt::wstring p = path(WSTR("ex.bin"));
  make_file(p, "abcdef");
  Handle h(CreateFileW(p.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
  ASSERT_TRUE(h.valid());
  char buf[8];
  OVERLAPPED ov{};
  ov.Offset = 1;
  g_routine_calls = 0;
  ASSERT_TRUE(ReadFileEx(h, buf, 3, &ov, &on_read));
  EXPECT_EQ(g_routine_calls, 0);  // only in an alertable wait of this thread
  EXPECT_EQ(SleepEx(10000, TRUE), WAIT_IO_COMPLETION);
  EXPECT_EQ(g_routine_calls, 1);
  EXPECT_EQ(g_routine_bytes, 3u);
  EXPECT_EQ(std::string(buf, 3), "bcd");
}

TEST_F(Files, Folders) {
  xqt::wstring d = path(WSTR("sub"));
  EXPECT_EQ(GetFileAttributesW(d.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesW((d + WSTR("\\deeper\\x")).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  ASSERT_TRUE(CreateDirectoryW(d.c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryW(d.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(CreateDirectoryW((d + WSTR("\\no\\such")).c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  DWORD attrs = GetFileAttributesW(d.c_str());
  ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attrs & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_TRUE(PathFileExistsW(d.c_str()));

  xqt::wstring f = path(WSTR("sub\\file.txt"));
  make_file(f, "x");
  attrs = GetFileAttributesW(f.c_str());
  ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(attrs & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_TRUE(PathFileExistsW(f.c_str()));

  EXPECT_FALSE(RemoveDirectoryW(d.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  EXPECT_FALSE(RemoveDirectoryW(f.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  EXPECT_FALSE(DeleteFileW(d.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  ASSERT_TRUE(DeleteFileW(f.c_str()));
  EXPECT_FALSE(DeleteFileW(f.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(PathFileExistsW(f.c_str()));
  ASSERT_TRUE(RemoveDirectoryW(d.c_str()));
  EXPECT_FALSE(RemoveDirectoryW(d.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Files, MoveFileEx) {
  xqt::wstring a = path(WSTR("a.txt")), b = path(WSTR("b.txt")), c = path(WSTR("c.txt"));
  make_file(a, "A");
  make_file(b, "B");
  EXPECT_FALSE(MoveFileExW(a.c_str(), b.c_str(), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(read_all(b), "B");
  ASSERT_TRUE(MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(read_all(b), "A");
  EXPECT_FALSE(PathFileExistsW(a.c_str()));
  ASSERT_TRUE(MoveFileExW(b.c_str(), c.c_str(), 0));
  EXPECT_EQ(read_all(c), "A");
  EXPECT_FALSE(MoveFileExW(a.c_str(), c.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(MoveFileExW(c.c_str(), (dir_ + WSTR("\\none\\c.txt")).c_str(), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // A folder moves too.
  xqt::wstring d1 = path(WSTR("d1")), d2 = path(WSTR("d2"));
  ASSERT_TRUE(CreateDirectoryW(d1.c_str(), nullptr));
  ASSERT_TRUE(MoveFileExW(d1.c_str(), d2.c_str(), 0));
  EXPECT_TRUE(GetFileAttributesW(d2.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(Files, CurrentFolder) {
  DWORD need = GetCurrentDirectoryW(0, nullptr);
  ASSERT_GT(need, 1u);
  std::vector<WCHAR> saved(need);
  EXPECT_EQ(GetCurrentDirectoryW(need, saved.data()), need - 1);
  EXPECT_EQ(GetCurrentDirectoryW(need - 1, saved.data()), need);  // too small: the size with the terminator

  ASSERT_TRUE(SetCurrentDirectoryW(dir_.c_str()));
  WCHAR now[MAX_PATH + 1];
  DWORD n = GetCurrentDirectoryW(MAX_PATH + 1, now);
  EXPECT_EQ(xqt::wstring(now, n), dir_);
  // Relative names are in the current folder.
  path(WSTR("rel.txt"));
  {
    Handle h(CreateFileW(WSTR("rel.txt"), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    EXPECT_TRUE(h.valid());
  }
  EXPECT_TRUE(PathFileExistsW((dir_ + WSTR("\\rel.txt")).c_str()));
  EXPECT_FALSE(SetCurrentDirectoryW(WSTR("no-such-folder")));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(SetCurrentDirectoryW(WSTR("rel.txt")));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  // The current folder is in use and cannot be removed.
  xqt::wstring sub = path(WSTR("current"));
  ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
  ASSERT_TRUE(SetCurrentDirectoryW(WSTR("CURRENT")));
  EXPECT_FALSE(RemoveDirectoryW(sub.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  ASSERT_TRUE(SetCurrentDirectoryW(saved.data()));
}

TEST_F(Files, TempPathEndsWithASeparatorAndExists) {
  DWORD need = GetTempPathW(0, nullptr);
  ASSERT_GT(need, 1u);
  std::vector<WCHAR> buf(need);
  DWORD n = GetTempPathW(need, buf.data());
  EXPECT_EQ(n, need - 1);
  EXPECT_EQ(buf[n - 1], WSTR('\\'));
  EXPECT_EQ(buf[n], WSTR('\0'));
  EXPECT_TRUE(PathFileExistsW(buf.data()));
  EXPECT_TRUE(GetFileAttributesW(buf.data()) & FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(Files, StandardHandles) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), out);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  EXPECT_NE(err, out);
  DWORD n = 0;
  const char line[] = "[files_test] a line through the standard error handle\n";
  EXPECT_TRUE(WriteFile(err, line, sizeof line - 1, &n, nullptr));
  EXPECT_EQ(n, sizeof line - 1);
  EXPECT_EQ(GetStdHandle(12345), INVALID_HANDLE_VALUE);
}

TEST_F(Files, AnsiNames) {
  xqt::wstring w = path(WSTR("ansi.txt"));
  std::string a = xqt::to_utf8(w);
  Handle h(CreateFileA(a.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  ASSERT_TRUE(h.valid());
  EXPECT_TRUE(PathFileExistsA(a.c_str()));
  EXPECT_TRUE(PathFileExistsW(w.c_str()));
  EXPECT_FALSE(PathFileExistsA((a + ".none").c_str()));
}

struct RemoveCase {
  const WCHAR* in;
  const WCHAR* out;
  BOOL removed;
};

TEST(PathHelpers, RemoveFileSpec) {
  const RemoveCase cases[] = {
      {WSTR("C:\\dir\\file.txt"), WSTR("C:\\dir"), TRUE},
      {WSTR("C:\\dir\\"), WSTR("C:\\dir"), TRUE},
      {WSTR("C:\\file.txt"), WSTR("C:\\"), TRUE},
      {WSTR("C:\\"), WSTR("C:\\"), FALSE},
      {WSTR("C:"), WSTR("C:"), FALSE},
      {WSTR("file.txt"), WSTR(""), TRUE},
      {WSTR("\\file.txt"), WSTR("\\"), TRUE},
      {WSTR("\\"), WSTR("\\"), FALSE},
      {WSTR(""), WSTR(""), FALSE},
      {WSTR("C:\\Program Files\\Sevrin\\XQ-Lark_XQ-Wren.dll"), WSTR("C:\\Program Files\\Sevrin"), TRUE},
  };
  for (const RemoveCase& k : cases) {
    SCOPED_TRACE(xqt::to_utf8(k.in));
    xqt::wstring s = k.in;
    s.push_back(0);
    EXPECT_EQ(PathRemoveFileSpecW(s.data()), k.removed);
    EXPECT_EQ(xqt::wstring(s.c_str()), xqt::wstring(k.out));
  }
  EXPECT_FALSE(PathRemoveFileSpecW(nullptr));
}

TEST(PathHelpers, FindFileName) {
  const struct {
    const WCHAR* in;
    size_t offset;
  } cases[] = {
      {WSTR("C:\\dir\\file.txt"), 7},
      {WSTR("C:\\file.txt"), 3},
      {WSTR("file.txt"), 0},
      {WSTR("C:\\dir\\"), 3},  // a trailing separator belongs to the last name
      {WSTR("C:file"), 2},
      {WSTR("dir/file"), 4},
      {WSTR(""), 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(xqt::to_utf8(k.in));
    EXPECT_EQ(PathFindFileNameW(k.in), k.in + k.offset);
  }
}

}  // namespace
