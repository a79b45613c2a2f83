// The online update's windows, for the screenshot tool.
#pragma once

#include <QString>

// The information, software and firmware boxes, the download window half-way
// and the download-failure box, from a made-up offer (no network).
bool shootUpdateWindows(const QString& folder);
