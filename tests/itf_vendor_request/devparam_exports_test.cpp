// devparam.dll loaded by name and its exports bound by name, as the mixing
// engine uses them, against the USB audio device stand-in: the exact vendor
// packets, the decoded replies, the firmware state they change, the rate and
// buffer settings, the selection, and the settings events of a running driver.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/ks/ks_helpers.h"
#include "tests/itf_vendor_request/devparam_fixture.h"

namespace {

using namespace dpt;

// Events of a running device ASIO driver's settings-watch thread, played by the test.
struct DriverEvents {
  HANDLE watch = nullptr, changed = nullptr;
  DriverEvents() {
    watch = CreateEventW(nullptr, TRUE, FALSE, kWatchEvent);
    changed = CreateEventW(nullptr, FALSE, FALSE, kChangedEvent);
  }
  ~DriverEvents() {
    end_watch();
    if (changed) CloseHandle(changed);
  }
  void end_watch() {
    if (watch) CloseHandle(watch);
    watch = nullptr;
  }
  // Whether the changed event was set since the last look (it is auto reset).
  bool set() { return WaitForSingleObject(changed, 0) == WAIT_OBJECT_0; }
};

TEST_F(DevparamTest, EverySetterSendsItsPacketAndTheFirmwareKeepsTheValue) {
  standin.plug("wren");
  ASSERT_TRUE(lib.load());
  take_log();
  struct Case {
    const char* name;
    Devparam::Writer Devparam::*fn;
    int input;  // for the input switches, else -1
    uint32_t value;
    const char* packet;
    const char* firmware;
  } cases[] = {
      {"set_ERP2(5)", &Devparam::set_ERP2, -1, 5, "4004010000000000", "power_save=1 "},
      {"set_ERP2(0)", &Devparam::set_ERP2, -1, 0, "4004000000000000", "power_save=0 "},
      {"set_output_12(2)", &Devparam::set_output_12, -1, 2, "400A020000000000", "lineout=2,0"},
      {"set_output_34(0x10001)", &Devparam::set_output_34, -1, 0x10001, "400A010001000000", "lineout=2,1"},
      {"set_stereo_mono_12(7)", &Devparam::set_stereo_mono_12, -1, 7, "4008010000000000", "monitor=1,0 "},
      {"set_stereo_mono_34(1)", &Devparam::set_stereo_mono_34, -1, 1, "4008010001000000", "monitor=1,1 "},
      {"set_stereo_mono_12(0)", &Devparam::set_stereo_mono_12, -1, 0, "4008000000000000", "monitor=0,1 "},
      {"set_input_1(1)", nullptr, 0, 1, "4006010000000000", "inputs=1,0,0,0 "},
      {"set_input_2(0x100)", nullptr, 1, 0x100, "4006010001000000", "inputs=1,1,0,0 "},
      {"set_input_3(0)", nullptr, 2, 0, "4006000002000000", "inputs=1,1,0,0 "},
      {"set_input_4(9)", nullptr, 3, 9, "4006010003000000", "inputs=1,1,0,1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Devparam::Writer w = c.fn ? lib.*(c.fn) : lib.set_input[c.input];
    EXPECT_EQ(w(c.value), 0);
    EXPECT_EQ(usb_packets(take_log()), std::vector<std::string>{c.packet});
    EXPECT_NE(standin.cmd("firmware").find(c.firmware), std::string::npos) << standin.cmd("firmware");
  }
}

TEST_F(DevparamTest, EveryGetterSendsItsPacketAndDecodesTheReply) {
  standin.plug("wren --fw 1.23");
  ASSERT_TRUE(lib.load());
  // A firmware state with a different value everywhere it can differ.
  ASSERT_EQ(lib.set_ERP2(1), 0);
  ASSERT_EQ(lib.set_output_12(2), 0);
  ASSERT_EQ(lib.set_output_34(1), 0);
  ASSERT_EQ(lib.set_stereo_mono_34(1), 0);
  ASSERT_EQ(lib.set_input[1](1), 0);
  ASSERT_EQ(lib.set_input[2](1), 0);
  take_log();
  struct Case {
    const char* name;
    Devparam::Reader Devparam::*fn;
    int input;
    const char* packet;
    unsigned char want;
  } cases[] = {
      {"get_ERP2", &Devparam::get_ERP2, -1, "C003000000000100", 1},
      {"get_output_12", &Devparam::get_output_12, -1, "C009000000000100", 2},
      {"get_output_34", &Devparam::get_output_34, -1, "C009000001000100", 1},
      {"get_stereo_mono_12", &Devparam::get_stereo_mono_12, -1, "C007000000000100", 0},
      {"get_stereo_mono_34", &Devparam::get_stereo_mono_34, -1, "C007000001000100", 1},
      {"get_input_1", nullptr, 0, "C005000000000100", 0},
      {"get_input_2", nullptr, 1, "C005000001000100", 1},
      {"get_input_3", nullptr, 2, "C005000002000100", 1},
      {"get_input_4", nullptr, 3, "C005000003000100", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Devparam::Reader r = c.fn ? lib.*(c.fn) : lib.get_input[c.input];
    Buffer buf;
    EXPECT_EQ(r(buf.b), 0);
    EXPECT_EQ(buf.b[0], c.want);
    EXPECT_EQ(buf.b[1], kUntouched);  // one reply byte, one output byte
    EXPECT_EQ(usb_packets(take_log()), std::vector<std::string>{c.packet});
  }
  Buffer version;
  EXPECT_EQ(lib.get_version(version.b), 0);
  EXPECT_EQ(version.b[0], 1);
  EXPECT_EQ(version.b[1], 23);
  EXPECT_EQ(version.b[2], kUntouched);
  auto requests = vendor_requests(take_log());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].instance, "C001000000000200");
  EXPECT_EQ(requests[0].out, "0123");
}

TEST_F(DevparamTest, FirmwareVersionBytesReadAsDecimalDigits) {
  struct Case {
    const char* fw;
    unsigned char major, minor;
  } cases[] = {{"1.23", 1, 23}, {"2.15", 2, 15}, {"0.09", 0, 9}, {"10.0", 10, 0}, {"99.99", 99, 99}};
  ASSERT_TRUE(lib.load());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fw);
    standin.plug(std::string("lark --fw ") + c.fw);
    Buffer n, v;
    ASSERT_EQ(lib.get_num_of_device(n.b), 0);  // takes the newly plugged device
    ASSERT_EQ(n.b[0], 1);
    EXPECT_EQ(lib.get_version(v.b), 0);
    EXPECT_EQ(v.b[0], c.major);
    EXPECT_EQ(v.b[1], c.minor);
    standin.cmd("unplug");
  }
}

TEST_F(DevparamTest, AFailedRequestAnswersOneAndLeavesTheOutputUntouched) {
  standin.plug("lark");
  ASSERT_TRUE(lib.load());
  ASSERT_EQ(lib.set_ERP2(1), 0);

  // The kernel driver fails the next property request.
  ASSERT_EQ(standin.cmd("fault fail 0x2F0003 1"), "ok");
  Buffer buf;
  EXPECT_EQ(lib.get_ERP2(buf.b), 1);
  EXPECT_TRUE(buf.untouched());
  EXPECT_EQ(lib.get_ERP2(buf.b), 0);
  EXPECT_EQ(buf.b[0], 1);

  ASSERT_EQ(standin.cmd("fault fail 0x2F0003 1"), "ok");
  EXPECT_EQ(lib.set_ERP2(0), 1);
  EXPECT_NE(standin.cmd("firmware").find("power_save=1"), std::string::npos);
  Buffer version;
  ASSERT_EQ(standin.cmd("fault fail 0x2F0003 1"), "ok");
  EXPECT_EQ(lib.get_version(version.b), 1);
  EXPECT_TRUE(version.untouched());

  // A device that is gone fails every request until the list is made again.
  standin.cmd("unplug");
  Buffer after;
  EXPECT_EQ(lib.get_ERP2(after.b), 1);
  EXPECT_EQ(lib.get_version(after.b), 1);
  EXPECT_EQ(lib.set_output_12(1), 1);
  EXPECT_TRUE(after.untouched());
  EXPECT_EQ(lib.get_num_of_device(after.b), 0);
  EXPECT_EQ(after.b[0], 0);
  Buffer name;
  EXPECT_EQ(lib.get_devname(name.b), 1);  // no stale name
  EXPECT_TRUE(name.untouched());
  EXPECT_EQ(read_text(u"selected"), u"");
}

TEST_F(DevparamTest, TheStoredRateIsAppliedAtLoadWhenTheDeviceListsIt) {
  struct Case {
    const char* plug;
    DWORD stored;
    DWORD applied;
  } cases[] = {
      {"lark", 48000, 48000},
      {"lark", 96000, 96000},
      {"wren", 88200, 88200},
      {"lark", 44100, 44100},
      // Not listed: the first listed rate is applied and stored instead.
      {"lark", 32000, 44100},
      {"lark", 192000, 44100},
      {"lark", 12345, 44100},
      // A device that reports its current rate offers no DSD rate.
      {"lark --dsd", 2822400, 44100},
      {"lark", 2822400, 44100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.plug << " stored " << c.stored);
    delete_key();
    ASSERT_EQ(write_dword(u"sampling_rate", c.stored), ERROR_SUCCESS);
    ASSERT_EQ(write_dword(u"buffer_size", 256), ERROR_SUCCESS);
    standin.plug(std::string(c.plug) + " --id 5");
    ASSERT_TRUE(lib.load());
    EXPECT_EQ(device_rate(), c.applied);
    EXPECT_EQ(read_dword(u"sampling_rate"), c.applied);
    EXPECT_EQ(rate_sets(take_log()), std::vector<uint32_t>{c.applied});  // nothing unlisted is sent
    EXPECT_EQ(lib.get_sample(nullptr), static_cast<int>(c.applied));
    lib.unload();
    standin.cmd("unplug");
  }
}

TEST_F(DevparamTest, SetSampleChangesDeviceAndStoreAndAlwaysAnswersZero) {
  standin.plug("lark");
  ASSERT_TRUE(lib.load());
  take_log();
  uint32_t rate = 48000;
  EXPECT_EQ(lib.set_sample(&rate), 0);
  EXPECT_EQ(device_rate(), 48000u);
  EXPECT_EQ(read_dword(u"sampling_rate"), 48000u);
  EXPECT_EQ(rate_sets(take_log()), std::vector<uint32_t>{48000});
  EXPECT_EQ(lib.get_sample(nullptr), 48000);

  // A rate the device does not list changes nothing.
  rate = 192000;
  EXPECT_EQ(lib.set_sample(&rate), 0);
  EXPECT_EQ(lib.get_sample(nullptr), 48000);
  EXPECT_EQ(device_rate(), 48000u);
  EXPECT_EQ(read_dword(u"sampling_rate"), 48000u);
  for (uint32_t r : rate_sets(take_log())) EXPECT_NE(r, 192000u);

  // A listed rate the device refuses: the current rate stays the previous one.
  ASSERT_EQ(standin.cmd("fault refuse-rate 88200"), "ok");
  rate = 88200;
  EXPECT_EQ(lib.set_sample(&rate), 0);
  EXPECT_EQ(lib.get_sample(nullptr), 48000);
  EXPECT_EQ(device_rate(), 48000u);
  ASSERT_EQ(standin.cmd("fault clear"), "ok");

  // While the device is ready the stored rate wins over one set behind the library's back.
  rate = 96000;
  EXPECT_EQ(lib.set_sample(&rate), 0);
  CKsEnumFilters filters;
  const GUID categories[] = {KSCATEGORY_AUDIO};
  ASSERT_TRUE(SUCCEEDED(filters.EnumFilters(categories, 1)));
  DWORD other = 44100;
  ASSERT_EQ(
      filters.m_listFilters[0]->SetPropertySimple(
          {0xDF63878C, 0xCBB4, 0x47E1, {0x94, 0xE6, 0x9B, 0xF5, 0x5F, 0x7B, 0xD0, 0xF7}}, 5, nullptr, 0, &other, 4),
      S_OK);
  EXPECT_EQ(device_rate(), 44100u);
  EXPECT_EQ(lib.get_sample(nullptr), 96000);
  EXPECT_EQ(device_rate(), 96000u);
}

TEST_F(DevparamTest, BufferSizeOfTheStoreIsClampedAtLoad) {
  struct Case {
    DWORD stored, kept;
  } cases[] = {{4096, 2048}, {100, 100}, {32, 64}, {2048, 2048}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    delete_key();
    ASSERT_EQ(write_dword(u"buffer_size", c.stored), ERROR_SUCCESS);
    standin.plug("lark");
    ASSERT_TRUE(lib.load());
    EXPECT_EQ(read_dword(u"buffer_size"), c.kept);
    lib.unload();
    standin.cmd("unplug");
  }
}

TEST_F(DevparamTest, SelfTestLeavesTheStoreAt44100And256) {
  standin.plug("wren");
  write_dword(u"buffer_size", 1024);
  ASSERT_TRUE(lib.load());
  take_log();
  testing::internal::CaptureStdout();
  int r = lib.self_test(nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r, 88);
  EXPECT_EQ(out, "sample:48000\nsample:44100\nbuffer:2048\nbuffer:256\n");
  EXPECT_EQ(read_dword(u"sampling_rate"), 44100u);
  EXPECT_EQ(read_dword(u"buffer_size"), 256u);
  EXPECT_EQ(device_rate(), 44100u);
  std::vector<uint32_t> sets = rate_sets(take_log());
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(sets.front(), 48000u);
  EXPECT_EQ(sets.back(), 44100u);
}

TEST_F(DevparamTest, ChangesReachTheDriverOnlyWhileItsWatchEventExists) {
  standin.plug("lark");
  DriverEvents driver;
  ASSERT_TRUE(driver.watch && driver.changed);
  ASSERT_TRUE(lib.load());
  EXPECT_TRUE(driver.set());  // the first selection writes `selected`
  EXPECT_FALSE(driver.set());

  uint32_t rate = 48000;
  lib.set_sample(&rate);
  EXPECT_EQ(read_dword(u"sampling_rate"), 48000u);
  EXPECT_TRUE(driver.set());
  EXPECT_FALSE(driver.set());
  lib.set_sample(&rate);  // nothing stored changes: nothing signalled
  EXPECT_FALSE(driver.set());
  Buffer buf;
  lib.get_ERP2(buf.b);
  lib.set_ERP2(1);
  EXPECT_EQ(lib.get_sample(nullptr), 48000);
  EXPECT_FALSE(driver.set());
  // A refresh that finds the same device selected writes nothing.
  lib.get_num_of_device(buf.b);
  EXPECT_FALSE(driver.set());

  driver.end_watch();
  rate = 96000;
  lib.set_sample(&rate);
  EXPECT_EQ(read_dword(u"sampling_rate"), 96000u);
  EXPECT_EQ(device_rate(), 96000u);
  EXPECT_FALSE(driver.set());
}

TEST_F(DevparamTest, WhileLockedNeitherTheRateNorTheSelectionChanges) {
  std::u16string lark = standin.plug("lark --id 1");
  ASSERT_TRUE(lib.load());
  DriverEvents driver;
  HANDLE lock = OpenEventW(EVENT_MODIFY_STATE, FALSE, kLockEvent);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(SetEvent(lock));
  take_log();

  // The rate is stored and signalled, but not sent.
  uint32_t rate = 48000;
  EXPECT_EQ(lib.set_sample(&rate), 0);
  EXPECT_EQ(read_dword(u"sampling_rate"), 48000u);
  EXPECT_TRUE(driver.set());
  EXPECT_EQ(lib.get_sample(nullptr), 44100);  // the device's own rate
  EXPECT_EQ(device_rate(), 44100u);
  EXPECT_TRUE(rate_sets(take_log()).empty());

  // Another device, and another stored id: the selection stays.
  std::u16string wren = standin.plug("wren --id 2");
  ASSERT_EQ(write_text(u"selected", wren, false), ERROR_SUCCESS);
  Buffer n, name;
  EXPECT_EQ(lib.get_num_of_device(n.b), 0);
  EXPECT_EQ(n.b[0], 2);
  EXPECT_EQ(lib.get_devname(name.b), 0);
  EXPECT_EQ(name.b[0], 1);
  EXPECT_EQ(read_text(u"selected"), wren);  // not rewritten
  EXPECT_EQ(lib.set_ERP2(1), 0);
  EXPECT_NE(standin.cmd("firmware --id 1").find("power_save=1"), std::string::npos);
  EXPECT_NE(standin.cmd("firmware --id 2").find("power_save=0"), std::string::npos);
  EXPECT_TRUE(rate_sets(take_log(" --id 1")).empty());
  EXPECT_TRUE(rate_sets(take_log(" --id 2")).empty());

  // Unlocked: the stored rate and the stored device take effect.
  ASSERT_TRUE(ResetEvent(lock));
  EXPECT_EQ(lib.get_sample(nullptr), 48000);
  EXPECT_EQ(device_rate("1"), 48000u);
  EXPECT_EQ(lib.get_devname(name.b), 0);
  EXPECT_EQ(name.b[0], 2);
  EXPECT_EQ(device_rate("2"), 48000u);
  EXPECT_EQ(lib.set_ERP2(1), 0);
  EXPECT_NE(standin.cmd("firmware --id 2").find("power_save=1"), std::string::npos);
  CloseHandle(lock);
}

TEST_F(DevparamTest, WithTwoDevicesTheSelectedOneIsNamedAndAddressed) {
  std::u16string lark = standin.plug("lark --id 1");
  std::u16string wren = standin.plug("wren --id 2");
  ASSERT_TRUE(lib.load());
  Buffer n;
  ASSERT_EQ(lib.get_num_of_device(n.b), 0);
  ASSERT_EQ(n.b[0], 2);
  std::u16string first = read_text(u"selected");
  ASSERT_TRUE(first == lark || first == wren);
  std::u16string second = first == lark ? wren : lark;
  auto model = [](const std::u16string& id) { return id.find(u"PID_0101") != std::u16string::npos ? 1 : 2; };
  auto tag = [&](const std::u16string& id) { return std::string(id == lark ? " --id 1" : " --id 2"); };

  Buffer name;
  EXPECT_EQ(lib.get_devname(name.b), 0);
  EXPECT_EQ(name.b[0], model(first));

  // The stored id selects the other device, whose firmware then gets the requests.
  ASSERT_EQ(write_text(u"selected", second, false), ERROR_SUCCESS);
  EXPECT_EQ(lib.get_devname(name.b), 0);
  EXPECT_EQ(name.b[0], model(second));
  EXPECT_EQ(read_text(u"selected"), second);
  EXPECT_EQ(lib.set_output_12(2), 0);
  EXPECT_NE(standin.cmd("firmware" + tag(second)).find("lineout=2,0"), std::string::npos);
  EXPECT_NE(standin.cmd("firmware" + tag(first)).find("lineout=0,0"), std::string::npos);

  // An id that differs only in letter case, or that is too long to be read,
  // selects the first device, and the id is written again as the device spells it.
  std::u16string lower = second;
  for (auto& c : lower)
    if (c >= u'A' && c <= u'Z') c = static_cast<WCHAR>(c - u'A' + u'a');
  std::u16string too_long = second + std::u16string(128, u'X');
  for (const std::u16string& stored : {lower, too_long}) {
    ASSERT_EQ(write_text(u"selected", stored, false), ERROR_SUCCESS);
    EXPECT_EQ(lib.get_devname(name.b), 0);
    EXPECT_EQ(name.b[0], model(first));
    EXPECT_EQ(read_text(u"selected"), first);
  }

  // The selected device unplugged: the other one is taken.
  standin.cmd("unplug" + tag(first));
  EXPECT_EQ(lib.get_num_of_device(n.b), 0);
  EXPECT_EQ(n.b[0], 1);
  EXPECT_EQ(lib.get_devname(name.b), 0);
  EXPECT_EQ(name.b[0], model(second));
  EXPECT_EQ(read_text(u"selected"), second);
}

TEST_F(DevparamTest, DevicesTheLibraryDoesNotServeAreLeftOut) {
  // A foreign hardware id is not listed; an instance id that begins with no model's id is listed without a model.
  standin.plug("lark --id 1 --hwid USB\\VID_1234&PID_0001&MI_00");
  Buffer n, name;
  ASSERT_TRUE(lib.load());
  EXPECT_EQ(lib.get_num_of_device(n.b), 0);
  EXPECT_EQ(n.b[0], 0);
  standin.cmd("unplug");  // ("--all" would end the stand-in)

  standin.plug("wren --id 2 --instance USB\\VID_F5E7&PID_0999&MI_00\\1&2&3");
  EXPECT_EQ(lib.get_num_of_device(n.b), 0);
  EXPECT_EQ(n.b[0], 1);  // listed, but of no model
  EXPECT_EQ(lib.get_devname(name.b), 1);
  EXPECT_TRUE(name.untouched());
  EXPECT_EQ(lib.set_ERP2(1), 0);  // still the selected device
}

TEST_F(DevparamTest, LongInstanceIdsAreServedWithinTheirFields) {
  // The interface path (the id, its class and reference: 82 characters more)
  // must fit the 260 characters of the detail buffer, so 178 is the longest
  // id listed. It is longer than the 127 characters `selected` can be read
  // back with, so each refresh selects the device again as the first one.
  std::string head = "USB\\VID_F5E7&PID_0102&MI_00\\";
  std::string longest = head + std::string(178 - head.size(), 'A');
  ASSERT_EQ(standin.cmd("plug wren --id 1 --instance " + longest).rfind("ok ", 0), 0u);
  ASSERT_TRUE(lib.load());
  Buffer n, name;
  EXPECT_EQ(lib.get_num_of_device(n.b), 0);
  EXPECT_EQ(n.b[0], 1);
  EXPECT_EQ(read_text(u"selected"), xqt::to_u16(longest));
  EXPECT_EQ(lib.get_devname(name.b), 0);
  EXPECT_EQ(name.b[0], 2);
  EXPECT_EQ(lib.set_ERP2(1), 0);
  standin.cmd("unplug");

  // One more: its path does not fit, and it is not listed.
  std::string too_long = head + std::string(179 - head.size(), 'B');
  ASSERT_EQ(standin.cmd("plug wren --id 2 --instance " + too_long).rfind("ok ", 0), 0u);
  EXPECT_EQ(lib.get_num_of_device(n.b), 0);
  EXPECT_EQ(n.b[0], 0);
  EXPECT_EQ(lib.set_ERP2(1), 1);
}

TEST_F(DevparamTest, FailuresAreTracedAtErrorLevel) {
  const GUID provider = {0x62AF8822, 0xC52E, 0x40D6, {0xA7, 0xCF, 0xAA, 0x82, 0x9E, 0x5D, 0xEF, 0x56}};
  ASSERT_TRUE(xq::trace::enable(provider, TRACE_LEVEL_ERROR, 1));
  standin.plug("lark");
  ASSERT_TRUE(lib.load());
  // The enable reaches the library's callback on the system's thread: retry until it did.
  std::string records;
  for (int i = 0; i < 200 && records.find("message") == std::string::npos; ++i) {
    standin.cmd("fault fail 0x2F0003 1");
    Buffer buf;
    EXPECT_EQ(lib.get_ERP2(buf.b), 1);
    std::ifstream f(xq::trace::records_path(provider));
    std::stringstream s;
    s << f.rdbuf();
    records = s.str();
    if (records.find("message") == std::string::npos) Sleep(10);
  }
  // The message GUID names the transport's source file.
  EXPECT_NE(records.find("guid={62AF8822-C52E-40D6-A7CF-AA829E5DEF01}"), std::string::npos) << records;
  xq::trace::disable(provider);
}

}  // namespace
