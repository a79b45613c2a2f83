// The device parameter library beside a host that streams through the device
// ASIO driver, in one process as in the mixing engine: a rate set through
// EVR_set_sample reaches the host as one reset request, and the host's next
// driver object runs the device at the new rate.
#include <gtest/gtest.h>

#include "tests/itf_vendor_request/devparam_fixture.h"
#include "tests/system/asio_driver_fixture.h"

namespace {

using xqt::AsioDriverTest;
using xqt::AsioHost;

class DevparamWithDriver : public AsioDriverTest {
 protected:
  void TearDown() override {
    lib.unload();
    AsioDriverTest::TearDown();
  }
  double host_rate() {
    ASIOSampleRate rate = 0;
    return driver()->getSampleRate(&rate) == ASE_OK ? rate : -1;
  }
  dpt::Devparam lib;
};

TEST_F(DevparamWithDriver, ARateSetThroughTheLibraryResetsTheHostOnceAndTheNewDriverRunsAtIt) {
  instance = standin.plug("wren");
  ASSERT_FALSE(instance.empty());
  ASSERT_TRUE(lib.load());  // the engine loads the library before it hosts the driver
  ASSERT_EQ(driver()->init(nullptr), ASIOTrue) << xqt::error_text(driver());
  run_all(256);
  ASSERT_EQ(host_rate(), 44100.0);
  EXPECT_EQ(host.resetRequests.load(), 0);

  uint32_t rate = 48000;
  EXPECT_EQ(lib.set_sample(&rate), 0);
  EXPECT_EQ(dpt::read_dword(u"sampling_rate"), 48000u);
  ASSERT_TRUE(AsioHost::wait_for([&] { return host.resetRequests.load() >= 1; }));

  // The host answers the reset: it lets the driver go and initialises a new one.
  EXPECT_EQ(driver()->stop(), ASE_OK);
  EXPECT_EQ(driver()->disposeBuffers(), ASE_OK);
  release();
  EXPECT_EQ(host.resetRequests.load(), 1);
  ASSERT_EQ(driver()->init(nullptr), ASIOTrue) << xqt::error_text(driver());
  EXPECT_EQ(host_rate(), 48000.0);
  run_all(256);
  EXPECT_EQ(dpt::device_rate(standin), 48000u);
  EXPECT_EQ(lib.get_sample(nullptr), 48000);
  EXPECT_EQ(host.resetRequests.load(), 1);
  EXPECT_EQ(driver()->stop(), ASE_OK);
  EXPECT_EQ(driver()->disposeBuffers(), ASE_OK);
}

}  // namespace
