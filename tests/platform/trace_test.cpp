// Classic trace providers: callbacks driven by the controller, records, levels.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/trace.h"
#include "tests/testlib/testlib.h"

namespace {

struct Block {
  std::atomic<int> enables{0}, disables{0};
  std::atomic<TRACEHANDLE> logger{0};
  std::atomic<UCHAR> level{0};
  std::atomic<ULONG> flags{0};
};

ULONG WINAPI control(WMIDPREQUESTCODE code, PVOID ctx, ULONG* size, PVOID buffer) {
  auto* b = static_cast<Block*>(ctx);
  *size = 0;
  if (code == WMI_ENABLE_EVENTS) {
    TRACEHANDLE h = GetTraceLoggerHandle(buffer);
    b->level = GetTraceEnableLevel(h);
    b->flags = GetTraceEnableFlags(h);
    b->logger = h;
    ++b->enables;
  } else if (code == WMI_DISABLE_EVENTS) {
    b->logger = 0;
    ++b->disables;
  } else {
    return ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

GUID fresh_guid() {
  static int n = 0;
  GUID g{0x62A006D9, 0x82C7, 0x4FBA, {0x8C, 0x7B, 0xAC, 0x84, 0xCD, 0xA4, 0x5D, 0x00}};
  g.Data1 ^= static_cast<uint32_t>(GetCurrentProcessId());
  g.Data4[7] = static_cast<uint8_t>(++n);
  return g;
}

bool wait_for(const std::atomic<int>& v, int want) {
  for (int i = 0; i < 1000 && v.load() < want; ++i) Sleep(5);
  return v.load() >= want;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(Trace, ControllerEnableAndDisableReachTheCallback) {
  Block b;
  GUID g = fresh_guid();
  TRACE_GUID_REGISTRATION reg{&g, nullptr};
  TRACEHANDLE h = 0;
  ASSERT_EQ(RegisterTraceGuidsW(control, &b, &g, 1, &reg, nullptr, nullptr, &h), static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_EQ(b.enables.load(), 0);
  ASSERT_TRUE(xq::trace::enable(g, TRACE_LEVEL_INFORMATION, 1));
  ASSERT_TRUE(wait_for(b.enables, 1));
  EXPECT_EQ(b.level.load(), TRACE_LEVEL_INFORMATION);
  EXPECT_EQ(b.flags.load(), 1u);

  GUID msg = g;
  msg.Data2 ^= 1;
  uint32_t value = 0x11223344;
  EXPECT_EQ(TraceMessage(b.logger.load(), TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID, &msg, 10, &value,
                         sizeof value, nullptr),
            static_cast<ULONG>(ERROR_SUCCESS));
  std::string records = slurp(xq::trace::records_path(g));
  EXPECT_NE(records.find("n=10 args=44332211"), std::string::npos) << records;

  TRACEHANDLE old_logger = b.logger.load();
  ASSERT_TRUE(xq::trace::disable(g));
  ASSERT_TRUE(wait_for(b.disables, 1));
  // A logger of a disabled provider writes nothing.
  EXPECT_EQ(TraceMessage(old_logger, 0, &msg, 11, &value, sizeof value, nullptr),
            static_cast<ULONG>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(slurp(xq::trace::records_path(g)).find("n=11"), std::string::npos);
  EXPECT_EQ(UnregisterTraceGuids(h), static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_EQ(UnregisterTraceGuids(h), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
}

TEST(Trace, ProviderEnabledBeforeItRegistersHearsAtRegistration) {
  Block b;
  GUID g = fresh_guid();
  ASSERT_TRUE(xq::trace::enable(g, TRACE_LEVEL_VERBOSE, 3));
  TRACE_GUID_REGISTRATION reg{&g, nullptr};
  TRACEHANDLE h = 0;
  ASSERT_EQ(RegisterTraceGuidsW(control, &b, &g, 1, &reg, nullptr, nullptr, &h), static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_EQ(b.enables.load(), 1);
  EXPECT_EQ(b.level.load(), TRACE_LEVEL_VERBOSE);
  EXPECT_EQ(b.flags.load(), 3u);
  UnregisterTraceGuids(h);
  // No callback after unregistration.
  xq::trace::disable(g);
  Sleep(50);
  EXPECT_EQ(b.disables.load(), 0);
}

TEST(Trace, BadArgumentsAreRefused) {
  GUID g = fresh_guid();
  TRACEHANDLE h = 0;
  EXPECT_EQ(RegisterTraceGuidsW(nullptr, nullptr, &g, 0, nullptr, nullptr, nullptr, &h),
            static_cast<ULONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RegisterTraceGuidsW(control, nullptr, nullptr, 0, nullptr, nullptr, nullptr, &h),
            static_cast<ULONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(TraceMessage(0, 0, &g, 1, nullptr), static_cast<ULONG>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GetTraceEnableLevel(0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
