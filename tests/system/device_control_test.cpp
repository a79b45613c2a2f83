// Discovery and the control channel of the USB audio device, through SetupAPI,
// CreateFileW and DeviceIoControl against a running stand-in.
#include <cstring>

#include "tests/platform/device_fixture.h"
#include "tests/testlib/handles.h"
#include "tests/testlib/testlib.h"
#include "xq_build_ids.h"

namespace {

using xqt::Handle;

using xqt::DeviceTest;
using xqt::find_devices;
using xqt::ioctl;
using xqt::open_device;

constexpr DWORD kSetRate = 0x222004, kRateRange = 0x222008, kRateCaps = 0x22200C, kGetRate = 0x222010,
                kDsd = 0x222014, kName = 0x222018, kInfo = 0x22201C, kAcquire = 0x222040, kPrepare = 0x222044,
                kStart = 0x222048, kStop = 0x22204C, kReleaseStream = 0x222050, kRelease = 0x222054,
                kExtraLatency = 0x222058, kPing = 0x22205C, kStreamError = 0x222060, kBeginCapture = 0x222064,
                kGetSync = 0x222068, kSetSync = 0x22206C;

std::u16string w(const char* s) { return xqt::to_u16(s); }

// Replies arrive in byte arrays with no promise of alignment, so the word is copied out instead of
// read through a cast pointer. The bytes are taken in the machine's order: 80 BB 00 00 gives
// 0xBB80, which is 48000.
uint32_t u32(const BYTE* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// With nothing plugged, SetupAPI still returns a real set. The empty result shows up in the first
// enumeration call, which fails with ERROR_NO_MORE_ITEMS, so a caller has to tell that code from a
// true failure.
TEST_F(DeviceTest, NoDeviceGivesAnEmptyButValidSet) {
  HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA itf{};
  itf.cbSize = sizeof itf;
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, 0, &itf));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof dev;
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &dev));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  // The second destroy is deliberate: a set that has been released must be refused as an invalid
  // handle.
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(DeviceTest, PluggedDevicesAreListedWithTheirPropertiesAndLeaveThePresentListWhenUnplugged) {
  std::u16string lark = standin.plug("lark --id 3");
  std::u16string wren = standin.plug("wren --id 4");
  std::u16string lark_hw = w(XQ_LARK_HARDWARE_ID), wren_hw = w(XQ_WREN_HARDWARE_ID);
  // rfind with position 0 can match at the start alone, so a result of 0 means "begins with". The
  // instance id must be the hardware id, a backslash and then the device's own part.
  EXPECT_EQ(lark.rfind(lark_hw + u"\\", 0), 0u);
  EXPECT_EQ(wren.rfind(wren_hw + u"\\", 0), 0u);
  EXPECT_LT(lark.size(), 127u);

  auto found = find_devices();
  ASSERT_EQ(found.size(), 2u);
  for (auto& d : found) {
    EXPECT_LT(d.path.size(), 260u);
    EXPECT_NE(d.path.find(u"\\{3511542A-5565-41DA-B101-279CB14B90B1}"), std::u16string::npos);
    // The expected text is chosen by instance id, so the test does not depend on the order in
    // which find_devices returns the two models.
    EXPECT_EQ(d.description, d.instance_id == lark ? u"Sevrin XQ-Lark" : u"Sevrin XQ-Wren");
  }

  // Every USB device of every class: the presence test reads the hardware ids.
  HDEVINFO set = SetupDiGetClassDevsW(nullptr, u"USB", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_PROFILE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  int seen = 0;
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof dev;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &dev); ++i, ++seen) {
    DWORD type = 0, need = 0;
    // A null buffer of size 0 makes the call fail but store the required byte count in need. The
    // second call passes no size pointer, so need still holds that count when the whole
    // multi-string is cut out below.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_HARDWAREID, &type, nullptr, 0, &need));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    BYTE ids[512];
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_HARDWAREID, &type, ids, sizeof ids, nullptr));
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    auto* first = reinterpret_cast<const WCHAR*>(ids);
    // 21 characters cover the vendor and product part of a USB id, as in USB\VID_1234&PID_5678: 4
    // for "USB\", 8 for the vendor, 1 for "&" and 8 for the product. Anything after that is left
    // out of this comparison.
    std::u16string prefix(first, 21);
    EXPECT_TRUE(prefix == lark_hw.substr(0, 21) || prefix == wren_hw.substr(0, 21));
    // The multi-string holds the model's interface id too, and ends with two NULs.
    std::u16string all(reinterpret_cast<const WCHAR*>(ids), need / 2);
    // The NUL appended to each id makes the search match a complete entry of the list, not the
    // beginning of a longer one.
    EXPECT_TRUE(all.find(lark_hw + u'\0') != std::u16string::npos || all.find(wren_hw + u'\0') != std::u16string::npos);
    EXPECT_EQ(all.substr(all.size() - 2), std::u16string(2, u'\0'));
    WCHAR friendly[128];
    EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_FRIENDLYNAME, &type,
                                                  reinterpret_cast<BYTE*>(friendly), sizeof friendly, nullptr));
  }
  EXPECT_EQ(seen, 2);
  SetupDiDestroyDeviceInfoList(set);

  // Another enumerator lists neither.
  set = SetupDiGetClassDevsW(nullptr, u"PCI", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &dev));
  SetupDiDestroyDeviceInfoList(set);

  // A bare unplug takes out the wren here, the device plugged last, and the reply names it by its
  // instance id.
  EXPECT_EQ(standin.cmd("unplug"), "ok " + xqt::to_utf8(wren));
  found = find_devices();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].instance_id, lark);

  // The removed device stays in the tree as a device that is not present.
  auto count = [](DWORD flags) {
    // The enumerator is written in lower case here and in upper case above, so the match must
    // ignore case.
    HDEVINFO s = SetupDiGetClassDevsW(nullptr, u"usb", nullptr, flags);
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof d;
    // n is both the next index and the running count. With two devices, indexes 0 and 1 succeed,
    // index 2 fails and the result is 2.
    int n = 0;
    while (SetupDiEnumDeviceInfo(s, static_cast<DWORD>(n), &d)) ++n;
    SetupDiDestroyDeviceInfoList(s);
    return n;
  };
  // The two counts differ by the unplugged wren: DIGCF_PRESENT hides it, and without that flag it
  // is still enumerated.
  EXPECT_EQ(count(DIGCF_ALLCLASSES | DIGCF_PRESENT), 1);
  EXPECT_EQ(count(DIGCF_ALLCLASSES), 2);
  HDEVINFO all = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
  SP_DEVICE_INTERFACE_DATA itf{};
  itf.cbSize = sizeof itf;
  int active = 0, inactive = 0;
  // Without DIGCF_PRESENT the interface of a removed device is listed as well, with SPINT_ACTIVE
  // cleared. That flag is what separates the lark from the wren here.
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(all, nullptr, &KSCATEGORY_AUDIO, i, &itf); ++i)
    ++((itf.Flags & SPINT_ACTIVE) ? active : inactive);
  EXPECT_EQ(active, 1);
  EXPECT_EQ(inactive, 1);
  SetupDiDestroyDeviceInfoList(all);
  // Plugged again, it is present again under the same instance id.
  EXPECT_EQ(standin.plug("wren --id 4"), wren);
  EXPECT_EQ(count(DIGCF_ALLCLASSES | DIGCF_PRESENT), 2);
}

TEST_F(DeviceTest, DetailAndInstanceIdFollowTheSizeRules) {
  std::u16string id = standin.plug("wren");
  HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  SP_DEVICE_INTERFACE_DATA itf{};
  itf.cbSize = sizeof itf;
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, 0, &itf));
  EXPECT_EQ(itf.Flags & SPINT_ACTIVE, static_cast<DWORD>(SPINT_ACTIVE));
  DWORD need = 0;
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof dev;
  // This size query is expected to fail, yet it has two results that later steps rely on: need
  // sizes the buffer, and dev identifies the device for the instance id and service queries.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, &need, &dev));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  std::vector<BYTE> buffer(need);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) + 2;  // a wrong record size
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, need, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
  // cbSize holds the size of the fixed record, not of the allocated buffer. It is put right before
  // the next call so that the failure there can come from the two missing bytes alone.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, need - 2, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, need, nullptr, nullptr));
  // The size counts 4 bytes for cbSize and 2 for each path character and the terminator. A path of
  // 100 characters would need 4 + 2 * 101 = 206 bytes.
  EXPECT_EQ(need, 4 + 2 * (std::u16string(detail->DevicePath).size() + 1));

  WCHAR small[8];
  DWORD chars = 0;
  EXPECT_FALSE(SetupDiGetDeviceInstanceIdW(set, &dev, small, 8, &chars));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // This count is in characters and includes the terminator, unlike the detail and property calls,
  // which count bytes.
  EXPECT_EQ(chars, id.size() + 1);
  WCHAR full[260];
  ASSERT_TRUE(SetupDiGetDeviceInstanceIdW(set, &dev, full, 260, nullptr));
  EXPECT_EQ(std::u16string(full), id);

  WCHAR service[64];
  DWORD type = 0;
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_SERVICE, &type, reinterpret_cast<BYTE*>(service),
                                                sizeof service, &need));
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // sizeof of the literal is in bytes and includes the terminator: 19 characters and a NUL make
  // 40.
  EXPECT_EQ(need, sizeof(u"Sevrin_XQ_Lark_Wren"));
  SP_DEVINFO_DATA bad = dev;
  // The wrong size goes into a copy, so dev itself stays usable.
  bad.cbSize = 4;
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &bad, SPDRP_SERVICE, &type, reinterpret_cast<BYTE*>(service),
                                                 sizeof service, &need));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
  SetupDiDestroyDeviceInfoList(set);

  // The render category lists the same device; a category nobody registered lists nothing.
  set = SetupDiGetClassDevsW(&KSCATEGORY_RENDER, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  EXPECT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_RENDER, 0, &itf));
  // Index 1 must fail: the device appears once in this category, not once for each of its
  // interfaces.
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_RENDER, 1, &itf));
  SetupDiDestroyDeviceInfoList(set);
}

// Every control request of a freshly plugged device and its exact reply.
TEST_F(DeviceTest, EveryControlRequestAnswersWithItsExactLayout) {
  struct Case {
    const char* model;
    uint32_t channels;
    const char* name;
  } models[] = {{"lark", 2, "XQ-Lark"}, {"wren", 4, "XQ-Wren"}};
  for (auto& m : models) {
    SCOPED_TRACE(m.model);
    // Each pass plugs one model and unplugs it at the end, so the next model starts from a fresh
    // device with its default rate and settings.
    std::u16string control = plug_control(std::string(m.model) + " --fw 2.15");
    Handle h(open_device(control, false));
    ASSERT_NE(h.h, INVALID_HANDLE_VALUE) << GetLastError();
    BYTE out[64];
    auto r = ioctl(h, kRateRange, nullptr, 0, out, sizeof out);
    ASSERT_TRUE(r.ok);
    // The byte count reports what the device wrote, two 32-bit words, not the 64 bytes offered.
    EXPECT_EQ(r.bytes, 8u);
    EXPECT_EQ(u32(out), 44100u);
    EXPECT_EQ(u32(out + 4), 96000u);
    r = ioctl(h, kGetRate, nullptr, 0, out, 4);
    EXPECT_TRUE(r.ok && r.bytes == 4 && u32(out) == 44100u);
    r = ioctl(h, kDsd, nullptr, 0, out, 4);
    EXPECT_TRUE(r.ok && r.bytes == 4 && u32(out) == 0u);
    r = ioctl(h, kExtraLatency, nullptr, 0, out, 4);
    EXPECT_TRUE(r.ok && r.bytes == 4 && u32(out) == 0u);
    r = ioctl(h, kInfo, nullptr, 0, out, 4);
    EXPECT_TRUE(r.ok && r.bytes == 4);
    r = ioctl(h, kStreamError, nullptr, 0, out, 4);
    EXPECT_TRUE(r.ok && r.bytes == 4 && u32(out) == 0u);
    for (uint32_t rate : {32000u, 44100u, 48000u, 88200u, 96000u, 192000u}) {
      // The request is a 20-byte record in which the rate alone is filled in. The reply has the
      // same size: the rate, then the pair of channel count and 24, twice.
      BYTE caps[20] = {};
      std::memcpy(caps, &rate, 4);
      r = ioctl(h, kRateCaps, caps, 20, out, 20);
      // Both ends of the range count as usable, so 44100 and 96000 pass, while 32000 and 192000
      // must be refused. A refused rate has no reply to examine, hence the continue below.
      bool usable = rate >= 44100 && rate <= 96000 && rate != 32000;
      ASSERT_EQ(static_cast<bool>(r.ok), usable) << rate;
      if (!usable) continue;
      EXPECT_EQ(r.bytes, 20u);
      EXPECT_EQ(u32(out), rate);
      EXPECT_EQ(u32(out + 4), m.channels);
      EXPECT_EQ(u32(out + 8), 24u);
      EXPECT_EQ(u32(out + 12), m.channels);
      EXPECT_EQ(u32(out + 16), 24u);
    }
    // The rate read at the start was the default 44100. Setting 96000 and reading it back shows
    // that the request changes the device's state and is not just accepted.
    uint32_t rate = 96000;
    r = ioctl(h, kSetRate, &rate, 4, nullptr, 0);
    EXPECT_TRUE(r.ok && r.bytes == 0);
    r = ioctl(h, kGetRate, nullptr, 0, out, 4);
    EXPECT_EQ(u32(out), 96000u);
    uint32_t sync = 1234;
    EXPECT_TRUE(ioctl(h, kSetSync, &sync, 4, nullptr, 0).ok);
    r = ioctl(h, kGetSync, nullptr, 0, out, 4);
    EXPECT_TRUE(r.ok && r.bytes == 4 && u32(out) == 1234u);
    for (DWORD code : {kAcquire, kPing, kRelease}) {
      r = ioctl(h, code, nullptr, 0, nullptr, 0);
      EXPECT_TRUE(r.ok) << std::hex << code;
      EXPECT_EQ(r.bytes, 0u);
    }
    // The name in full: count, characters, terminator.
    r = ioctl(h, kName, nullptr, 0, out, sizeof out);
    std::u16string name = w(m.name);
    ASSERT_TRUE(r.ok);
    // Four bytes for the count, two for each character and two for the terminator: XQ-Lark has 7
    // characters and takes 20 bytes. The count itself leaves the terminator out.
    EXPECT_EQ(r.bytes, 2 * name.size() + 6);
    EXPECT_EQ(u32(out), name.size());
    EXPECT_EQ(std::u16string(reinterpret_cast<const WCHAR*>(out + 4)), name);
    standin.cmd("unplug");
  }
}

// A caller first asks with 6 bytes, enough for the count and one character, and then allocates 2 *
// n + 6 bytes for the full name. The --short-name-ok option changes the status of the first query,
// not its data, so a caller must cope with both success and ERROR_MORE_DATA.
TEST_F(DeviceTest, NameQueryInTwoSteps) {
  for (const char* option : {"", " --short-name-ok"}) {
    SCOPED_TRACE(option);
    std::u16string control = plug_control(std::string("lark") + option);
    Handle h(open_device(control, false));
    BYTE head[6] = {};
    auto r = ioctl(h, kName, nullptr, 0, head, 6);
    if (*option) {
      EXPECT_TRUE(r.ok);
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_MORE_DATA));
    }
    EXPECT_EQ(r.bytes, 6u);  // the partial output is copied
    uint32_t n = u32(head);
    ASSERT_EQ(n, 7u);
    // Bytes 4 and 5 of the short reply hold the first UTF-16 character, straight after the count.
    EXPECT_EQ(reinterpret_cast<const WCHAR*>(head + 4)[0], u'X');
    std::vector<BYTE> full(2 * n + 6);
    r = ioctl(h, kName, nullptr, 0, full.data(), static_cast<DWORD>(full.size()));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, full.size());
    EXPECT_EQ(std::u16string(reinterpret_cast<const WCHAR*>(full.data() + 4)), u"XQ-Lark");
    standin.cmd("unplug");
  }
}

TEST_F(DeviceTest, OverlappedRequestsCompleteThroughGetOverlappedResult) {
  std::u16string control = plug_control("wren");
  Handle h(open_device(control, true));
  ASSERT_NE(h.h, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  // The event is manual-reset, so the wait inside GetOverlappedResult does not consume the signal
  // and the zero-timeout wait further down still finds it set.
  ov.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  BYTE out[8];
  DWORD bytes = 0;
  // Immediate success and ERROR_IO_PENDING both mean the request was started. The byte count
  // pointer is null because the count is fetched from GetOverlappedResult afterwards.
  BOOL ok = DeviceIoControl(h, kRateRange, nullptr, 0, out, 8, nullptr, &ov);
  ASSERT_TRUE(ok || GetLastError() == ERROR_IO_PENDING);
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &bytes, TRUE));
  EXPECT_EQ(bytes, 8u);
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(u32(out + 4), 96000u);
  // A partial reply completes with ERROR_MORE_DATA and the bytes that fit.
  BYTE head[6];
  // The same OVERLAPPED serves again, which is allowed because the first request has already
  // completed. One structure cannot track two requests in flight.
  ok = DeviceIoControl(h, kName, nullptr, 0, head, 6, nullptr, &ov);
  ASSERT_TRUE(ok || GetLastError() == ERROR_IO_PENDING);
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(bytes, 6u);
  EXPECT_EQ(u32(head), 7u);
  // An overlapped handle needs an OVERLAPPED.
  EXPECT_FALSE(DeviceIoControl(h, kRateRange, nullptr, 0, out, 8, &bytes, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(ov.hEvent);
}

// The bad requests of the table go through handle a, and b then shows that the device still
// answers on another handle.
TEST_F(DeviceTest, BadRequestsFailAndTheDeviceKeepsServing) {
  std::u16string control = plug_control("lark");
  Handle a(open_device(control, false)), b(open_device(control, false));
  ASSERT_NE(a.h, INVALID_HANDLE_VALUE);
  ASSERT_NE(b.h, INVALID_HANDLE_VALUE);
  BYTE out[32] = {};
  uint32_t rate = 44100;
  BYTE caps[20] = {};
  std::memcpy(caps, &rate, 4);
  // in_size and out_size are what the request claims, not the real buffer sizes, so a row can cut
  // a good record short. caps carries the usable rate 44100, so its short rows fail because of
  // their size. Output goes to the 32-byte out, which limits out_size in new rows.
  struct Case {
    const char* what;
    DWORD code;
    const void* in;
    DWORD in_size;
    DWORD out_size;
    DWORD error;
  } cases[] = {
      {"unknown code", 0x222100, nullptr, 0, 4, ERROR_INVALID_FUNCTION},
      {"kernel-streaming request on the control file", 0x2F0003, caps, 20, 4, ERROR_INVALID_FUNCTION},
      {"rate range into 4 bytes", kRateRange, nullptr, 0, 4, ERROR_INSUFFICIENT_BUFFER},
      {"rate without its 4 bytes", kSetRate, &rate, 2, 0, ERROR_INVALID_PARAMETER},
      {"rate caps with a short record", kRateCaps, caps, 16, 20, ERROR_INVALID_PARAMETER},
      {"rate caps into a short buffer", kRateCaps, caps, 20, 16, ERROR_INSUFFICIENT_BUFFER},
      {"stream parameters of 16 bytes", kPrepare, caps, 16, 0, ERROR_INVALID_PARAMETER},
      {"sample rate into 2 bytes", kGetRate, nullptr, 0, 2, ERROR_INSUFFICIENT_BUFFER},
      {"start without a prepared stream", kStart, nullptr, 0, 0, ERROR_NOT_READY},
      {"capture without a stream", kBeginCapture, nullptr, 0, 0, ERROR_NOT_READY},
  };
  for (auto& c : cases) {
    auto r = ioctl(a, c.code, c.in, c.in_size, out, c.out_size);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
  }
  // The size is right here and the value is wrong, which gives ERROR_NOT_SUPPORTED. The same
  // request with 2 bytes failed above with ERROR_INVALID_PARAMETER.
  uint32_t odd = 22050;
  auto r = ioctl(a, kSetRate, &odd, 4, nullptr, 0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  // An injected failure hits one request only.
  EXPECT_EQ(standin.cmd("fault fail 0x22205C"), "ok");
  EXPECT_FALSE(ioctl(b, kPing, nullptr, 0, nullptr, 0).ok);
  EXPECT_TRUE(ioctl(b, kPing, nullptr, 0, nullptr, 0).ok);
  // Null buffers with sizes, closed handles and a stopped stream that was never made.
  EXPECT_FALSE(DeviceIoControl(a, kGetRate, nullptr, 0, nullptr, 4, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
  // Without a stream, a stop is an error but a release succeeds, so cleanup code may release a
  // stream that was not prepared.
  EXPECT_TRUE(ioctl(b, kStop, nullptr, 0, nullptr, 0).ok == FALSE);
  EXPECT_TRUE(ioctl(b, kReleaseStream, nullptr, 0, nullptr, 0).ok);
  HANDLE closed = open_device(control, false);
  CloseHandle(closed);
  r = ioctl(closed, kPing, nullptr, 0, nullptr, 0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // The other handle still works.
  r = ioctl(b, kGetRate, nullptr, 0, out, 4);
  EXPECT_TRUE(r.ok && r.bytes == 4);
  // Files the device does not have.
  HANDLE none = open_device(control.substr(0, control.size() - 4) + u"nothing", false);
  EXPECT_EQ(none, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Two kinds of loss are told apart. Power off gives ERROR_NOT_READY and the same handle works
// again after power on. An unplug gives ERROR_DEVICE_NOT_CONNECTED on the open handle, and a new
// open finds no file.
TEST_F(DeviceTest, RemovedDeviceFailsEveryRequestAtOnce) {
  std::u16string control = plug_control("wren");
  Handle h(open_device(control, false));
  ASSERT_NE(h.h, INVALID_HANDLE_VALUE);
  BOOL on = FALSE;
  ASSERT_TRUE(GetDevicePowerState(h, &on));
  EXPECT_TRUE(on);
  EXPECT_EQ(standin.cmd("power off"), "ok");
  // While the device is off the query itself succeeds and reports FALSE through on. After the
  // unplug further down, the query fails instead.
  ASSERT_TRUE(GetDevicePowerState(h, &on));
  EXPECT_FALSE(on);
  auto r = ioctl(h, kPing, nullptr, 0, nullptr, 0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_NOT_READY));
  EXPECT_EQ(standin.cmd("power on"), "ok");
  EXPECT_TRUE(ioctl(h, kPing, nullptr, 0, nullptr, 0).ok);

  // The unplug reply carries the instance id after "ok ", so just its beginning is compared,
  // unlike the bare "ok" of the power commands.
  ASSERT_EQ(standin.cmd("unplug").rfind("ok ", 0), 0u);
  r = ioctl(h, kPing, nullptr, 0, nullptr, 0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  EXPECT_FALSE(GetDevicePowerState(h, &on));
  HANDLE again = open_device(control, false);
  EXPECT_EQ(again, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(find_devices().empty());
}

TEST_F(DeviceTest, KilledStandInTakesItsDevicesAlong) {
  plug_control("lark");
  ASSERT_EQ(find_devices().size(), 1u);
  standin.kill_hard();
  EXPECT_TRUE(find_devices().empty());
}

TEST_F(DeviceTest, RequestLogRecordsWhatWasSent) {
  std::u16string control = plug_control("lark");
  Handle h(open_device(control, false));
  uint32_t rate = 48000;
  ASSERT_TRUE(ioctl(h, kSetRate, &rate, 4, nullptr, 0).ok);
  std::string log = standin.cmd("log");
  EXPECT_NE(log.find("open asio"), std::string::npos);
  // The log prints the input as raw bytes: 48000 is 0x0000BB80, stored low byte first as 80 BB 00
  // 00. Setting a rate returns no data, so both output sizes are 0.
  EXPECT_NE(log.find("ioctl 0x222004 in=80BB0000 out_size=0 -> error=0 bytes=0"), std::string::npos) << log;
}

}  // namespace

namespace {

// A window procedure takes no context argument, so the record is global. It needs no lock: the
// procedure runs on the thread that created the window, the same one that pumps in wait_changes.
std::vector<std::pair<UINT, WPARAM>> g_device_changes;

LRESULT CALLBACK record_changes(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DEVICECHANGE) g_device_changes.push_back({msg, wp});
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// Waits (pumping messages) until `count` device-node changes arrived.
bool wait_changes(size_t count) {
  // Each round waits up to 10 ms, so a quiet queue gives up after about 10 seconds. A message ends
  // the wait early, and PeekMessageW also delivers messages sent from other threads, as a
  // broadcast is.
  for (int i = 0; i < 1000 && g_device_changes.size() < count; ++i) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  }
  // The count is a lower bound, since one plug event may announce itself more than once.
  return g_device_changes.size() >= count;
}

TEST_F(DeviceTest, PlugAndUnplugReachTopLevelWindowsAsDeviceNodeChanges) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = record_changes;
  wc.hInstance = GetModuleHandleW(nullptr);
  std::u16string cls = xqt::unique_name("devchange");
  wc.lpszClassName = cls.c_str();
  ASSERT_NE(RegisterClassW(&wc), 0);
  // This has to be a real top-level window, because broadcasts do not reach message-only windows.
  // It has no WS_VISIBLE style, so it is not shown.
  HWND hwnd = CreateWindowExW(0, cls.c_str(), u"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, nullptr,
                              nullptr, wc.hInstance, nullptr);
  ASSERT_NE(hwnd, nullptr);
  // Changes recorded before the plug are dropped here. The count then runs on across both steps:
  // one after the plug, two after the unplug.
  g_device_changes.clear();
  standin.plug("lark");
  EXPECT_TRUE(wait_changes(1));
  standin.cmd("unplug");
  EXPECT_TRUE(wait_changes(2));
  for (auto& c : g_device_changes) EXPECT_EQ(c.second, static_cast<WPARAM>(DBT_DEVNODES_CHANGED));
  // The window goes first, because a class cannot be unregistered while one of its windows exists.
  DestroyWindow(hwnd);
  UnregisterClassW(cls.c_str(), wc.hInstance);
}

}  // namespace

namespace {

// Of three devices only the last is listed. A foreign service or another reference name excludes a
// device, while an unfamiliar instance id and display name do not, so the listing must not filter
// on those two.
TEST_F(DeviceTest, DevicesOfAnotherServiceOrWithoutTheMarkerAreNotListed) {
  standin.plug("lark --id 1 --service Other_Service");
  standin.plug("lark --id 2 --ref wave");
  std::u16string odd = standin.plug("wren --id 3 --instance USB\\VID_1234&PID_5678\\ABC --name \"Odd Device\"");
  EXPECT_EQ(odd, u"USB\\VID_1234&PID_5678\\ABC");
  auto found = find_devices();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].instance_id, odd);
  HANDLE h = open_device(found[0].control_path, false);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BYTE out[64];
  auto r = ioctl(h, kName, nullptr, 0, out, sizeof out);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(std::u16string(reinterpret_cast<const WCHAR*>(out + 4)), u"Odd Device");
  CloseHandle(h);
}

}  // namespace
