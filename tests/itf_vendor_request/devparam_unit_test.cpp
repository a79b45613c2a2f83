// The library's own logic without a device: the rate list, the settings key
// and its defaults, the buffer-size clamp, the change notification and the
// transport's argument checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "itf_vendor_request/devparam_app.h"
#include "tests/itf_vendor_request/devparam_lib.h"

namespace {

using namespace dpt;

// The PCM part of the list starts at the entry equal to the minimum and runs up to the maximum, so
// a minimum above the maximum, or a minimum of 0, gives nothing. The two DSD rates are not held to
// the maximum: with 96000 as the limit, 2822400 and 5644800 are still listed. The row with 7 shows
// that a DSD flag other than 1 counts as well.
TEST(DevparamRates, ListFollowsTheRateInformation) {
  struct Case {
    DeviceRateInfo info;
    bool reported;
    std::vector<DWORD> want;
  } cases[] = {
      {{44100, 44100, 96000, 0}, true, {44100, 48000, 88200, 96000}},
      {{0, 44100, 96000, 0}, false, {44100, 48000, 88200, 96000}},
      // DSD rates only for a device that offers them and reported no current rate.
      {{44100, 44100, 96000, 1}, true, {44100, 48000, 88200, 96000}},
      {{0, 44100, 96000, 1}, false, {44100, 48000, 88200, 96000, 2822400, 5644800}},
      {{0, 32000, 384000, 7},
       false,
       {32000, 44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 2822400, 5644800}},
      {{48000, 48000, 48000, 0}, true, {48000}},
      // A maximum between two rates ends the list below it.
      {{48000, 44100, 100000, 0}, true, {44100, 48000, 88200, 96000}},
      // A minimum that is no PCM rate lists no PCM rate.
      {{44100, 44000, 96000, 0}, true, {}},
      {{0, 44000, 96000, 1}, false, {2822400, 5644800}},
      {{44100, 96000, 44100, 0}, true, {}},
      {{0, 0, 0, 0}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.info.minRate << ".." << c.info.maxRate << " dsd " << c.info.dsdFlag
                                    << " reported " << c.reported);
    DWORD rates[kMaxSupportedRates];
    // The array is filled with a value that is no rate, so the zeros checked after the first n
    // entries must have been written by BuildSupportedRates.
    std::fill(std::begin(rates), std::end(rates), 0xFFFFFFFFu);
    int n = BuildSupportedRates(c.info, c.reported, rates);
    EXPECT_EQ(std::vector<DWORD>(rates, rates + n), c.want);
    for (int i = n; i < kMaxSupportedRates; ++i) EXPECT_EQ(rates[i], 0u);
  }
}

// Each nibble is one decimal digit: 0x23 gives 2 * 10 + 3 = 23, where the plain byte value would
// be 35. The two readings part from 0x10 on, so 0x00 to 0x09 alone would not tell them apart.
TEST(DevparamRates, FirmwareBytesAreBcd) {
  struct {
    BYTE in, out;
  } cases[] = {{0x00, 0}, {0x01, 1}, {0x09, 9}, {0x10, 10}, {0x12, 12}, {0x23, 23}, {0x99, 99}};
  for (auto& c : cases) EXPECT_EQ(DecodeBcd(c.in), c.out) << int(c.in);
}

// The application object as the library builds it at load, with no device present.
class SettingsStore : public ::testing::Test {
 protected:
  // The key goes before the object is built, so no setting left by an earlier test can reach it.
  // Tests that need the key missing delete it again, whatever construction did with it.
  void SetUp() override {
    delete_key();
    app = std::make_unique<CdevparamApp>();
  }
  void TearDown() override {
    // The object goes first, while the events a test opened still exist. Both handles stay null in
    // tests that never opened them.
    app.reset();
    for (HANDLE h : {watch, changed})
      if (h) CloseHandle(h);
  }
  // Plays the device ASIO driver's settings-watch thread being alive.
  void be_the_driver() {
    // The library looks only for the existence of the watch event, so it is never set here. The
    // changed event is auto reset: one wait that succeeds also clears it.
    watch = CreateEventW(nullptr, TRUE, FALSE, kWatchEvent);
    changed = CreateEventW(nullptr, FALSE, FALSE, kChangedEvent);
    ASSERT_TRUE(watch && changed);
  }
  // Polls without waiting, and takes the signal when there is one. Tests therefore also call it as
  // a bare statement, to drop a signal left over from their preparation.
  bool signalled() { return WaitForSingleObject(changed, 0) == WAIT_OBJECT_0; }

  std::unique_ptr<CdevparamApp> app;
  HANDLE watch = nullptr, changed = nullptr;
};

TEST_F(SettingsStore, FirstReadInAFreshProfileWritesTheSevenDefaults) {
  delete_key();
  DWORD rate = 0;
  ASSERT_EQ(app->ReadSetting(&rate, SETTING_SAMPLING_RATE, 4), 0);
  EXPECT_EQ(rate, 44100u);

  struct Want {
    DWORD type;
    std::vector<BYTE> data;
  };
  // The bytes are as stored, low byte first: 00 01 is 256 and 44 AC is 0xAC44 = 44100. The empty
  // selection is written at its full field size, 128 WCHARs or 256 bytes, not as a lone
  // terminator.
  std::map<xqt::wstring, Want> want = {
      {WSTR("selected"), {REG_SZ, std::vector<BYTE>(256, 0)}},
      {WSTR("buffer_size"), {REG_DWORD, {0x00, 0x01, 0, 0}}},
      {WSTR("sampling_rate"), {REG_DWORD, {0x44, 0xAC, 0, 0}}},
      {WSTR("bit_depth"), {REG_DWORD, {16, 0, 0, 0}}},
      {WSTR("format"), {REG_BINARY, {0}}},
      {WSTR("lock"), {REG_BINARY, {0}}},
      {WSTR("notify"), {REG_BINARY, {0}}},
  };
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ | KEY_WOW64_64KEY, &key), ERROR_SUCCESS);
  std::set<xqt::wstring> seen;
  for (DWORD i = 0;; ++i) {
    WCHAR name[64];
    // Both lengths are read and overwritten by RegEnumValueW, so they must be set anew on each
    // pass. The name length comes back without the terminator, which is why it can build the
    // string directly.
    DWORD name_len = 64, type = 0;
    BYTE data[512];
    DWORD size = sizeof data;
    if (RegEnumValueW(key, i, name, &name_len, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    xqt::wstring n(name, name_len);
    seen.insert(n);
    auto it = want.find(n);
    if (it == want.end()) {
      ADD_FAILURE() << "unexpected value " << xqt::to_utf8(n);
      continue;
    }
    EXPECT_EQ(type, it->second.type) << xqt::to_utf8(n);
    EXPECT_EQ(std::vector<BYTE>(data, data + size), it->second.data) << xqt::to_utf8(n);
  }
  RegCloseKey(key);
  // The loop checks only the values it meets; this count is what catches a default that was not
  // written.
  EXPECT_EQ(seen.size(), 7u);  // neither the default value nor `streaming`
}

TEST_F(SettingsStore, AKeyThatExistsIsNeverCompleted) {
  delete_key();
  ASSERT_EQ(write_dword(WSTR("sampling_rate"), 48000), ERROR_SUCCESS);
  DWORD v = 0xAAAAAAAA;
  // A result of -4 means the stored value could not be read, as opposed to -1 for bad arguments.
  // The caller's variable keeps its content, and the missing value is not filled in from the
  // defaults.
  EXPECT_EQ(app->ReadSetting(&v, SETTING_BUFFER_SIZE, 4), -4);
  EXPECT_EQ(v, 0xAAAAAAAAu);
  EXPECT_FALSE(app->CreateSettingsKey());
  EXPECT_EQ(read_raw(WSTR("buffer_size")).error, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(read_raw(WSTR("selected")).error, ERROR_FILE_NOT_FOUND);
}

// Arguments are refused with -1 and stored data that does not fit its field with -4. In either
// case nothing may be copied, not even the part that would fit.
TEST_F(SettingsStore, ReadsAreCheckedAgainstTheirField) {
  BYTE buffer[300];
  DWORD dword = 0;
  EXPECT_EQ(app->ReadSetting(nullptr, SETTING_SAMPLING_RATE, 4), -1);
  EXPECT_EQ(app->ReadSetting(&dword, SETTING_SAMPLING_RATE, 3), -1);
  // One byte short of the 256-byte field; the size is refused although the stored text might be
  // shorter.
  EXPECT_EQ(app->ReadSetting(buffer, SETTING_SELECTED, 255), -1);
  EXPECT_EQ(app->ReadSetting(buffer, 5, sizeof buffer), -1);  // no such value
  EXPECT_EQ(app->WriteSetting(SETTING_SAMPLING_RATE, nullptr, 4), -1);
  EXPECT_EQ(app->WriteSetting(SETTING_SAMPLING_RATE, &dword, 0), -1);
  EXPECT_EQ(app->WriteSetting(5, &dword, 4), -1);

  // Another type, or a DWORD of another size, cannot be read.
  ASSERT_EQ(write_text(WSTR("buffer_size"), WSTR("256"), true), ERROR_SUCCESS);
  dword = 7;
  EXPECT_EQ(app->ReadSetting(&dword, SETTING_BUFFER_SIZE, 4), -4);
  EXPECT_EQ(dword, 7u);
  // These are the low two bytes of 48000 (0xBB80). The type is right, so only the size check can
  // refuse it.
  ASSERT_EQ(write_raw(WSTR("sampling_rate"), REG_DWORD, "\x80\xBB", 2), ERROR_SUCCESS);
  EXPECT_EQ(app->ReadSetting(&dword, SETTING_SAMPLING_RATE, 4), -4);
  EXPECT_EQ(dword, 7u);

  struct Case {
    size_t chars;
    bool terminated;
    int result;
  } cases[] = {{0, false, 0},    {1, true, 0},    {127, false, 0}, {127, true, 0},
               {128, false, -4}, {128, true, -4}, {200, false, -4}};
  // The limit is 127 characters, since the field holds 128 WCHARs with the terminator. An id of
  // 128 without a terminator fills exactly 256 bytes and is still refused, as it would leave no
  // room to end it.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.chars << (c.terminated ? " terminated" : ""));
    xqt::wstring id;
    // Letters that change along the id make a shifted or cut copy visible in the comparison.
    for (size_t i = 0; i < c.chars; ++i) id.push_back(static_cast<WCHAR>(WSTR('A') + i % 26));
    if (c.chars == 0) {
      ASSERT_EQ(write_raw(WSTR("selected"), REG_SZ, "", 0), ERROR_SUCCESS);
    } else {
      ASSERT_EQ(write_text(WSTR("selected"), id, c.terminated), ERROR_SUCCESS);
    }
    std::fill(std::begin(buffer), std::end(buffer), 0xAA);
    ASSERT_EQ(app->ReadSetting(buffer, SETTING_SELECTED, sizeof buffer), c.result);
    if (c.result == 0) {
      // Read whole and terminated, the rest of the field zero.
      xqt::wstring got(reinterpret_cast<const WCHAR*>(buffer));
      EXPECT_EQ(got, id);
      // Starts at the byte after the id, two bytes per character: for 127 characters only bytes
      // 254 and 255, the terminator, are left to check.
      for (size_t i = 2 * c.chars; i < 256; ++i) ASSERT_EQ(buffer[i], 0) << i;
    } else {
      for (BYTE b : buffer) ASSERT_EQ(b, 0xAA);
    }
  }
}

TEST_F(SettingsStore, AWriteToARemovedKeyMakesItAgainWithItsDefaults) {
  delete_key();
  DWORD rate = 96000;
  // The written rate must outlast the making of the defaults, which include 44100 for the same
  // value.
  ASSERT_EQ(app->WriteSetting(SETTING_SAMPLING_RATE, &rate, 4), 0);
  EXPECT_EQ(read_dword(WSTR("sampling_rate")), 96000u);
  EXPECT_EQ(read_dword(WSTR("buffer_size")), 256u);
}

TEST_F(SettingsStore, BufferSizeIsClampedAndWrittenBackWhenClamped) {
  be_the_driver();
  struct Case {
    bool store;
    DWORD stored;
    DWORD size;
    bool written;
  } cases[] = {{true, 4096, 2048, true}, {true, 100, 100, false}, {true, 64, 64, false}, {true, 2048, 2048, false},
               {true, 2049, 2048, true}, {true, 63, 64, true},    {true, 0, 64, true},   {false, 0, 64, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.store ? "stored " : "missing ") << c.stored);
    if (c.store) {
      ASSERT_EQ(write_dword(WSTR("buffer_size"), c.stored), ERROR_SUCCESS);
    } else {
      ASSERT_EQ(write_text(WSTR("buffer_size"), WSTR("512"), true), ERROR_SUCCESS);  // unreadable: counts as 0
    }
    // Drops any signal from the previous row, so that the check below sees only what
    // LoadBufferSize does.
    signalled();
    app->LoadBufferSize();
    EXPECT_EQ(app->bufferSize, c.size);
    // A size within 64 to 2048 is left as stored, not rounded: 100 stays 100. For the unreadable
    // text, the clamped 64 replaces it as a DWORD.
    EXPECT_EQ(read_dword(WSTR("buffer_size")), c.written ? c.size : c.stored);
    EXPECT_EQ(signalled(), c.written);
  }

  // A new size: clamped, written and signalled only when it changes.
  struct Set {
    DWORD size, want;
    bool written;
  } sets[] = {{4096, 2048, true}, {2048, 2048, false}, {10, 64, true}, {64, 64, false}, {1000, 1000, true}};
  // The rows depend on their order, because each size is compared with the one the object holds
  // from the row before. The first starts from the 64 left by the loop above.
  for (const Set& s : sets) {
    SCOPED_TRACE(testing::Message() << "set " << s.size);
    // A stored number that no clamp can give shows whether a write took place. It also shows that
    // the comparison is with the object's size, not with the stored one: setting 2048 again leaves
    // 12345 in place.
    ASSERT_EQ(write_dword(WSTR("buffer_size"), 12345), ERROR_SUCCESS);
    app->SetBufferSize(s.size);
    EXPECT_EQ(app->bufferSize, s.want);
    EXPECT_EQ(read_dword(WSTR("buffer_size")), s.written ? s.want : 12345u);
    EXPECT_EQ(signalled(), s.written);
  }
}

TEST_F(SettingsStore, ChangesAreSignalledOnlyWhileTheWatchEventExists) {
  // No driver: the changed event (held by someone else) is never set.
  changed = CreateEventW(nullptr, FALSE, FALSE, kChangedEvent);
  ASSERT_TRUE(changed);
  app->NotifySettingsChanged();
  app->SetBufferSize(1024);
  // The size is stored even with nobody to tell; only the signal depends on the watch event.
  EXPECT_EQ(read_dword(WSTR("buffer_size")), 1024u);
  EXPECT_FALSE(signalled());

  watch = CreateEventW(nullptr, TRUE, FALSE, kWatchEvent);
  ASSERT_TRUE(watch);
  app->NotifySettingsChanged();
  EXPECT_TRUE(signalled());
  EXPECT_FALSE(signalled());  // auto reset: one set, one release
  app->SetBufferSize(512);
  EXPECT_TRUE(signalled());
  app->SetBufferSize(512);
  EXPECT_FALSE(signalled());

  // The watch thread ended: its event is gone with its last handle.
  CloseHandle(watch);
  // Cleared so that TearDown does not close the handle a second time.
  watch = nullptr;
  app->SetBufferSize(256);
  EXPECT_EQ(read_dword(WSTR("buffer_size")), 256u);
  EXPECT_FALSE(signalled());
}

TEST_F(SettingsStore, TheLockEventIsMadeAtLoadAndOnlyTested) {
  // Opening, not creating, proves that the object already made the event. The modify right is
  // needed for SetEvent and ResetEvent below.
  HANDLE lock = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, kLockEvent);
  ASSERT_TRUE(lock);
  EXPECT_EQ(WaitForSingleObject(lock, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_FALSE(app->IsParameterLocked());
  SetEvent(lock);
  EXPECT_TRUE(app->IsParameterLocked());
  EXPECT_TRUE(app->IsParameterLocked());  // manual reset: a test does not consume it
  ResetEvent(lock);
  EXPECT_FALSE(app->IsParameterLocked());
  CloseHandle(lock);
}

TEST_F(SettingsStore, WithoutADeviceNothingIsSelectedAndEveryRequestFails) {
  be_the_driver();
  // A selection left from a device that is gone gives RefreshDeviceList something to clear.
  write_text(WSTR("selected"), WSTR("USB\\VID_F5E7&PID_0101&MI_00\\7&1&0&0001"), false);
  signalled();
  app->RefreshDeviceList();
  EXPECT_EQ(app->deviceCount, 0);
  EXPECT_EQ(app->requestedIndex, -1);
  EXPECT_EQ(app->selectedIndex, -1);
  EXPECT_EQ(app->deviceName[0], 0);
  RawValue selected = read_raw(WSTR("selected"));
  EXPECT_EQ(selected.type, static_cast<DWORD>(REG_SZ));
  // One empty WCHAR, just the terminator, unlike the 256 zero bytes of the default.
  EXPECT_EQ(selected.data, std::vector<BYTE>(2, 0));
  EXPECT_TRUE(signalled());
  EXPECT_EQ(app->SelectedFilter(), nullptr);

  BYTE out[2] = {0xAA, 0xAA};
  // The result 1 is the same "no device" answer that the library's exported readers and writers
  // give.
  EXPECT_EQ(app->ReadParameter(GET_FW_VERSION, 0, out, 2), 1);
  EXPECT_EQ(app->WriteParameter(SET_AUTO_POWER_SAVE_ON, 1, 0), 1);
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(out[1], 0xAA);

  // Without a device nothing is sent, and the stored rate stays.
  write_dword(WSTR("sampling_rate"), 48000);
  app->SetSampleRate(96000, 0);
  app->QuerySampleRate();
  EXPECT_EQ(app->supportedCount, 0);
  EXPECT_EQ(read_dword(WSTR("sampling_rate")), 48000u);
}

TEST(DevparamTransport, ArgumentsAreCheckedBeforeAnythingIsSent) {
  // With a filter that cannot work, E_FAIL marks a call that got past the argument checks, while
  // the other codes show which check stopped it.
  CKsAudFilter2 filter(WSTR("\\\\?\\no#such#device"));  // never opened
  BYTE data[2] = {0xAA, 0xAA};
  EXPECT_EQ(BuildVendorRequest(0, &filter, 0, 0, data, 2), -1);
  EXPECT_EQ(BuildVendorRequest(11, &filter, 0, 0, data, 2), -1);
  EXPECT_EQ(BuildVendorRequest(GET_FW_VERSION, nullptr, 0, 0, data, 2), E_POINTER);
  EXPECT_EQ(BuildVendorRequest(GET_FW_VERSION, &filter, 0, 0, nullptr, 2), E_POINTER);
  // The version needs two bytes, so one is refused here, whereas one byte is enough for
  // GET_LINEOUT at the end of this test.
  EXPECT_EQ(BuildVendorRequest(GET_FW_VERSION, &filter, 0, 0, data, 1), E_INVALIDARG);
  EXPECT_EQ(BuildVendorRequest(GET_LINEOUT, &filter, 0, 1, data, 0), E_INVALIDARG);
  EXPECT_EQ(SendVendorRequest(&filter, 0, nullptr, nullptr), E_POINTER);
  // A write needs no buffer; a filter that is not open fails the request.
  EXPECT_EQ(BuildVendorRequest(SET_LINEOUT, &filter, 2, 1, nullptr, 0), E_FAIL);
  EXPECT_EQ(BuildVendorRequest(GET_LINEOUT, &filter, 0, 1, data, 1), E_FAIL);
  EXPECT_EQ(data[0], 0xAA);
  EXPECT_EQ(data[1], 0xAA);
}

}  // namespace
