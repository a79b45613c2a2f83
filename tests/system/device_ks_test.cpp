// The device's audio filter: pins and data ranges through the helper classes,
// and the vendor property set (rate information and the vendor requests).
#include <cstring>

#include "platform/ks/ks_helpers.h"
#include "tests/platform/device_fixture.h"
#include "tests/testlib/testlib.h"
#include "xq_build_ids.h"

namespace {

using xqt::DeviceTest;
using xqt::find_devices;

const GUID kVendor = {0xDF63878C, 0xCBB4, 0x47E1, {0x94, 0xE6, 0x9B, 0xF5, 0x5F, 0x7B, 0xD0, 0xF7}};
// The two properties are addressed differently. kRateId passes no instance data and carries the
// rate in the data buffer, while kUsbId passes an 8-byte Packet as instance data.
constexpr ULONG kRateId = 5, kUsbId = 6;

// The fields follow the 8-byte setup packet of a USB control transfer and are passed as raw bytes,
// so their order and sizes must stay as they are.
struct Packet {
  BYTE type, request;
  WORD value, index, length;
};
static_assert(sizeof(Packet) == 8);

// Odd request numbers read and even ones write, which decides the type byte. The length is 2 for
// request 1, 1 for the other reads and 0 for writes. So packet(5, 0, 2) gives {0xC0, 5, 0, 2, 1}
// and packet(6, 1, 2) gives {0x40, 6, 1, 2, 0}.
Packet packet(BYTE request, WORD value = 0, WORD index = 0) {
  bool read = request % 2 == 1;
  return {static_cast<BYTE>(read ? 0xC0 : 0x40), request, value, index,
          static_cast<WORD>(request == 1 ? 2 : read ? 1 : 0)};
}

// The present filters of the package's models, as the parameter library lists them.
struct Filters : CKsEnumFilters {
  bool load() {
    const GUID categories[] = {KSCATEGORY_AUDIO};
    return SUCCEEDED(EnumFilters(categories, 1));
  }
  // Returns null for an empty list, so the tests assert load() before they use the pointer. The
  // static_cast is unchecked and relies on EnumFilters having created audio filters for this
  // category.
  CKsAudFilter* first() { return m_listFilters.empty() ? nullptr : static_cast<CKsAudFilter*>(m_listFilters[0]); }
};

TEST_F(DeviceTest, FilterPinsCarryTheModelsAudioRanges) {
  // The options change one aspect at a time: --bits 32 alters the sample width, and --no-inputs
  // removes the capture pin but leaves the 4 channels of the render pin.
  struct Case {
    const char* plug;
    size_t render, capture;
    ULONG channels, bits;
  } cases[] = {{"lark", 1, 1, 2, 24}, {"wren --bits 32", 1, 1, 4, 32}, {"wren --no-inputs", 1, 0, 4, 24}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.plug);
    standin.plug(c.plug);
    Filters filters;
    ASSERT_TRUE(filters.load());
    ASSERT_EQ(filters.m_listFilters.size(), 1u);
    CKsAudFilter* f = filters.first();
    EXPECT_EQ(f->m_renderPins.size(), c.render);
    EXPECT_EQ(f->m_capturePins.size(), c.capture);
    for (CKsPin* pin : f->m_pins) {
      ASSERT_EQ(pin->m_audioRanges.size(), 1u);
      const KSDATARANGE_AUDIO& r = pin->m_audioRanges[0];
      EXPECT_EQ(r.MaximumChannels, c.channels);
      EXPECT_EQ(r.MinimumBitsPerSample, c.bits);
      EXPECT_EQ(r.MaximumBitsPerSample, c.bits);
      EXPECT_EQ(r.MinimumSampleFrequency, 44100u);
      EXPECT_EQ(r.MaximumSampleFrequency, 96000u);
      EXPECT_EQ(pin->m_communication, KSPIN_COMMUNICATION_SINK);
    }
    standin.cmd("unplug");
  }
  Filters none;
  // With no device left, load() reports failure rather than success with an empty list.
  EXPECT_FALSE(none.load());
  EXPECT_TRUE(none.m_listFilters.empty());
}

TEST_F(DeviceTest, RatePropertyReportsAndSetsTheRate) {
  standin.plug("wren --dsd");
  Filters filters;
  ASSERT_TRUE(filters.load());
  CKsAudFilter* f = filters.first();
  BYTE info[16] = {};
  ULONG got = 0;
  ASSERT_EQ(f->GetPropertySimple(kVendor, kRateId, info, 16, nullptr, 0, &got), S_OK);
  EXPECT_EQ(got, 16u);
  // The reply is four 32-bit words: the current rate, the lowest, the highest, and one that is
  // non-zero for this device plugged with --dsd.
  uint32_t v[4];
  std::memcpy(v, info, 16);
  EXPECT_EQ(v[0], 44100u);
  EXPECT_EQ(v[1], 44100u);
  EXPECT_EQ(v[2], 96000u);
  EXPECT_NE(v[3], 0u);
  uint32_t rate = 88200;
  EXPECT_EQ(f->SetPropertySimple(kVendor, kRateId, nullptr, 0, &rate, 4), S_OK);
  ASSERT_EQ(f->GetPropertySimple(kVendor, kRateId, info, 16), S_OK);
  std::memcpy(v, info, 16);
  EXPECT_EQ(v[0], 88200u);
  // A refused rate and an unknown one fail; the rate stays.
  ASSERT_EQ(standin.cmd("fault refuse-rate 48000"), "ok");
  rate = 48000;
  EXPECT_TRUE(FAILED(f->SetPropertySimple(kVendor, kRateId, nullptr, 0, &rate, 4)));
  rate = 12345;
  EXPECT_TRUE(FAILED(f->SetPropertySimple(kVendor, kRateId, nullptr, 0, &rate, 4)));
  EXPECT_TRUE(FAILED(f->SetPropertySimple(kVendor, kRateId, nullptr, 0, &rate, 2)));
  ASSERT_EQ(f->GetPropertySimple(kVendor, kRateId, info, 16), S_OK);
  std::memcpy(v, info, 16);
  EXPECT_EQ(v[0], 88200u);
  // The control path sees the same rate.
  HANDLE h = xqt::open_device(find_devices()[0].control_path, false);
  BYTE out[4];
  auto r = xqt::ioctl(h, 0x222010, nullptr, 0, out, 4);
  EXPECT_TRUE(r.ok);
  // Three bytes are needed because the rate does not fit in 16 bits: 88200 is 0x015888, which
  // arrives as 88 58 01.
  EXPECT_EQ(out[0] | out[1] << 8 | out[2] << 16, 88200);
  CloseHandle(h);
}

TEST_F(DeviceTest, VendorRequestsReadAndWriteTheFirmwareState) {
  standin.plug("wren --fw 2.15");
  Filters filters;
  ASSERT_TRUE(filters.load());
  CKsAudFilter* f = filters.first();
  BYTE data[2] = {};
  Packet p = packet(1);
  ULONG got = 0;
  ASSERT_EQ(f->GetPropertySimple(kVendor, kUsbId, data, 2, &p, 8, &got), S_OK);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(data[0], 0x02);  // BCD major, then minor
  EXPECT_EQ(data[1], 0x15);

  // Each write is read back; the other settings keep their values.
  struct Case {
    BYTE set, get;
    WORD value, index;
  } cases[] = {{4, 3, 1, 0}, {6, 5, 1, 2}, {6, 5, 1, 3}, {8, 7, 1, 1}, {10, 9, 2, 0}, {10, 9, 1, 1}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.set);
    Packet w = packet(c.set, c.value, c.index);
    ASSERT_EQ(f->SetPropertySimple(kVendor, kUsbId, nullptr, 0, &w, 8), S_OK);
    Packet rd = packet(c.get, 0, c.index);
    // 0xEE is none of the values written, so a read that leaves the byte untouched is noticed.
    BYTE b = 0xEE;
    ASSERT_EQ(f->GetPropertySimple(kVendor, kUsbId, &b, 1, &rd, 8, &got), S_OK);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(b, c.value);
  }
  // This line is the sum of the writes above: request 4 set power_save, 6 set inputs 2 and 3, 8
  // set monitor 1, and 10 set the lineout pair to 2 and 1. Entries that were not written still
  // show 0.
  EXPECT_EQ(standin.cmd("firmware"), "fw=02.15 power_save=1 inputs=0,0,1,1 monitor=0,1 lineout=2,1");

  // The state lives with the device: a second filter object sees it.
  Filters again;
  ASSERT_TRUE(again.load());
  Packet rd = packet(9, 0, 0);
  BYTE b = 0;
  ASSERT_EQ(again.first()->GetPropertySimple(kVendor, kUsbId, &b, 1, &rd, 8), S_OK);
  EXPECT_EQ(b, 2);

  // Malformed packets fail.
  Packet wrong_dir = packet(3);
  wrong_dir.type = 0x40;
  Packet wrong_len = packet(5);
  wrong_len.length = 2;
  Packet bad_index = packet(7, 0, 2);
  Packet bad_code = {0xC0, 11, 0, 0, 1};
  for (Packet* q : {&wrong_dir, &wrong_len, &bad_index, &bad_code})
    EXPECT_TRUE(FAILED(f->GetPropertySimple(kVendor, kUsbId, &b, 1, q, 8)));
  EXPECT_TRUE(FAILED(f->GetPropertySimple(kVendor, kUsbId, &b, 1, &rd, 4)));  // a short packet
  EXPECT_TRUE(FAILED(f->GetPropertySimple(kVendor, 99, &b, 1)));
  // A property request that the device fails once.
  ASSERT_EQ(standin.cmd("fault fail 0x2F0003"), "ok");
  EXPECT_TRUE(FAILED(f->GetPropertySimple(kVendor, kUsbId, data, 2, &p, 8)));
  EXPECT_EQ(f->GetPropertySimple(kVendor, kUsbId, data, 2, &p, 8), S_OK);
}

TEST_F(DeviceTest, RateSetThroughThePropertyWhileStreamingTakesEffectAtOnce) {
  standin.plug("lark --signal counter");
  auto dev = find_devices();
  ASSERT_EQ(dev.size(), 1u);
  HANDLE h = xqt::open_device(dev[0].control_path, true);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The handle is opened for overlapped use, so even a plain request needs an OVERLAPPED. This one
  // lives on the lambda's stack, which is why the lambda waits for completion before it returns.
  auto sync = [&](DWORD code, const void* in, DWORD n) {
    OVERLAPPED ov{};
    DWORD bytes;
    BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), n, nullptr, 0, nullptr, &ov);
    return (ok || GetLastError() == ERROR_IO_PENDING) && GetOverlappedResult(h, &ov, &bytes, TRUE);
  };
  BYTE params[18] = {0};
  params[0] = 0;
  params[1] = 1;  // 256 frames
  params[4] = 1;
  params[8] = 1;
  ASSERT_TRUE(sync(0x222044, params, 18));
  ASSERT_TRUE(sync(0x222048, nullptr, 0));
  // 256 frames of 2 channels with 3 bytes per sample, 1536 bytes.
  const size_t block = 256 * 2 * 3;
  std::vector<BYTE> buf[2] = {std::vector<BYTE>(block), std::vector<BYTE>(block)};
  OVERLAPPED ov[2] = {};
  for (int i = 0; i < 2; ++i) {
    ov[i].hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Both reads are queued before capture begins, so they must stay pending; an immediate success
    // would mean data came too early.
    ASSERT_FALSE(ReadFile(h, buf[i].data(), block, nullptr, &ov[i]));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  ASSERT_TRUE(sync(0x222064, nullptr, 0));
  Filters filters;
  ASSERT_TRUE(filters.load());
  uint32_t prev = 0;
  // The two buffers take turns: one is checked and queued again while the other read is
  // outstanding. The rate changes at the fifth block, with the stream running.
  for (int n = 0; n < 12; ++n) {
    if (n == 4) {
      uint32_t rate = 96000;
      ASSERT_EQ(filters.first()->SetPropertySimple(kVendor, kRateId, nullptr, 0, &rate, 4), S_OK);
    }
    DWORD bytes = 0;
    ASSERT_TRUE(GetOverlappedResult(h, &ov[n % 2], &bytes, TRUE));
    ASSERT_EQ(bytes, block);
    // The first 24-bit sample, low byte first, gives the counter after dropping 4 bits. From block
    // to block it must move by a multiple of 256, for example from 256 to 512. The unsigned
    // subtraction keeps this true when the counter wraps.
    uint32_t first = (buf[n % 2][0] | buf[n % 2][1] << 8 | buf[n % 2][2] << 16) >> 4;
    if (n) {
      EXPECT_EQ((first - prev) % 256, 0u);  // whole blocks, still contiguous
    }
    prev = first;
    ASSERT_TRUE(ReadFile(h, buf[n % 2].data(), block, nullptr, &ov[n % 2]) || GetLastError() == ERROR_IO_PENDING);
  }
  EXPECT_NE(standin.cmd("stats").find("rate=96000"), std::string::npos);
  CloseHandle(h);
  for (auto& o : ov) CloseHandle(o.hEvent);
}

}  // namespace
