#include "device_asio/device_model.h"

#include "xq_build_ids.h"

namespace {

// Both models carry the same rows.
const LatencyRow kRows[] = {
    {44100, 22, 64, 448, 2048, 4420},
    {48000, 24, 64, 465, 2048, 4419},
    {88200, 44, 64, 639, 2048, 6636},
    {96000, 48, 64, 662, 2048, 6647},
};

const WCHAR* const kLarkIn[] = {WSTR("XQ-Lark In 1"), WSTR("XQ-Lark In 2")};
const WCHAR* const kLarkOut[] = {WSTR("XQ-Lark Out 1"), WSTR("XQ-Lark Out 2")};
const WCHAR* const kWrenIn[] = {WSTR("XQ-Wren In 1"), WSTR("XQ-Wren In 2"), WSTR("XQ-Wren In 3"), WSTR("XQ-Wren In 4")};
const WCHAR* const kWrenOut[] = {WSTR("XQ-Wren Out 1"), WSTR("XQ-Wren Out 2"), WSTR("XQ-Wren Out 3"),
                                 WSTR("XQ-Wren Out 4")};

bool Contains(const WCHAR* text, const WCHAR* part) {
  if (!text || !part) return false;
  if (!*part) return true;
  for (const WCHAR* t = text; *t; ++t) {
    const WCHAR* a = t;
    const WCHAR* b = part;
    while (*a && *b && *a == *b) {
      ++a;
      ++b;
    }
    if (!*b) return true;
  }
  return false;
}

}  // namespace

const ModelDescriptor g_ModelTable[] = {
    {WSTR(XQ_LARK_HARDWARE_ID), 2, kLarkIn, 2, kLarkOut, 4, kRows},
    {WSTR(XQ_WREN_HARDWARE_ID), 4, kWrenIn, 4, kWrenOut, 4, kRows},
};
const UINT g_ModelCount = sizeof(g_ModelTable) / sizeof(g_ModelTable[0]);

const ModelDescriptor* FindModelByHardwareId(const WCHAR* instanceId) {
  for (UINT i = 0; i < g_ModelCount; ++i)
    if (Contains(instanceId, g_ModelTable[i].hardwareId)) return &g_ModelTable[i];
  return nullptr;
}

const LatencyRow* FindLatencyRow(const ModelDescriptor* model, UINT rate) {
  if (!model || !model->rateRows) return nullptr;
  for (UINT i = 0; i < model->rateRowCount; ++i)
    if (model->rateRows[i].rate == rate) return &model->rateRows[i];
  return nullptr;
}
