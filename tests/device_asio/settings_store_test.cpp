// The device settings store: key creation with its defaults, reads that
// never leave stale or unterminated data, writes, the two named events and
// the writers' signalling rule.
#include <gtest/gtest.h>

#include <cstring>

#include "device_asio/reg_util.h"
#include "tests/device_asio/reg_helpers.h"

namespace {

using drvt::kSettingsKey;

TEST(SettingsStore, FirstReadCreatesTheKeyWithTheDriversFourDefaults) {
  ASSERT_FALSE(drvt::key_exists(HKEY_CURRENT_USER, kSettingsKey));
  CRegUtil2 store;
  EXPECT_EQ(store.getSamplingRate(), 44100u);
  EXPECT_EQ(drvt::read_dword(WSTR("buffer_size")), 256u);
  EXPECT_EQ(drvt::read_dword(WSTR("buffer_size_index")), 3u);
  EXPECT_EQ(drvt::read_dword(WSTR("sampling_rate")), 44100u);
  drvt::RawValue selected = drvt::read_raw(HKEY_CURRENT_USER, kSettingsKey, WSTR("selected"));
  ASSERT_EQ(selected.error, ERROR_SUCCESS);
  EXPECT_EQ(selected.type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(selected.data, std::vector<BYTE>(256, 0));
  EXPECT_EQ(store.getBufferSizeIndex(), 3);
  WCHAR id[129];
  EXPECT_EQ(store.getSelected(id, 129), 0);
  EXPECT_EQ(id[0], 0);
  // The key exists now: a second creation writes nothing and says so.
  EXPECT_FALSE(store.createKey());
}

TEST(SettingsStore, AnExistingKeyIsNeverCompleted) {
  ASSERT_EQ(drvt::write_dword(WSTR("sampling_rate"), 48000), ERROR_SUCCESS);
  CRegUtil2 store;
  EXPECT_EQ(store.getSamplingRate(), 48000u);
  // A missing buffer size reads as failed, so as 0 and index 0.
  DWORD size = 7;
  EXPECT_EQ(store.readValue(REGID_BUFFER_SIZE, &size, 4), REGUTIL_READ_FAILED);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(store.getBufferSizeIndex(), 0);
  EXPECT_EQ(drvt::read_raw(HKEY_CURRENT_USER, kSettingsKey, WSTR("buffer_size")).error, ERROR_FILE_NOT_FOUND);
}

TEST(SettingsStore, BufferSizeIndexClampsAndRefusesOddSizes) {
  struct Case {
    DWORD size;
    int index;
  } cases[] = {{100, -1}, {3000, 31}, {32, 0},    {1024, 15},       {64, 0},  {2048, 31},
               {0, 0},    {65, -1},   {2047, -1}, {0xFFFFFFFF, 31}, {256, 3}, {128, 1}};
  CRegUtil2 store;
  for (const Case& c : cases) {
    EXPECT_EQ(BufferSizeToIndex(c.size), c.index) << c.size;
    ASSERT_EQ(drvt::write_dword(WSTR("buffer_size"), c.size), ERROR_SUCCESS);
    EXPECT_EQ(store.getBufferSizeIndex(), c.index) << c.size;
  }
}

TEST(SettingsStore, ReadArgumentsAndTypesAreChecked) {
  CRegUtil2 store;
  DWORD v = 0;
  BYTE big[512];
  EXPECT_EQ(store.readValue(REGID_SAMPLING_RATE, nullptr, 4), REGUTIL_BAD_ARGUMENT);
  EXPECT_EQ(store.readValue(REGID_SAMPLING_RATE, &v, 0), REGUTIL_BAD_ARGUMENT);
  EXPECT_EQ(store.readValue(REGID_SAMPLING_RATE, &v, 3), REGUTIL_BAD_ARGUMENT);
  EXPECT_EQ(store.readValue(REGID_SELECTED, big, 255), REGUTIL_BAD_ARGUMENT);
  // An id without a row reads nothing.
  std::memset(big, 0xAB, sizeof big);
  EXPECT_EQ(store.readValue(99, big, sizeof big), REGUTIL_OK);
  // A rate stored as text is a failed read, not a number.
  ASSERT_EQ(drvt::write_text(WSTR("sampling_rate"), WSTR("48000"), true), ERROR_SUCCESS);
  v = 5;
  EXPECT_EQ(store.readValue(REGID_SAMPLING_RATE, &v, 4), REGUTIL_READ_FAILED);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(store.getSamplingRate(), 0u);
}

TEST(SettingsStore, SelectedIsReadTerminatedAndBounded) {
  CRegUtil2 store;
  WCHAR id[129];
  // Written without terminator, as the driver writes it.
  ASSERT_EQ(drvt::write_text(WSTR("selected"), WSTR("USB\\VID_1&PID_2\\3"), false), ERROR_SUCCESS);
  std::memset(id, 0xCC, sizeof id);
  EXPECT_EQ(store.getSelected(id, 129), REGUTIL_OK);
  EXPECT_EQ(std::basic_string<WCHAR>(id), WSTR("USB\\VID_1&PID_2\\3"));

  // Longer than the row: a failed read that leaves nothing behind.
  ASSERT_EQ(drvt::write_text(WSTR("selected"), std::basic_string<WCHAR>(200, WSTR('b')), true), ERROR_SUCCESS);
  std::memset(id, 0xCC, sizeof id);
  EXPECT_EQ(store.getSelected(id, 129), REGUTIL_READ_FAILED);
  EXPECT_EQ(id[0], 0);

  // A caller's short buffer gets a cut, terminated copy.
  ASSERT_EQ(drvt::write_text(WSTR("selected"), WSTR("abcdef"), true), ERROR_SUCCESS);
  WCHAR small[4];
  EXPECT_EQ(store.getSelected(small, 4), REGUTIL_OK);
  EXPECT_EQ(std::basic_string<WCHAR>(small), WSTR("abc"));
}

TEST(SettingsStore, WritesUseTheRowsTypeAndRefuseBadArguments) {
  CRegUtil2 store;
  DWORD rate = 96000;
  // writeValue does not create the key.
  EXPECT_EQ(store.writeValue(REGID_SAMPLING_RATE, &rate, 4), REGUTIL_OPEN_FAILED);
  ASSERT_TRUE(store.createKey());
  EXPECT_EQ(store.writeValue(-1, &rate, 4), REGUTIL_BAD_ARGUMENT);
  EXPECT_EQ(store.writeValue(REGID_SAMPLING_RATE, nullptr, 4), REGUTIL_BAD_ARGUMENT);
  EXPECT_EQ(store.writeValue(REGID_SAMPLING_RATE, &rate, 0), REGUTIL_BAD_ARGUMENT);
  EXPECT_EQ(store.writeValue(42, &rate, 4), REGUTIL_OK);
  // Nothing longer than the row could be read back.
  BYTE big[260] = {};
  EXPECT_EQ(store.writeValue(REGID_SELECTED, big, sizeof big), REGUTIL_BAD_ARGUMENT);

  EXPECT_EQ(store.setSamplingRate(96000), REGUTIL_OK);
  EXPECT_EQ(drvt::read_dword(WSTR("sampling_rate")), 96000u);
  EXPECT_EQ(store.getSamplingRate(), 96000u);

  EXPECT_EQ(store.setSelected(WSTR("USB\\X\\1")), REGUTIL_OK);
  drvt::RawValue v = drvt::read_raw(HKEY_CURRENT_USER, kSettingsKey, WSTR("selected"));
  EXPECT_EQ(v.type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(store.setSelected(WSTR("")), REGUTIL_OK);
  v = drvt::read_raw(HKEY_CURRENT_USER, kSettingsKey, WSTR("selected"));
  EXPECT_EQ(v.data.size(), 0u);
  WCHAR id[129];
  EXPECT_EQ(store.getSelected(id, 129), REGUTIL_OK);
  EXPECT_EQ(id[0], 0);
}

// The selected device's id as the registry holds it without a terminator: the
// driver writes it without one, and a full row of 128 characters without one
// reads back cut to 127 and terminated.
TEST(SettingsStore, SelectedIsWrittenWithoutATerminatorAndAFullRowIsCut) {
  CRegUtil2 store;
  ASSERT_TRUE(store.createKey());
  EXPECT_EQ(store.setSelected(WSTR("USB\\X\\1")), REGUTIL_OK);
  drvt::RawValue v = drvt::read_raw(HKEY_CURRENT_USER, kSettingsKey, WSTR("selected"));
  EXPECT_EQ(v.type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(v.data.size(), 14u);  // seven characters, no terminator

  std::basic_string<WCHAR> full(128, WSTR('a'));
  ASSERT_EQ(drvt::write_text(WSTR("selected"), full, false), ERROR_SUCCESS);
  BYTE raw[300];
  std::memset(raw, 0xCC, sizeof raw);
  EXPECT_EQ(store.readValue(REGID_SELECTED, raw, sizeof raw), REGUTIL_OK);
  const WCHAR* text = reinterpret_cast<const WCHAR*>(raw);
  EXPECT_EQ(std::basic_string<WCHAR>(text), std::basic_string<WCHAR>(127, WSTR('a')));
  for (size_t i = 256; i < sizeof raw; ++i) ASSERT_EQ(raw[i], 0) << i;  // the rest zero-filled
}

TEST(SettingsEvents, CreatedNamedWithTheirResetKindsAndHandedOverOnlyWhenAllExist) {
  CRegUtil2 store;
  HANDLE a = nullptr, c = nullptr, s = nullptr;
  EXPECT_FALSE(store.get_settings_event_handles(&a, &c, &s));
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, SETTINGS_WATCH_ALIVE_EVENT_NAME), nullptr);
  ASSERT_TRUE(store.create_settings_events());
  ASSERT_TRUE(store.get_settings_event_handles(&a, &c, &s));
  EXPECT_EQ(a, store.settingsWatchAliveEvent);
  EXPECT_EQ(c, store.settingsChangedEvent);
  EXPECT_EQ(s, store.settingsStopEvent);
  // Not signalled at creation.
  EXPECT_EQ(WaitForSingleObject(a, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(c, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(s, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // Alive is manual reset, changed auto reset.
  SetEvent(a);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  SetEvent(c);
  EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(c, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // Reachable by name.
  HANDLE byName = OpenEventW(SYNCHRONIZE, FALSE, SETTINGS_CHANGED_EVENT_NAME);
  ASSERT_NE(byName, nullptr);
  CloseHandle(byName);
  // A second creation keeps what exists.
  EXPECT_TRUE(store.create_settings_events());
  EXPECT_EQ(store.settingsWatchAliveEvent, a);

  store.close_settings_events();
  EXPECT_EQ(store.settingsWatchAliveEvent, nullptr);
  EXPECT_FALSE(store.get_settings_event_handles(&a, &c, &s));
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, SETTINGS_WATCH_ALIVE_EVENT_NAME), nullptr);
}

TEST(SettingsEvents, WritersSignalOnlyWhileAWatchIsAlive) {
  // Only the changed event exists (no watch thread anywhere): nothing is set.
  HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, SETTINGS_CHANGED_EVENT_NAME);
  ASSERT_NE(changed, nullptr);
  signal_settings_changed();
  EXPECT_EQ(WaitForSingleObject(changed, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // With the alive event present the changed event is set once.
  HANDLE alive = CreateEventW(nullptr, TRUE, FALSE, SETTINGS_WATCH_ALIVE_EVENT_NAME);
  ASSERT_NE(alive, nullptr);
  signal_settings_changed();
  EXPECT_EQ(WaitForSingleObject(changed, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(changed, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(alive);
  CloseHandle(changed);
}

}  // namespace
