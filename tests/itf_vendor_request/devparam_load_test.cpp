// devparam.dll loaded by name and its exports bound by name, as the mixing
// engine binds them, on a machine without the package's devices: every export
// is there, answers "no device" and leaves the caller's bytes alone, and the
// settings key gets its defaults. Windows API only (it runs on Windows too).
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "tests/itf_vendor_request/devparam_lib.h"

namespace {

using namespace dpt;

class DevparamLoad : public ::testing::Test {
 protected:
  void SetUp() override { delete_key(); }
  void TearDown() override { lib.unload(); }
  Devparam lib;
};

TEST_F(DevparamLoad, WithoutADeviceEveryFunctionAnswersNoDevice) {
  ASSERT_TRUE(lib.load());
  Devparam::Reader readers[] = {lib.get_version,   lib.get_stereo_mono_12, lib.get_stereo_mono_34, lib.get_input[0],
                                lib.get_input[1],  lib.get_input[2],       lib.get_input[3],       lib.get_output_12,
                                lib.get_output_34, lib.get_ERP2,           lib.get_devname};
  for (size_t i = 0; i < std::size(readers); ++i) {
    SCOPED_TRACE(testing::Message() << "reader " << i);
    Buffer buf;
    EXPECT_EQ(readers[i](buf.b), 1);
    EXPECT_TRUE(buf.untouched());
  }
  Devparam::Writer writers[] = {lib.set_stereo_mono_12, lib.set_stereo_mono_34, lib.set_output_12,
                                lib.set_output_34,      lib.set_ERP2,           lib.set_input[0],
                                lib.set_input[1],       lib.set_input[2],       lib.set_input[3]};
  for (size_t i = 0; i < std::size(writers); ++i) EXPECT_EQ(writers[i](1), 1) << "writer " << i;

  Buffer buf;
  EXPECT_EQ(lib.get_num_of_device(buf.b), 0);
  EXPECT_EQ(buf.b[0], 0);
  EXPECT_EQ(buf.b[1], kUntouched);
  EXPECT_EQ(lib.get_num_of_device(nullptr), 0);
  EXPECT_EQ(lib.get_devname(nullptr), 0);
  uint32_t rate = 48000;
  EXPECT_EQ(lib.set_sample(&rate), 0);
  EXPECT_EQ(lib.set_sample(nullptr), 0);
  EXPECT_EQ(lib.get_sample(nullptr), 0);
  EXPECT_EQ(lib.self_test(nullptr), 88);
  EXPECT_EQ(read_text(WSTR("selected")), xqt::wstring());
  EXPECT_EQ(read_dword(WSTR("sampling_rate")), 44100u);  // nothing stored without a device
}

TEST_F(DevparamLoad, LoadingMakesTheSettingsKeyAndWorksAgainAfterAnUnload) {
  ASSERT_TRUE(lib.load());
  unsigned char n = kUntouched;
  EXPECT_EQ(lib.get_num_of_device(&n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(read_dword(WSTR("buffer_size")), 256u);
  // The lock event lives while the library is loaded, and only the library made it.
  HANDLE lock = OpenEventW(SYNCHRONIZE, FALSE, kLockEvent);
  ASSERT_TRUE(lock);
  EXPECT_EQ(WaitForSingleObject(lock, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(lock);
  lib.unload();
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, kLockEvent), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  delete_key();
  ASSERT_TRUE(lib.load());
  EXPECT_EQ(lib.get_num_of_device(&n), 0);
  EXPECT_EQ(read_dword(WSTR("buffer_size")), 256u);
}

}  // namespace
