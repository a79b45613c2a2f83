// A change of the device settings key made by another process, signalled
// through the two named events, reaches an initialised driver: as a reset
// request while the host has buffers, as a new device configuration without.
#include <gtest/gtest.h>

#include "tests/system/asio_driver_fixture.h"

namespace {

using xqt::AsioDriverTest;
using xqt::AsioHost;

// Another process writes and signals; its exit code tells whether a watch was alive.
int write_in_other_process(const std::u16string& name, const std::u16string& kind, const std::u16string& value) {
  HANDLE child = xqt::spawn_child(u"drv_settings_write \"" + name + u"\" " + kind + u" \"" + value + u"\"");
  if (!child) return -1;
  return xqt::wait_child(child);
}

double rate_of(IASIO* driver) {
  ASIOSampleRate rate = 0;
  return driver->getSampleRate(&rate) == ASE_OK ? rate : -1;
}

TEST_F(AsioDriverTest, ASignalledRateChangeWhileTheHostHasBuffersAsksForAReset) {
  init_on("lark");
  prepare_all(256);
  EXPECT_EQ(host.resetRequests.load(), 0);
  EXPECT_EQ(write_in_other_process(u"sampling_rate", u"dword", u"48000"), 0);
  EXPECT_TRUE(AsioHost::wait_for([&] { return host.resetRequests.load() >= 1; }));
  // The host's rate stays until it resets.
  EXPECT_EQ(rate_of(driver()), 44100.0);
  EXPECT_EQ(driver()->disposeBuffers(), ASE_OK);
}

TEST_F(AsioDriverTest, ASignalledRateChangeWithoutBuffersConfiguresTheDeviceAnew) {
  init_on("lark");
  standin.cmd("log --clear");
  EXPECT_EQ(write_in_other_process(u"sampling_rate", u"dword", u"48000"), 0);
  EXPECT_TRUE(AsioHost::wait_for([&] { return rate_of(driver()) == 48000.0; }));
  EXPECT_GE(ioctl_count("ioctl 0x222004 in=80BB0000"), 1);  // 48000 set on the device
  EXPECT_EQ(host.resetRequests.load(), 0);
}

TEST_F(AsioDriverTest, ASignalledSelectionOfAnotherDeviceWithoutBuffersTakesIt) {
  std::u16string wren = standin.plug("wren --id 2");
  init_on("lark --id 1");  // the first by name
  int32_t in = 0, out = 0;
  ASSERT_EQ(driver()->getChannels(&in, &out), ASE_OK);
  EXPECT_EQ(in, 2);
  EXPECT_EQ(write_in_other_process(u"selected", u"text", wren), 0);
  EXPECT_TRUE(AsioHost::wait_for([&] {
    int32_t i = 0, o = 0;
    return driver()->getChannels(&i, &o) == ASE_OK && i == 4 && o == 4;
  }));
  ASIOChannelInfo info{};
  info.channel = 3;
  info.isInput = ASIOFalse;
  ASSERT_EQ(driver()->getChannelInfo(&info), ASE_OK);
  EXPECT_STREQ(info.name, "XQ-Wren Out 4");
}

TEST_F(AsioDriverTest, WritersFindAWatchOnlyWhileADriverIsInitialised) {
  standin.plug("lark");
  EXPECT_EQ(write_in_other_process(u"buffer_size", u"dword", u"128"), 3);
  ASSERT_NE(driver(), nullptr);
  EXPECT_EQ(write_in_other_process(u"buffer_size", u"dword", u"128"), 3);  // created, not initialised
  ASSERT_EQ(driver()->init(nullptr), ASIOTrue);
  EXPECT_EQ(write_in_other_process(u"buffer_size", u"dword", u"256"), 0);
  release();
  EXPECT_EQ(write_in_other_process(u"buffer_size", u"dword", u"512"), 3);
}

}  // namespace
