// Helper commands of the device ASIO driver tests: a second ASIO host process.
#include <cstdio>

#include "tests/helpers/child_main.h"
#include "tests/system/asio_host.h"

// asio_host_init [READY-EVENT RELEASE-EVENT]: creates the registered driver and
// initialises it. With the two event names a successful host sets READY-EVENT
// and keeps the driver until RELEASE-EVENT is set (or the process is killed).
// Exit 0: initialised; 10: refused as "Used by another ASIO host\n"; 11: any
// other init failure; 12: no driver object; 13: an event could not be used.
XQT_CHILD_COMMAND(asio_host_init) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  IASIO* driver = xqt::create_driver();
  if (!driver) return 12;
  int code = 0;
  if (driver->init(nullptr) != ASIOTrue) {
    std::string text = xqt::error_text(driver);
    code = text == "Used by another ASIO host\n" ? 10 : 11;
    if (code == 11) std::fprintf(stderr, "asio_host_init: %s", text.c_str());
  } else if (args.size() >= 2) {
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, args[0].c_str());
    HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, args[1].c_str());
    if (!ready || !release || !SetEvent(ready) || WaitForSingleObject(release, 60000) != WAIT_OBJECT_0) code = 13;
  }
  driver->Release();
  CoUninitialize();
  return code;
}
