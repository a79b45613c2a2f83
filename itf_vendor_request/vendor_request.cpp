#include "itf_vendor_request/vendor_request.h"

#include "itf_vendor_request/dev_info.h"
#include "itf_vendor_request/devparam_trace.h"

DEVPARAM_TRACE_FILE(DEVPARAM_TRACE_FILE_VENDOR_REQUEST);

HRESULT BuildVendorRequest(BYTE code, CKsAudFilter2* filter, WORD wValue, WORD wIndex, BYTE* data, ULONG dataSize) {
  if (code < 1 || code > 10) {
    DEVPARAM_TRACE_ERROR(code);
    return -1;
  }
  // Direction and reply length follow from the code alone.
  const bool read = (code & 1) != 0;
  VendorSetupPacket packet;
  packet.bmRequestType = read ? VENDOR_REQUEST_TYPE_READ : VENDOR_REQUEST_TYPE_WRITE;
  packet.bRequest = code;
  packet.wValue = read ? 0 : wValue;
  packet.wIndex = wIndex;
  packet.wLength = code == GET_FW_VERSION ? 2 : (read ? 1 : 0);
  return SendVendorRequest(filter, dataSize, &packet, data);
}

HRESULT SendVendorRequest(CKsAudFilter2* filter, ULONG length, const VendorSetupPacket* packet, BYTE* data) {
  if (!filter || !packet || (packet->wLength && !data)) return E_POINTER;
  if (length < packet->wLength) return E_INVALIDARG;
  HRESULT hr;
  if (packet->bmRequestType & 0x80) {
    ULONG returned = 0;
    hr = filter->GetPropertySimple(KSPROPSETID_DevVendor, KSPROPERTY_DEVVENDOR_USB_REQUEST, data, packet->wLength,
                                   packet, sizeof *packet, &returned);
    // A reply of another length than asked for is not the device's answer.
    if (SUCCEEDED(hr) && returned != packet->wLength) {
      DEVPARAM_TRACE_ERROR(packet->bRequest, returned);
      return E_FAIL;
    }
  } else {
    hr = filter->SetPropertySimple(KSPROPSETID_DevVendor, KSPROPERTY_DEVVENDOR_USB_REQUEST, nullptr, 0, packet,
                                   sizeof *packet);
  }
  if (FAILED(hr)) {
    DEVPARAM_TRACE_ERROR(packet->bRequest, packet->wIndex, hr);
    return E_FAIL;
  }
  return 0;
}
