// The driver's trace provider: registered only between WppInit and WppCleanup,
// enabled and disabled by a trace controller through its control callback,
// and writing a record only for an enabled level with flag bit 0.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "device_asio/driver_ids.h"
#include "device_asio/wpp_trace.h"

DRV_TRACE_FILE(DRV_TRACE_FILE_OTHER);

namespace {

std::uintmax_t g_recordsStart = 0;

std::string records() {
  std::ifstream f(xq::trace::records_path(XQ_TRACE_CONTROL_GUID));
  f.seekg(static_cast<std::streamoff>(g_recordsStart));
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The controller's request reaches the callback on the system's thread.
bool wait_until(bool (*test)()) {
  for (int i = 0; i < 2000; ++i) {
    if (test()) return true;
    Sleep(5);
  }
  return test();
}

// One trace point per level, each with a marker value of its own.
void trace_all_levels() {
  const UINT error = 0xE1E1E1E1, warning = 0xA2A2A2A2, info = 0x14141414, verbose = 0x5F5F5F5F;
  DRV_TRACE_ERROR(error);
  DRV_TRACE_WARNING(warning);
  DRV_TRACE_INFO(info);
  DRV_TRACE_VERBOSE(verbose);
}

class TraceProvider : public ::testing::Test {
 protected:
  // Each test counts only the records written since it began.
  void SetUp() override {
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(xq::trace::records_path(XQ_TRACE_CONTROL_GUID), ec);
    g_recordsStart = ec ? 0 : size;
  }
  void TearDown() override {
    xq::trace::disable(XQ_TRACE_CONTROL_GUID);
    while (g_WppControl.present.load()) WppCleanup();
  }
};

TEST_F(TraceProvider, NothingIsTracedBeforeRegistration) {
  ASSERT_TRUE(xq::trace::enable(XQ_TRACE_CONTROL_GUID, TRACE_LEVEL_VERBOSE, 1));
  EXPECT_FALSE(g_WppControl.present.load());
  EXPECT_FALSE(WppLevelEnabled(TRACE_LEVEL_ERROR));
  trace_all_levels();
  EXPECT_EQ(records().find("e1e1e1e1"), std::string::npos);
}

TEST_F(TraceProvider, AnEnabledLevelAndFlagBitZeroSelectTheRecords) {
  WppInit(XQ_TRACE_PROVIDER_NAME);
  ASSERT_TRUE(g_WppControl.present.load());
  ASSERT_TRUE(xq::trace::enable(XQ_TRACE_CONTROL_GUID, TRACE_LEVEL_WARNING, 0x5));
  ASSERT_TRUE(wait_until([] { return WppLevelEnabled(TRACE_LEVEL_WARNING); }));
  EXPECT_EQ(g_WppControl.level.load(), TRACE_LEVEL_WARNING);
  EXPECT_EQ(g_WppControl.flags.load(), 0x5u);
  trace_all_levels();
  std::string text = records();
  EXPECT_EQ(count_of(text, "args=e1e1e1e1"), 1u) << text;
  EXPECT_EQ(count_of(text, "args=a2a2a2a2"), 1u) << text;
  EXPECT_EQ(count_of(text, "args=14141414"), 0u) << text;
  EXPECT_EQ(count_of(text, "args=5f5f5f5f"), 0u) << text;
  // Records are binary: a message GUID of the source file and the line, no format text.
  EXPECT_NE(text.find("guid={62A006D9-82C7-4FBA-8C7B-AC84CDA45D1F}"), std::string::npos) << text;

  // Flag bit 0 clear: nothing at any level.
  ASSERT_TRUE(xq::trace::enable(XQ_TRACE_CONTROL_GUID, TRACE_LEVEL_VERBOSE, 0x2));
  ASSERT_TRUE(wait_until([] { return g_WppControl.flags.load() == 0x2; }));
  EXPECT_FALSE(WppLevelEnabled(TRACE_LEVEL_ERROR));
  trace_all_levels();
  EXPECT_EQ(count_of(records(), "args=e1e1e1e1"), 1u);
}

TEST_F(TraceProvider, ADisableRequestStopsTheRecords) {
  WppInit(XQ_TRACE_PROVIDER_NAME);
  ASSERT_TRUE(xq::trace::enable(XQ_TRACE_CONTROL_GUID, TRACE_LEVEL_VERBOSE, 1));
  ASSERT_TRUE(wait_until([] { return WppLevelEnabled(TRACE_LEVEL_VERBOSE); }));
  trace_all_levels();
  ASSERT_TRUE(xq::trace::disable(XQ_TRACE_CONTROL_GUID));
  ASSERT_TRUE(wait_until([] { return !WppLevelEnabled(TRACE_LEVEL_ERROR); }));
  EXPECT_EQ(g_WppControl.logger.load(), 0u);
  EXPECT_EQ(g_WppControl.level.load(), 0);
  EXPECT_EQ(g_WppControl.flags.load(), 0u);
  trace_all_levels();
  std::string text = records();
  EXPECT_EQ(count_of(text, "args=5f5f5f5f"), 1u) << text;
  EXPECT_EQ(count_of(text, "args=e1e1e1e1"), 1u) << text;
}

TEST_F(TraceProvider, AnUnknownRequestIsRefusedAndChangesNothing) {
  WppInit(XQ_TRACE_PROVIDER_NAME);
  ASSERT_TRUE(xq::trace::enable(XQ_TRACE_CONTROL_GUID, TRACE_LEVEL_INFORMATION, 1));
  ASSERT_TRUE(wait_until([] { return WppLevelEnabled(TRACE_LEVEL_INFORMATION); }));
  const TRACEHANDLE logger = g_WppControl.logger.load();
  for (WMIDPREQUESTCODE code : {WMI_GET_ALL_DATA, WMI_ENABLE_COLLECTION, WMI_DISABLE_COLLECTION, WMI_EXECUTE_METHOD}) {
    ULONG size = 123;
    BYTE buffer[64] = {};
    EXPECT_EQ(WppControlCallback(code, &g_WppControl, &size, buffer), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(size, 0u);
  }
  EXPECT_EQ(g_WppControl.logger.load(), logger);
  EXPECT_EQ(g_WppControl.level.load(), TRACE_LEVEL_INFORMATION);
  EXPECT_EQ(g_WppControl.flags.load(), 1u);
  // A disable request given directly clears the block and answers success.
  ULONG size = 9;
  EXPECT_EQ(WppControlCallback(WMI_DISABLE_EVENTS, &g_WppControl, &size, nullptr), static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(WppLevelEnabled(TRACE_LEVEL_ERROR));
}

TEST_F(TraceProvider, ALinkedBlockReceivesTheEnableState) {
  WppControlBlock other{};
  WppControlBlock sharing{};
  sharing.linked = &other;
  ULONG size = 1;
  EXPECT_EQ(WppControlCallback(WMI_DISABLE_EVENTS, &sharing, &size, nullptr), static_cast<ULONG>(ERROR_SUCCESS));
  other.flags.store(7);
  WppInit(XQ_TRACE_PROVIDER_NAME);
  ASSERT_TRUE(xq::trace::enable(XQ_TRACE_CONTROL_GUID, TRACE_LEVEL_ERROR, 1));
  ASSERT_TRUE(wait_until([] { return WppLevelEnabled(TRACE_LEVEL_ERROR); }));
  // Forward a real enable buffer to the sharing block: the linked one takes the values.
  WNODE_HEADER node{};
  node.HistoricalContext = g_WppControl.logger.load();
  EXPECT_EQ(WppControlCallback(WMI_ENABLE_EVENTS, &sharing, &size, &node), static_cast<ULONG>(ERROR_SUCCESS));
  EXPECT_EQ(other.logger.load(), g_WppControl.logger.load());
  EXPECT_EQ(other.flags.load(), 1u);
  EXPECT_EQ(sharing.flags.load(), 0u);
}

TEST_F(TraceProvider, RegistrationIsCountedAndCleanupMarksTheBlockAbsent) {
  WppInit(XQ_TRACE_PROVIDER_NAME);
  WppInit(XQ_TRACE_PROVIDER_NAME);
  ASSERT_TRUE(xq::trace::enable(XQ_TRACE_CONTROL_GUID, TRACE_LEVEL_ERROR, 1));
  ASSERT_TRUE(wait_until([] { return WppLevelEnabled(TRACE_LEVEL_ERROR); }));
  WppCleanup();  // the other user still holds it
  EXPECT_TRUE(WppLevelEnabled(TRACE_LEVEL_ERROR));
  WppCleanup();
  EXPECT_FALSE(g_WppControl.present.load());
  EXPECT_FALSE(WppLevelEnabled(TRACE_LEVEL_ERROR));
  EXPECT_EQ(g_WppControl.registration, 0u);
  WppCleanup();  // one too many: harmless
  EXPECT_FALSE(g_WppControl.present.load());
}

}  // namespace
