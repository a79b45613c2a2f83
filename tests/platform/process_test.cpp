// Processes with real children: CreateProcessW, waits, exit codes,
// termination, working folders, the process list and OpenProcess.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/cmdline.h"
#include "tests/testlib/testlib.h"
#if !defined(_WIN32)
#include "platform/sysroot.h"
#endif

namespace {

namespace fs = std::filesystem;

// Starts a real helper program, xqtest-child.exe from the test's own folder, and checks what
// Windows process calls report about it. The helper's arguments tell it to exit with a code,
// sleep, or write what it received to a file that the test reads back. Paths are kept in Windows
// form and pass through native() before std::filesystem touches them. Child owns the handles of
// one started process and ends it on every way out of a test, ProcessTest gives each test a
// folder, and OtherProcessTest adds a process started by the helper instead of by the test. The
// folder named here has blanks and an ampersand to strain command line parsing.
const std::u16string kInstallDir = u"C:\\Program Files\\Sevrin\\XQ-Lark & XQ-Wren Mixing Driver";

// Test set-up only: the files a test works with, by their Windows paths.
fs::path native(const std::u16string& windows_path) {
#if defined(_WIN32)
  // char16_t and wchar_t are distinct types even where both have 16 bits, so the text is copied
  // unit by unit.
  return fs::path(std::wstring(windows_path.begin(), windows_path.end()));
#else
  std::string p;
  EXPECT_TRUE(xq::sysroot::to_linux_path(windows_path, &p)) << xqt::to_utf8(windows_path);
  return fs::path(p);
#endif
}

// A file that cannot be opened reads as an empty string, so a child that wrote nothing shows up as
// a mismatch in the caller.
std::string read_file(const std::u16string& path) {
  std::ifstream in(native(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes the bytes as UTF-16 in the machine's own byte order. An odd last byte is dropped: 7 bytes
// give 3 units.
std::u16string read_wide_file(const std::u16string& path) {
  std::string bytes = read_file(path);
  std::u16string out(bytes.size() / 2, u'\0');
  std::copy(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(out.size() * 2), reinterpret_cast<char*>(out.data()));
  return out;
}

// The result has no trailing backslash; callers add their own.
std::u16string own_dir() {
  WCHAR self[MAX_PATH * 2];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  std::u16string path(self, n);
  return path.substr(0, path.find_last_of(u'\\'));
}

std::u16string helper_path() { return own_dir() + u"\\xqtest-child.exe"; }

std::vector<DWORD> process_list() {
  std::vector<DWORD> pids(4096);
  DWORD needed = 0;
  EXPECT_TRUE(EnumProcesses(pids.data(), static_cast<DWORD>(pids.size() * sizeof(DWORD)), &needed));
  // needed counts bytes, so 400 means 100 processes. The list can hold 4096 at most; more would be
  // cut off without an error.
  pids.resize(needed / sizeof(DWORD));
  return pids;
}

bool listed(DWORD pid) {
  std::vector<DWORD> pids = process_list();
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// A started child, ended and closed on every path.
struct Child {
  // Zeroed so that the destructor can tell from the null handles that nothing was started.
  PROCESS_INFORMATION pi{};
  Child() = default;
  // A copy would close the same handles a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pi.hProcess) {
      // A wait of zero only asks whether the process still runs; one that has ended keeps its own
      // exit code.
      if (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) {
        TerminateProcess(pi.hProcess, 1);
        // TerminateProcess does not wait for the end, so this does, before the handle goes.
        WaitForSingleObject(pi.hProcess, 30000);
      }
      CloseHandle(pi.hProcess);
    }
    if (pi.hThread) CloseHandle(pi.hThread);
  }
  // The command line is taken by value because CreateProcessW needs a buffer it may write to. An
  // empty one is passed as null. Call this once per Child: a second successful start would
  // overwrite the first one's handles and they would never be closed.
  bool start(const WCHAR* app, std::u16string cmd, const WCHAR* dir = nullptr) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    return CreateProcessW(app, cmd.empty() ? nullptr : cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, dir, &si, &pi);
  }
  DWORD wait_exit_code() {
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    // A value no test expects, so a failed query cannot pass for a real exit code. The wait comes
    // first because a running process reports STILL_ACTIVE.
    DWORD code = 0xDEADBEEF;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    return code;
  }
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name is unique, so files left by another test or run cannot be mistaken for this test's
    // output.
    dir_ = u"C:\\" + xqt::unique_name("proc");
    fs::create_directories(native(dir_));
  }
  std::u16string quoted_helper() { return u"\"" + helper_path() + u"\""; }
  // Copies the helper program into the install folder, as the installer places programs.
  std::u16string install_helper() {
    fs::path to = native(kInstallDir);
    fs::create_directories(to);
    fs::path from = native(helper_path()).parent_path();
    // More than one test installs into the same folder, so an existing copy has to be replaced
    // rather than refused.
    fs::copy_file(from / "xqtest-child.exe", to / "xqtest-child.exe", fs::copy_options::overwrite_existing);
#if !defined(_WIN32)
    fs::copy_file(from / "libxq_platform.so", to / "libxq_platform.so", fs::copy_options::overwrite_existing);
#endif
    return kInstallDir + u"\\xqtest-child.exe";
  }
  std::u16string dir_;
};

// An ordinary Linux exit status keeps only the low 8 bits, which would turn 300 into 44. These
// cases require all 32 bits to arrive, whichever of the two ways the helper ends.
TEST_F(ProcessTest, ExitCodesArriveWhole) {
  struct Case {
    const char16_t* args;
    DWORD code;
  } cases[] = {
      {u"exit 0", 0},
      {u"exit 3", 3},
      {u"exit 255", 255},
      {u"exit 300", 300},
      {u"exit 0xC0000005", 0xC0000005u},
      {u"exitprocess 0", 0},
      {u"exitprocess 0x12345678", 0x12345678u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(xqt::to_utf8(c.args));
    Child child;
    ASSERT_TRUE(child.start(nullptr, quoted_helper() + u" " + c.args)) << GetLastError();
    EXPECT_EQ(child.wait_exit_code(), c.code);
  }
}

// Runs of blanks, unbalanced quotes, non-ASCII letters and the trailing tab must all reach the
// child untouched. The comparison is with the whole line, program name included.
TEST_F(ProcessTest, ChildGetsTheRawCommandLine) {
  const std::u16string out = dir_ + u"\\cmdline.bin";
  const std::u16string cmd =
      quoted_helper() + u"   echo_cmdline \"" + out + u"\"  a\\\\\"b \"c d\" \"\" \u00e9\u97f3 x\"\"\"y  \t";
  Child child;
  ASSERT_TRUE(child.start(nullptr, cmd)) << GetLastError();
  EXPECT_EQ(child.wait_exit_code(), 0u);
  EXPECT_EQ(read_wide_file(out), cmd);
}

TEST_F(ProcessTest, InstallFolderWithBlanksAndAmpersand) {
  const std::u16string program = install_helper();
  const std::u16string out = dir_ + u"\\cmdline.bin";
  {
    // Quoted program path.
    Child child;
    const std::u16string cmd = u"\"" + program + u"\" echo_cmdline " + out;
    ASSERT_TRUE(child.start(nullptr, cmd)) << GetLastError();
    EXPECT_EQ(child.wait_exit_code(), 0u);
    EXPECT_EQ(read_wide_file(out), cmd);
  }
  {
    // Unquoted, without ".exe": found by trying longer and longer prefixes. The
    // child splits its own line the same way, takes "C:\Program" for its name
    // and rejects "Files\..." as a command: its usage error shows it ran.
    Child child;
    ASSERT_TRUE(child.start(nullptr, kInstallDir + u"\\xqtest-child exit 7")) << GetLastError();
    // 2 is the helper's code for a usage error. A start that failed would have been caught by the
    // assertion above.
    EXPECT_EQ(child.wait_exit_code(), 2u);
  }
  {
    // The shorter prefix wins when it names a file: here one that is no program.
    const std::u16string decoy = u"C:\\Program Files\\Sevrin\\XQ-Lark.exe";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // start is tried.
    std::ofstream(native(decoy)) << "not a program\n";
    Child child;
    SetLastError(0);
    EXPECT_FALSE(child.start(nullptr, kInstallDir + u"\\xqtest-child exit 7"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
    // The folder is shared and outlives the test; a decoy left there would make the unquoted start
    // above fail on the next run.
    fs::remove(native(decoy));
  }
  {
    // The application name decides the program; the command line is passed as it is.
    Child child;
    // The first word stands where the program name normally does, so the helper skips "anything"
    // and acts on "exit 9".
    ASSERT_TRUE(child.start(program.c_str(), u"anything exit 9")) << GetLastError();
    EXPECT_EQ(child.wait_exit_code(), 9u);
  }
}

TEST_F(ProcessTest, WaitTimesOutThenTerminateSetsTheCode) {
  Child child;
  ASSERT_TRUE(child.start(nullptr, quoted_helper() + u" sleep 120000")) << GetLastError();
  EXPECT_EQ(GetProcessId(child.pi.hProcess), child.pi.dwProcessId);
  EXPECT_EQ(GetThreadId(child.pi.hThread), child.pi.dwThreadId);
  // The child sleeps for two minutes, so neither its process nor its thread handle can be
  // signalled yet.
  EXPECT_EQ(WaitForSingleObject(child.pi.hProcess, 100), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(child.pi.hThread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(child.pi.hProcess, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));

  ASSERT_TRUE(TerminateProcess(child.pi.hProcess, 42));
  EXPECT_EQ(child.wait_exit_code(), 42u);
  // Ending the process ends its main thread too, and that thread must report the same code.
  EXPECT_EQ(WaitForSingleObject(child.pi.hThread, 30000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(child.pi.hThread, &code));
  EXPECT_EQ(code, 42u);

  SetLastError(0);
  // A process that has already ended refuses a second termination, and the first code, 42, must
  // survive the attempt.
  EXPECT_FALSE(TerminateProcess(child.pi.hProcess, 43));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(GetExitCodeProcess(child.pi.hProcess, &code));
  EXPECT_EQ(code, 42u);
}

TEST_F(ProcessTest, WorkingFolder) {
  const std::u16string work = dir_ + u"\\work folder";
  fs::create_directories(native(work));
  std::ofstream(native(work + u"\\marker.txt")) << "here";
  {
    Child child;
    // marker.txt is given without a folder, so the helper finds it only if it really starts in the
    // work folder.
    ASSERT_TRUE(child.start(nullptr, quoted_helper() + u" cwd_has marker.txt", work.c_str())) << GetLastError();
    EXPECT_EQ(child.wait_exit_code(), 0u);
  }
  {
    // Without one the child starts in ours, which has no marker.
    Child child;
    ASSERT_TRUE(child.start(nullptr, quoted_helper() + u" cwd_has marker.txt")) << GetLastError();
    EXPECT_EQ(child.wait_exit_code(), 1u);
  }
}

TEST_F(ProcessTest, StartErrors) {
  std::ofstream(native(dir_ + u"\\notes.txt")) << "not a program\n";
  const std::u16string missing = dir_ + u"\\missing.exe";
  const std::u16string notes = dir_ + u"\\notes.txt";
  const std::u16string no_folder = dir_ + u"\\no such folder";
  // Named variables keep the strings alive for as long as the table holds pointers into them.
  const std::u16string helper = helper_path();
  struct Case {
    const char* what;
    const WCHAR* app;
    std::u16string cmd;
    const WCHAR* dir;
    DWORD error;
  } cases[] = {
      {"missing program by name", missing.c_str(), u"", nullptr, ERROR_FILE_NOT_FOUND},
      {"missing program on the command line", nullptr, u"\"" + missing + u"\" x", nullptr, ERROR_FILE_NOT_FOUND},
      {"missing working folder", helper.c_str(), u"x exit 0", no_folder.c_str(), ERROR_DIRECTORY},
      {"no program at all", nullptr, u"", nullptr, ERROR_INVALID_PARAMETER},
      {"a data file", notes.c_str(), u"", nullptr, ERROR_BAD_EXE_FORMAT},
      {"a folder", dir_.c_str(), u"", nullptr, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Child child;
    // Cleared so that the code checked below was set by this start and not by an earlier case.
    SetLastError(0);
    EXPECT_FALSE(child.start(c.app, c.cmd, c.dir));
    EXPECT_EQ(GetLastError(), c.error);
    // A failed start must leave no handle behind; the Child destructor would otherwise act on it.
    EXPECT_EQ(child.pi.hProcess, nullptr);
  }
}

TEST_F(ProcessTest, ChildInheritsTheEnvironment) {
  const std::u16string name = xqt::unique_name("inherit");
  const std::u16string value = u"a value with blanks, \u00e9 and \"quotes\"";
  // Set in this process before the start, since the child gets its copy of the environment when it
  // is created.
  ASSERT_TRUE(SetEnvironmentVariableW(name.c_str(), value.c_str()));
  const std::u16string out = dir_ + u"\\env.bin";
  Child child;
  ASSERT_TRUE(child.start(nullptr, quoted_helper() + u" getenv " + name + u" " + out)) << GetLastError();
  EXPECT_EQ(child.wait_exit_code(), 0u);
  EXPECT_EQ(read_wide_file(out), value);
  // A null value removes the variable, so children of later tests do not inherit it.
  SetEnvironmentVariableW(name.c_str(), nullptr);
}

TEST_F(ProcessTest, ProcessListNamesARunningChild) {
  const std::u16string program = install_helper();
  Child child;
  ASSERT_TRUE(child.start(nullptr, u"\"" + program + u"\" sleep 120000")) << GetLastError();
  const DWORD pid = child.pi.dwProcessId;

  std::vector<DWORD> pids = process_list();
  EXPECT_NE(std::find(pids.begin(), pids.end(), pid), pids.end());
  EXPECT_NE(std::find(pids.begin(), pids.end(), GetCurrentProcessId()), pids.end());
  // A short array gets what fits, and says so.
  DWORD one = 0, needed = 0;
  ASSERT_TRUE(EnumProcesses(&one, sizeof one, &needed));
  // needed reports the bytes stored, not the bytes wanted. A completely filled array is thus the
  // caller's sign that the list may be cut short.
  EXPECT_EQ(needed, sizeof one);

  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  ASSERT_NE(h, nullptr) << GetLastError();
  HMODULE module = nullptr;
  ASSERT_TRUE(EnumProcessModules(h, &module, sizeof module, &needed));
  // Here needed covers all modules of the process, so it may exceed the one slot offered. The
  // first module is the program itself.
  EXPECT_GE(needed, sizeof module);
  WCHAR name[MAX_PATH];
  ASSERT_GT(GetModuleBaseNameW(h, module, name, MAX_PATH), 0u) << GetLastError();
  EXPECT_EQ(std::u16string(name), u"xqtest-child.exe");
  // A null module stands for the program the process was started from.
  ASSERT_GT(GetModuleBaseNameW(h, nullptr, name, MAX_PATH), 0u);
  EXPECT_EQ(std::u16string(name), u"xqtest-child.exe");
  char narrow[MAX_PATH];
  // The count leaves out the terminating null: "xqtest-child.exe" has 16 characters.
  ASSERT_EQ(GetModuleBaseNameA(h, nullptr, narrow, MAX_PATH), 16u);
  EXPECT_STREQ(narrow, "xqtest-child.exe");
  CloseHandle(h);

  ASSERT_TRUE(TerminateProcess(child.pi.hProcess, 5));
  EXPECT_EQ(child.wait_exit_code(), 5u);
  // The entry must be gone once the process has ended, even though child still holds an open
  // handle to it.
  EXPECT_FALSE(listed(pid));
}

TEST_F(ProcessTest, OwnEntryNamesThisProgram) {
  WCHAR name[MAX_PATH];
  // GetCurrentProcess returns a pseudo handle, which need not be closed.
  ASSERT_GT(GetModuleBaseNameW(GetCurrentProcess(), nullptr, name, MAX_PATH), 0u);
  WCHAR self[MAX_PATH * 2];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  std::u16string path(self, n);
  EXPECT_EQ(std::u16string(name), path.substr(path.find_last_of(u'\\') + 1));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(GetProcessId(GetCurrentProcess()), GetCurrentProcessId());
  EXPECT_TRUE(listed(GetCurrentProcessId()));
}

// A process that is not our child: its end is noticed all the same.
class OtherProcessTest : public ProcessTest {
 protected:
  // Starts a helper that starts `grandchild_args` and reports its pid.
  DWORD start_grandchild(Child* middle, const std::u16string& grandchild_args) {
    // The event is shared by name, as the helper is a separate process and inherits no handles.
    const std::u16string ready_name = xqt::unique_name("ready");
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
    EXPECT_NE(ready, nullptr);
    const std::u16string pid_file = dir_ + u"\\" + xqt::unique_name("pid");
    EXPECT_TRUE(middle->start(nullptr, quoted_helper() + u" spawn_report " + ready_name + u" \"" + pid_file + u"\" " +
                                           grandchild_args))
        << GetLastError();
    // The middle process is waited for as well, so if it dies early the wait ends at once with
    // index 1 and the method returns 0, instead of using up the full minute.
    HANDLE both[2] = {ready, middle->pi.hProcess};
    DWORD r = WaitForMultipleObjects(2, both, FALSE, 60000);
    CloseHandle(ready);
    EXPECT_EQ(r, WAIT_OBJECT_0);
    // The pid file is read only after the ready event; std::stoul throws if it finds no number
    // there.
    return r == WAIT_OBJECT_0 ? static_cast<DWORD>(std::stoul(read_file(pid_file))) : 0;
  }
};

TEST_F(OtherProcessTest, WaitAndExitCode) {
  const std::u16string go_name = xqt::unique_name("go");
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, go_name.c_str());
  ASSERT_NE(go, nullptr);
  Child middle;
  // The grandchild stays until the go event is set and then exits with 0x2345, so the test decides
  // when it ends.
  const DWORD pid = start_grandchild(&middle, u"wait_event " + go_name + u" 0x2345");
  ASSERT_NE(pid, 0u);

  // Opened while the grandchild still runs, so this handle has to notice the end of a process that
  // this one did not start.
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  ASSERT_NE(h, nullptr) << GetLastError();
  EXPECT_EQ(GetProcessId(h), pid);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(h, 100), static_cast<DWORD>(WAIT_TIMEOUT));
  WCHAR name[MAX_PATH];
  ASSERT_GT(GetModuleBaseNameW(h, nullptr, name, MAX_PATH), 0u);
  EXPECT_EQ(std::u16string(name), u"xqtest-child.exe");

  ASSERT_TRUE(SetEvent(go));
  EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, 0x2345u);
  CloseHandle(h);
  // The middle process passes on the exit code of the one it started, so both ends of the chain
  // must agree.
  EXPECT_EQ(middle.wait_exit_code(), 0x2345u);
  CloseHandle(go);
}

TEST_F(OtherProcessTest, TerminateReportsTheCodeToEveryone) {
  Child middle;
  const DWORD pid = start_grandchild(&middle, u"sleep 120000");
  ASSERT_NE(pid, 0u);
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION, FALSE, pid);
  ASSERT_NE(h, nullptr) << GetLastError();
  // Ends the grandchild directly, without the middle process taking part.
  ASSERT_TRUE(TerminateProcess(h, 77));
  EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, 77u);
  CloseHandle(h);
  // Its parent, which reaped it, sees the same code.
  EXPECT_EQ(middle.wait_exit_code(), 77u);
}

// Each OpenProcess of a process that is not our child watches it for its end;
// once its handle is closed nothing of that may stay behind while it lives on.
TEST_F(OtherProcessTest, OpenedAndClosedLeavesNothingBehind) {
  Child middle;
  const DWORD pid = start_grandchild(&middle, u"sleep 120000");
  ASSERT_NE(pid, 0u);
  auto own_count = [] {
    DWORD n = 0;
    EXPECT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &n));
    return n;
  };
  HANDLE first = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid);
  ASSERT_NE(first, nullptr) << GetLastError();
  CloseHandle(first);  // the first watch may set up what every later one shares
  // Measured after the first open and close, so that lasting shared set-up is not counted as a
  // leak.
  const DWORD before = own_count();
  for (int i = 0; i < 50; ++i) {
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid);
    ASSERT_NE(h, nullptr) << GetLastError();
    // Shows that the grandchild is alive during each round, so the clean-up cannot come from its
    // ending.
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(h);
  }
  // Even a single handle left over from the 50 rounds makes the counts differ.
  EXPECT_EQ(own_count(), before);
  // A handle still open goes on seeing the end.
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(TerminateProcess(h, 5));
  EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
  CloseHandle(h);
  EXPECT_EQ(middle.wait_exit_code(), 5u);
}

TEST_F(ProcessTest, OpenProcessOfNoProcess) {
  SetLastError(0);
  // Process id 0 can never be opened; the error is a bad parameter, not a missing right.
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

#if !defined(_WIN32)
// A Linux program gets the command line split with the Windows rules as its argv.
TEST_F(ProcessTest, LinuxProgramGetsASplitArgv) {
  Child child;
  // By the Windows rules \" inside quotes is a plain quote, so sh gets the script test "$0" = 'a
  // b' && exit 5, and the last argument, a b, becomes $0. If the line were split differently the
  // comparison would fail and the code would not be 5.
  ASSERT_TRUE(child.start(nullptr, u"sh -c \"test \\\"$0\\\" = 'a b' && exit 5\" \"a b\"")) << GetLastError();
  EXPECT_EQ(child.wait_exit_code(), 5u);
}
#endif

}  // namespace
