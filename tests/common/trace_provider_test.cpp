// Two trace providers in one process (as the mixing engine holds the device
// ASIO driver and the device parameter library): each keeps its own
// registration, enable state and records.
#include "common/trace_provider.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/trace.h"

namespace {

const GUID kFirstGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x00}};
const GUID kSecondGuid = {0x66666666, 0x7777, 0x8888, {0x99, 0x99, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0x00}};

constinit TraceControlBlock g_first = {0, {0}, {0}, {0}, {FALSE}, nullptr};
constinit TraceControlBlock g_second = {0, {0}, {0}, {0}, {FALSE}, nullptr};

ULONG WINAPI FirstCallback(WMIDPREQUESTCODE code, PVOID context, ULONG* size, PVOID buffer) {
  return TraceControlRequest(&g_first, code, context, size, buffer);
}
ULONG WINAPI SecondCallback(WMIDPREQUESTCODE code, PVOID context, ULONG* size, PVOID buffer) {
  return TraceControlRequest(&g_second, code, context, size, buffer);
}

constinit TraceProvider g_firstProvider(kFirstGuid, g_first, FirstCallback);
constinit TraceProvider g_secondProvider(kSecondGuid, g_second, SecondCallback);

std::string records(const GUID& guid) {
  std::ifstream f(xq::trace::records_path(guid));
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool wait_until(bool (*test)()) {
  for (int i = 0; i < 2000 && !test(); ++i) Sleep(5);
  return test();
}

TEST(TraceProviders, EachKeepsItsOwnRegistrationEnableStateAndRecords) {
  g_firstProvider.Register();
  g_secondProvider.Register();
  ASSERT_TRUE(xq::trace::enable(kFirstGuid, TRACE_LEVEL_WARNING, 1));
  ASSERT_TRUE(wait_until([] { return g_firstProvider.LevelEnabled(TRACE_LEVEL_WARNING); }));
  EXPECT_FALSE(g_firstProvider.LevelEnabled(TRACE_LEVEL_INFORMATION));
  EXPECT_FALSE(g_secondProvider.LevelEnabled(TRACE_LEVEL_ERROR));

  const UINT marker = 0xC0DEC0DE;
  XQ_TRACE_POINT(g_firstProvider, 9, TRACE_LEVEL_ERROR, marker, "text");
  XQ_TRACE_POINT(g_firstProvider, 9, TRACE_LEVEL_VERBOSE, marker);  // above the enabled level
  XQ_TRACE_POINT(g_secondProvider, 9, TRACE_LEVEL_ERROR, marker);   // not enabled
  const std::string first = records(kFirstGuid);
  // One record, under the file's message GUID (the file id in the last byte).
  EXPECT_EQ(first.find("guid={11111111-2222-3333-4444-555555555509}"), first.rfind("guid=")) << first;
  EXPECT_NE(first.find("args=dec0dec0"), std::string::npos) << first;
  EXPECT_EQ(records(kSecondGuid), "");

  // The first one's end leaves the second registered and enabled.
  ASSERT_TRUE(xq::trace::enable(kSecondGuid, TRACE_LEVEL_VERBOSE, 1));
  ASSERT_TRUE(wait_until([] { return g_secondProvider.LevelEnabled(TRACE_LEVEL_VERBOSE); }));
  g_firstProvider.Unregister();
  EXPECT_FALSE(g_first.present.load());
  EXPECT_FALSE(g_firstProvider.LevelEnabled(TRACE_LEVEL_ERROR));
  EXPECT_TRUE(g_secondProvider.LevelEnabled(TRACE_LEVEL_VERBOSE));
  XQ_TRACE_POINT(g_secondProvider, 2, TRACE_LEVEL_VERBOSE, marker);
  EXPECT_NE(records(kSecondGuid).find("args=dec0dec0"), std::string::npos);
  g_secondProvider.Unregister();
  EXPECT_FALSE(g_second.present.load());
  xq::trace::disable(kFirstGuid);
  xq::trace::disable(kSecondGuid);
}

}  // namespace
