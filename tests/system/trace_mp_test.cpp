// A trace controller's enable reaches a provider registered in another process.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/trace.h"
#include "tests/testlib/testlib.h"

TEST(TraceAcrossProcesses, EnableReachesAProviderInAnotherProcess) {
  GUID g{0x7A1C0DE5, 0x1234, 0x4321, {1, 2, 3, 4, 5, 6, 7, 8}};
  g.Data1 ^= GetCurrentProcessId();
  WCHAR text[40];
  ASSERT_EQ(StringFromGUID2(g, text, 40), 39);
  std::u16string ready = xqt::unique_name("trace-ready"), enabled = xqt::unique_name("trace-enabled");
  HANDLE r = CreateEventW(nullptr, TRUE, FALSE, ready.c_str());
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, enabled.c_str());
  HANDLE child = xqt::spawn_child(u"trace_provider " + std::u16string(text) + u" " + ready + u" " + enabled);
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(WaitForSingleObject(r, 20000), WAIT_OBJECT_0);
  ASSERT_TRUE(xq::trace::enable(g, TRACE_LEVEL_ERROR, 1));
  EXPECT_EQ(xqt::wait_child(child), 0);
  std::ifstream f(xq::trace::records_path(g));
  std::stringstream s;
  s << f.rdbuf();
  EXPECT_NE(s.str().find("n=42 args=efbe"), std::string::npos) << s.str();
  CloseHandle(r);
  CloseHandle(e);
}
