// The constant per-model table: channel counts and names, the rates a model
// offers and the latency rows for them.
#pragma once

#include "platform/win32.h"

struct LatencyRow {
  UINT rate;        // Hz
  UINT inputExtra;  // samples added to the input latency
  UINT bufferA;     // a buffer size in samples ...
  UINT roundTripA;  // ... and the round trip in samples at that size
  UINT bufferB;
  UINT roundTripB;
};

struct ModelDescriptor {
  const WCHAR* hardwareId;  // "USB\VID_vvvv&PID_pppp&MI_00"
  UINT inputCount;
  const WCHAR* const* inputNames;  // wide; converted to 8-bit ASIO names
  UINT outputCount;
  const WCHAR* const* outputNames;
  UINT rateRowCount;
  const LatencyRow* rateRows;
};

// The models in lookup order: XQ-Lark, XQ-Wren.
extern const ModelDescriptor g_ModelTable[];
extern const UINT g_ModelCount;

// The first model whose hardware id occurs in `instanceId` (case-sensitive); null when none.
const ModelDescriptor* FindModelByHardwareId(const WCHAR* instanceId);
// The model's row for `rate`, or null.
const LatencyRow* FindLatencyRow(const ModelDescriptor* model, UINT rate);
