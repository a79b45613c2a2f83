// Classes the system itself serves (no registered server): the audio endpoint
// enumerator and the two endpoint policy objects.
#pragma once

#include "platform/com.h"

namespace xq::k {

// The class object of a built-in class; CLASS_E_CLASSNOTAVAILABLE for any other class.
HRESULT builtin_class_object(REFCLSID clsid, REFIID riid, void** ppv);

}  // namespace xq::k
