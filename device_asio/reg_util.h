// The driver's side of the device settings key (common/device_settings.h):
// its value table and store, the two named events, and the settings-watch thread.
#pragma once

#include "common/device_settings.h"
#include "platform/win32.h"

// Ids of the value table.
enum RegValueId : int {
  REGID_DEFAULT = 0,            // the key's default value, REG_SZ, 128 bytes
  REGID_BUFFER_SIZE = 1,        // "buffer_size", REG_DWORD
  REGID_BUFFER_SIZE_INDEX = 2,  // "buffer_size_index", REG_DWORD
  REGID_SAMPLING_RATE = 3,      // "sampling_rate", REG_DWORD
  REGID_SELECTED = 4,           // "selected", REG_SZ, 256 bytes
};

// Results of the store's reads and writes (the codes of every settings store).
enum RegUtilResult : LONG {
  REGUTIL_OK = SETTINGS_OK,
  REGUTIL_BAD_ARGUMENT = SETTINGS_BAD_ARGUMENT,  // no buffer, a count of 0, or a count below the row's size
  REGUTIL_OPEN_FAILED = SETTINGS_OPEN_FAILED,
  REGUTIL_CREATE_FAILED = SETTINGS_CREATE_FAILED,
  REGUTIL_READ_FAILED = SETTINGS_READ_FAILED,  // also: the stored type differs from the row's
  REGUTIL_WRITE_FAILED = SETTINGS_WRITE_FAILED,
};

// One row of the driver's value table: its id and the value of the key.
struct RegValueRow {
  int id;
  DeviceSettingValue value;
};

// Defaults written when the key is created (with kDefaultBufferSize and kDefaultSamplingRate).
#define XQ_DEFAULT_BUFFER_SIZE_INDEX 3
// `selected` holds at most this many characters (plus a terminator) when read.
#define XQ_SELECTED_READ_CHARS 127
// The driver's selection: 128 characters and a terminator.
#define XQ_SELECTED_ID_CHARS 128

// Buffer size <-> index: index = (size - 64) / 64, size = (index + 1) * 64.
// The size is clamped to 64..2048 first; a size that is then not a multiple
// of 64 gives -1.
int BufferSizeToIndex(DWORD size);

class SYNCOBJ {
 public:
  SYNCOBJ() = default;
  SYNCOBJ(const SYNCOBJ&) = delete;
  SYNCOBJ& operator=(const SYNCOBJ&) = delete;
  virtual ~SYNCOBJ() = default;
};

// The three events of the settings watch: the two named ones and an unnamed
// auto-reset stop event. Null until created; closed by the destructor.
class SYNCOBJ_ASIO : public SYNCOBJ {
 public:
  ~SYNCOBJ_ASIO() override;

  // True when all three exist (made now or before); on any failure the ones
  // made are closed and the result is false. The named events are this
  // user's objects.
  bool create_settings_events();
  void close_settings_events();
  // Copies the three handles for the watch thread; false (and nothing copied)
  // when one is missing. The copies stay owned by this object.
  bool get_settings_event_handles(HANDLE* aliveEvent, HANDLE* changedEvent, HANDLE* stopEvent) const;

  HANDLE settingsWatchAliveEvent = nullptr;
  HANDLE settingsChangedEvent = nullptr;
  HANDLE settingsStopEvent = nullptr;
};

class CmnRegUtil : public SYNCOBJ_ASIO {
 public:
  // The row of `id`, or null.
  static const RegValueRow* findRow(int id);
  // Writes one table value; see CRegUtil2::writeValue.
  virtual LONG writeValue(int id, const void* data, DWORD byteCount) = 0;
};

class CRegUtil2 : public CmnRegUtil {
 public:
  CRegUtil2() = default;
  ~CRegUtil2() override = default;

  // Reads value `id` into `buffer` (byteCount bytes; at least the row's size).
  // The buffer is zero-filled first and a string value is always terminated
  // inside the row's size. A missing key is created with the defaults.
  // 0, or REGUTIL_* codes. An id without a row reads nothing and returns 0.
  LONG readValue(int id, void* buffer, DWORD byteCount);
  // Writes value `id` with the row's type and `byteCount` bytes. 0, -1 (negative
  // id, no data, count 0), -2 (key not opened for writing), -5 (write failed).
  // An id without a row writes nothing and returns 0.
  LONG writeValue(int id, const void* data, DWORD byteCount) override;
  // True only when the key was created now and every default was written.
  bool createKey();

  // The stored rate; 0 when it cannot be read.
  DWORD getSamplingRate();
  // The stored buffer size as index (a failed read counts as size 0, so index 0); -1 when invalid.
  int getBufferSizeIndex();
  // `selected` into `buffer` (room for `chars` characters with the terminator);
  // always terminated; "" when it cannot be read. Returns the read's result.
  LONG getSelected(WCHAR* buffer, DWORD chars);
  LONG setSamplingRate(DWORD rate);
  // Written as its characters without a terminator ("" gives an empty REG_SZ).
  LONG setSelected(const WCHAR* instanceId);
};

// What the settings-watch thread needs of the driver object. All calls but
// LockDriver come between LockDriver and UnlockDriver.
class ISettingsWatchTarget {
 public:
  virtual void LockDriver() = 0;  // the driver-wide mutex; an abandoned mutex counts as taken
  virtual void UnlockDriver() = 0;
  virtual int CurrentBufferSizeIndex() = 0;      // bufferSizeIndex
  virtual DWORD CurrentSampleRate() = 0;         // sampleRate
  virtual const WCHAR* CurrentSelectedId() = 0;  // selectedId, terminated
  virtual bool HasHostCallbacks() = 0;           // buffers created and not yet disposed
  virtual void StoreBufferSizeIndex(int index) = 0;
  virtual void StoreAppliedRate(DWORD rate) = 0;
  virtual LONG RequestHostReset(DWORD reason) = 0;  // 1: rate or device, 0: buffer size
  virtual void ChooseDevice() = 0;

 protected:
  ~ISettingsWatchTarget() = default;
};

struct SettingsWatchContext {
  HANDLE aliveEvent;
  HANDLE changedEvent;
  HANDLE stopEvent;
  CRegUtil2* store;
  ISettingsWatchTarget* target;
};

// The thread procedure; `param` is a SettingsWatchContext* that outlives the thread.
DWORD WINAPI SettingsWatchThreadProc(LPVOID param);
// The loop: returns when the stop event is set (at once when a handle is missing).
void SettingsWatchLoop(const SettingsWatchContext& context);
// One SettingsChangedEvent: compare the stored values with the driver's and act.
void SettingsWatchOnChange(const SettingsWatchContext& context);
