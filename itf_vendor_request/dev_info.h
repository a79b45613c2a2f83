// The package's devices as kernel-streaming audio filters: the filter list,
// one record per listed filter, and the selection of one of them.
#pragma once

#include <vector>

#include "platform/ks/ks_helpers.h"
#include "platform/win32.h"

// The audio filter of one device, with the names it was found under.
class CKsAudFilter2 : public CKsAudFilter {
 public:
  explicit CKsAudFilter2(LPCWSTR path);

  WCHAR friendlyName[260];  // SPDRP_DEVICEDESC, cut to fit
  WCHAR instanceId[201];    // device instance id
};

// Limits over the audio data ranges of the pins of one direction.
struct PinRangeSummary {
  DWORD maxChannels;
  DWORD minBits;
  DWORD maxBits;
  DWORD minRate;
  DWORD maxRate;
};

struct DevInfoRecord {
  WCHAR modelName[128];  // empty when no model's hardware id begins the instance id
  WCHAR instanceId[200];
  INT active;                     // 1 for the selected record
  PinRangeSummary playbackRange;  // pins that take data in
  PinRangeSummary captureRange;   // pins that give data out
  CKsAudFilter2* filter;          // owned by the filter list
};

// Model table: hardware id and model name, ended by an empty row.
struct DevModelRow {
  const WCHAR* hardwareId;
  const WCHAR* modelName;
};
extern const DevModelRow g_devModels[3];

// Longest instance id a record holds (its field keeps the terminator).
constexpr int kMaxRecordIdChars = 199;

// Device ids are ASCII: compared character by character, optionally folding a-z.
inline bool SameId(const WCHAR* a, const WCHAR* b, bool ignoreCase) {
  for (;; ++a, ++b) {
    WCHAR x = *a, y = *b;
    if (ignoreCase) {
      if (x >= WSTR('a') && x <= WSTR('z')) x = static_cast<WCHAR>(x - WSTR('a') + WSTR('A'));
      if (y >= WSTR('a') && y <= WSTR('z')) y = static_cast<WCHAR>(y - WSTR('a') + WSTR('A'));
    }
    if (x != y) return false;
    if (!x) return true;
  }
}

void AggregatePinDataRanges(const std::vector<CKsPin*>& pins, PinRangeSummary* out);

class CDevInfo : public CKsEnumFilters {
 public:
  CDevInfo() = default;
  ~CDevInfo() override;

  // Rebuilds the filter list; true when at least one filter was listed. The
  // previous filters are destroyed, and with them the selection.
  bool EnumerateDevices();
  // Rebuilds the filter list and one record per filter; returns 1.
  int makeActiveDeviceList();

  int RecordCount() const { return static_cast<int>(records.size()); }
  DevInfoRecord* GetRecord(int index);
  bool SelectByInstanceId(LPCWSTR id);
  bool SelectByIndex(int index);
  bool SelectByStoredId(LPCWSTR id);
  bool GetActiveIndex(int* index) const;
  bool GetActiveInstanceId(WCHAR (&out)[201]) const;
  CKsAudFilter2* GetSelectedFilter() const { return selectedFilter; }

 private:
  void ClearAll();

  CKsAudFilter2* selectedFilter = nullptr;
  std::vector<DevInfoRecord> records;
};
