// USB vendor requests carried in the device's vendor kernel-streaming
// property set, and the sample-rate property of the same set.
#pragma once

#include <cstddef>

#include "platform/win32.h"

// {DF63878C-CBB4-47E1-94E6-9BF55F7BD0F7}
static const GUID KSPROPSETID_DevVendor = {
    0xDF63878C, 0xCBB4, 0x47E1, {0x94, 0xE6, 0x9B, 0xF5, 0x5F, 0x7B, 0xD0, 0xF7}};

enum {
  KSPROPERTY_DEVVENDOR_SAMPLE_RATE = 5,  // GET: DeviceRateInfo; SET: instance = u32 rate in Hz
  KSPROPERTY_DEVVENDOR_USB_REQUEST = 6,  // instance = VendorSetupPacket; GET value = wLength bytes
};

// Rate information of the device, as the kernel driver answers it.
struct DeviceRateInfo {
  DWORD currentRate;  // 0 when the device reports none
  DWORD minRate;
  DWORD maxRate;
  DWORD dsdFlag;  // non-zero: the DSD rates are offered
};
static_assert(sizeof(DeviceRateInfo) == 16);

// An 8-byte USB setup packet (little-endian, no padding).
#pragma pack(push, 1)
struct VendorSetupPacket {
  BYTE bmRequestType;
  BYTE bRequest;
  WORD wValue;
  WORD wIndex;
  WORD wLength;
};
#pragma pack(pop)
static_assert(sizeof(VendorSetupPacket) == 8);
static_assert(offsetof(VendorSetupPacket, wValue) == 2);
static_assert(offsetof(VendorSetupPacket, wIndex) == 4);
static_assert(offsetof(VendorSetupPacket, wLength) == 6);

enum : BYTE {
  VENDOR_REQUEST_TYPE_READ = 0xC0,   // device to host, vendor, device
  VENDOR_REQUEST_TYPE_WRITE = 0x40,  // host to device, vendor, device
};

// Odd codes read, even codes write; the same numbers as the panel's commands 1-10.
enum DeviceVendorRequest : BYTE {
  GET_FW_VERSION = 1,
  GET_AUTO_POWER_SAVE_ON = 3,
  SET_AUTO_POWER_SAVE_ON = 4,
  GET_AUDIO_INPUT_ON = 5,
  SET_AUDIO_INPUT_ON = 6,
  GET_DIRECT_MONITOR_ON = 7,
  SET_DIRECT_MONITOR_ON = 8,
  GET_LINEOUT = 9,
  SET_LINEOUT = 10,
};

class CKsAudFilter2;

// Builds the packet for a request code (1-10) and sends it. Reads leave their
// reply in `data` (room for `dataSize` bytes); writes carry `wValue` only.
// A code outside 1-10 returns -1 and sends nothing.
HRESULT BuildVendorRequest(BYTE code, CKsAudFilter2* filter, WORD wValue, WORD wIndex, BYTE* data, ULONG dataSize);

// Sends one packet as a GET (bit 7 of bmRequestType set) or a SET of the USB
// request property. E_POINTER: no filter, no packet, or no buffer for a reply;
// E_INVALIDARG: the buffer is shorter than wLength; E_FAIL: the request
// failed or the reply was not wLength bytes; 0 on success.
HRESULT SendVendorRequest(CKsAudFilter2* filter, ULONG length, const VendorSetupPacket* packet, BYTE* data);
