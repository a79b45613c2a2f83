// Named events and mutexes shared by several processes: wake-ups across
// processes, mutexes abandoned by a killed owner, names that end with their
// last holder, and "already exists" seen from another process.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "tests/testlib/handles.h"
#include "tests/testlib/testlib.h"

namespace {

using xqt::Handle;
using xqt::Child;
using xqt::Signal;
using xqt::signalled_by;

constexpr DWORD kPatience = 30000;  // only against hangs

TEST(EventsAcrossProcesses, SetInOneProcessWakesAWaiterInAnother) {
  // The parent waits for the child's set.
  Signal e("ev");
  ASSERT_NE(e.h.h, nullptr);
  Child setter(WSTR("sync_set_event ") + e.name);
  ASSERT_TRUE(setter.started()) << GetLastError();
  EXPECT_EQ(WaitForSingleObject(e.h, kPatience), WAIT_OBJECT_0);
  EXPECT_EQ(setter.wait(), 0);

  // The child waits for the parent's set.
  Signal ready("ready");
  Child waiter(WSTR("sync_wait_event ") + e.name + WSTR(" ") + ready.name);
  ASSERT_TRUE(waiter.started());
  ASSERT_TRUE(signalled_by(ready.h, waiter));
  EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(e.h));
  EXPECT_EQ(waiter.wait(), 0);
  EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT);  // the child took it
}

TEST(EventsAcrossProcesses, AutoResetSetOnceWakesExactlyOneOfTwoWaiters) {
  Signal e("auto");
  Signal done("done", TRUE);
  Signal ready1("r1");
  Signal ready2("r2");
  Child a(WSTR("sync_wait_event ") + e.name + WSTR(" ") + ready1.name + WSTR(" ") + done.name);
  Child b(WSTR("sync_wait_event ") + e.name + WSTR(" ") + ready2.name + WSTR(" ") + done.name);
  ASSERT_TRUE(a.started() && b.started());
  ASSERT_TRUE(signalled_by(ready1.h, a));
  ASSERT_TRUE(signalled_by(ready2.h, b));
  ASSERT_TRUE(SetEvent(e.h));
  // One of them takes the event and ends; then `done` releases the other.
  HANDLE both[2] = {a.handle(), b.handle()};
  ASSERT_LT(WaitForMultipleObjects(2, both, FALSE, kPatience), WAIT_OBJECT_0 + 2);
  SetEvent(done.h);
  int codes[2] = {a.wait(), b.wait()};
  std::sort(codes, codes + 2);
  EXPECT_EQ(codes[0], 0);  // woken by the event
  EXPECT_EQ(codes[1], 1);  // woken by `done`
  EXPECT_EQ(WaitForSingleObject(e.h, 0), WAIT_TIMEOUT);
}

TEST(MutexesAcrossProcesses, CreateInAnotherProcessOpensTheHeldMutex) {
  xqt::wstring name = xqt::unique_name("mx");
  Handle m(CreateMutexW(nullptr, TRUE, name.c_str()));
  ASSERT_NE(m.h, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  Child c(WSTR("sync_create_mutex ") + name);
  ASSERT_TRUE(c.started());
  EXPECT_EQ(c.wait(), 0);
  EXPECT_TRUE(ReleaseMutex(m));
}

// A holder process that owns the mutex until it is killed.
class KilledOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(held.h.h, nullptr);
    ASSERT_NE(go.h.h, nullptr);
    holder = std::make_unique<Child>(WSTR("sync_hold - ") + name + WSTR(" ") + held.name + WSTR(" ") + go.name);
    ASSERT_TRUE(holder->started());
    ASSERT_TRUE(signalled_by(held.h, *holder));
    m.h = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(m.h, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
  }

  xqt::wstring name = xqt::unique_name("owned");
  Signal held{"held"};
  Signal go{"go"};  // never set: the holder is killed
  std::unique_ptr<Child> holder;
  Handle m{nullptr};
};

TEST_F(KilledOwner, NextWaiterGetsTheMutexAbandoned) {
  EXPECT_EQ(holder->kill(9), 9);
  // The owner's end abandons the mutex before its process is signalled: no wait needed.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // owned now, and no longer abandoned
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
}

TEST_F(KilledOwner, WaiterBlockedInAnotherProcessWakesWithAbandoned) {
  Signal ready("ready");
  Child waiter(WSTR("sync_wait_mutex ") + name + WSTR(" ") + ready.name);
  ASSERT_TRUE(waiter.started());
  ASSERT_TRUE(signalled_by(ready.h, waiter));
  EXPECT_EQ(holder->kill(9), 9);
  EXPECT_EQ(waiter.wait(), static_cast<int>(WAIT_ABANDONED));
  // The waiter released it normally: the next owner sees a plain wait.
  EXPECT_EQ(WaitForSingleObject(m, kPatience), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
}

// A named event and mutex whose only holder is another process end with it,
// whether it returns or is killed.
TEST(NamedObjectsAcrossProcesses, VanishWithTheirOnlyHolder) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "holder killed" : "holder returns");
    xqt::wstring event_name = xqt::unique_name("hev");
    xqt::wstring mutex_name = xqt::unique_name("hmx");
    Signal held("held");
    Signal go("go");
    Child holder(WSTR("sync_hold ") + event_name + WSTR(" ") + mutex_name + WSTR(" ") + held.name + WSTR(" ") + go.name);
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(signalled_by(held.h, holder));
    {
      Handle e(OpenEventW(SYNCHRONIZE, FALSE, event_name.c_str()));
      EXPECT_NE(e.h, nullptr);
      Handle m(OpenMutexW(SYNCHRONIZE, FALSE, mutex_name.c_str()));
      EXPECT_NE(m.h, nullptr);
    }
    if (killed) {
      EXPECT_EQ(holder.kill(9), 9);
    } else {
      SetEvent(go.h);
      EXPECT_EQ(holder.wait(), 0);
    }
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, event_name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, mutex_name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  }
}

}  // namespace
