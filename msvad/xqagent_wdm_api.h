// The virtual audio device API: finds the two mixing devices of the virtual
// audio driver (service "xqmixer_svc"), opens their control path, queries and
// controls them with its private I/O controls, and handles the Windows audio
// endpoints that belong to them. Every failure prints one error line.
#pragma once

#include "platform/win32.h"

// Private I/O controls of the control path (FILE_DEVICE_UNKNOWN, buffered).
#define IOCTL_VWDM_GET_REC_STATUS 0x226000
#define IOCTL_VWDM_GET_PLAY_STATUS 0x226004
#define IOCTL_VWDM_GET_REC_STORED 0x226008
#define IOCTL_VWDM_GET_PLAY_STORED 0x22600C
#define IOCTL_VWDM_GET_REC_KSSTATE 0x226010
#define IOCTL_VWDM_GET_PLAY_KSSTATE 0x226014
#define IOCTL_VWDM_REGISTER_EVENT 0x22A018
#define IOCTL_VWDM_UNREGISTER_EVENT 0x22601C

// A stream status reply: the stream's format in the WAVEFORMATEXTENSIBLE layout.
#define VWDM_STATUS_BYTES 40
// Longest device interface path and instance id read.
#define VWDM_MAX_PATH 260
#define VWDM_MAX_INSTANCE_ID 128

extern const WCHAR* const kMixingDeviceDescription[2];

// The step numbers of the error lines "xqagent_wdm_api:N:ERROR:", one per failure point.
enum WdmStep {
  kStepClassDevs = 1,
  kStepServiceRead,
  kStepDescriptionRead,
  kStepDescriptionDiffers,
  kStepInstanceId,
  kStepDetailSize,
  kStepDetailAlloc,
  kStepDetailRead,
  kStepPathTooLong,
  kStepNullDescription,
  kStepBadIndex,
  kStepNotFound,
  kStepNoBackslash,
  kStepControlPathTooLong,
  kStepOpen,
  kStepRecStatus,
  kStepPlayStatus,
  kStepRecStored,
  kStepPlayStored,
  kStepRecKsState,
  kStepRecKsStateSize,
  kStepPlayKsState,
  kStepPlayKsStateSize,
  kStepRegisterEvent,
  kStepUnregisterEvent,
  kStepPropertyStore,
  kStepNameRead,
  kStepEnumerator,
  kStepEnumerate,
  kStepEndpointId,
  kStepDefaultPolicy,
  kStepDefaultRole,
  kStepVisibility,
  kStepFormatPolicy,
  kStepGetFormat,
  kStepFormatTooLarge,
  kStepSetFormat,
};

// Prints "xqagent_wdm_api:N:ERROR:\n".
void wdm_error_line(int step);

// Device access.
int find_mixing_device_path(const WCHAR* description, WCHAR* path, size_t path_chars, HRESULT* copy_result);
HANDLE open_mixing_device_asio(int index);
int vwdm_get_rec_status(HANDLE device, BYTE* format);
int vwdm_get_play_status(HANDLE device, BYTE* format);
DWORD vwdm_get_rec_stored(HANDLE device);
DWORD vwdm_get_play_stored(HANDLE device);
// The playback query without its error line: 1 with the bytes held, 0 on
// failure. For the buffer-switch thread, which reports failures itself.
int vwdm_query_play_stored(HANDLE device, DWORD* held);
int vwdm_get_rec_ksstate(HANDLE device, DWORD* state);
int vwdm_get_play_ksstate(HANDLE device, DWORD* state);
int vwdm_register_event(HANDLE device, HANDLE event);
int vwdm_unregister_event(HANDLE device);
void print_system_error(DWORD code);

// Endpoints. An iterator walks the endpoints whose device-interface friendly name
// contains `text` (case counting); the endpoint and id it hands out are its own,
// valid until the next call. A zeroed iterator starts a new enumeration.
struct MixingEndpointIterator {
  IMMDeviceEnumerator* enumerator;
  IMMDeviceCollection* collection;
  IMMDevice* endpoint;
  LPWSTR id;
  UINT count;
  UINT next;
  const WCHAR* text;
};

HRESULT endpoint_name_matches(IMMDevice* endpoint, const WCHAR* text);
HRESULT next_matching_endpoint(MixingEndpointIterator* it, IMMDevice** endpoint, LPWSTR* id, DWORD state_mask);
// Releases what an iterator holds (it starts anew at its next call).
void end_matching_endpoints(MixingEndpointIterator* it);
HRESULT set_default_endpoint(LPCWSTR id);
HRESULT make_endpoint_default(const WCHAR* text);
HRESULT set_endpoint_visibility(const WCHAR* text, int visible);
HRESULT check_default_endpoints(const WCHAR* text, int* render_is_default, int* capture_is_default);
bool device_endpoints_outnumber_mixer();
HRESULT set_endpoint_rate(LPCWSTR id, DWORD rate);
HRESULT set_matching_endpoints_rate(const WCHAR* text, DWORD rate);
void set_mixing_device_rate(int index, DWORD rate);
