// Host ownership and device watch: the owner-window thread claims the
// system-wide ownership objects, runs a hidden window for the power
// broadcasts and its two timers, and gives the device-power wait.
#include <atomic>

#include "device_asio/itf_asio_driver.h"
#include "device_asio/text_copy.h"
#include "device_asio/wpp_trace.h"

DRV_TRACE_FILE(DRV_TRACE_FILE_OWNER_WINDOW);

namespace {

// The driver object of the window (set at WM_CREATE).
std::atomic<CItfAsioDriver*> g_windowDriver{nullptr};

const char kErrOwned[] = "Used by another ASIO host\n";
const char kErrResources[] = "No sufficient system resource\n";

constexpr UINT kResumeRetryMs = 100;
constexpr uint32_t kResumeChecks = 10;
constexpr DWORD kPowerPollMs = 100;

}  // namespace

DWORD WINAPI OwnerWindowThreadProc(LPVOID param) {
  static_cast<CItfAsioDriver*>(param)->OwnerWindowLoop();
  return 0;
}

LRESULT CALLBACK OwnerWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_CREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    g_windowDriver.store(static_cast<CItfAsioDriver*>(create->lpCreateParams));
    return 0;
  }
  // A close of the host's windows (taskkill without /F) is not for this one:
  // it lives until the driver ends, which posts WM_QUIT to it and waits.
  if (msg == WM_CLOSE) return 0;
  CItfAsioDriver* driver = g_windowDriver.load();
  if (driver) {
    switch (msg) {
      case WM_TIMER:
        if (wParam == TIMER_DEVICE_CHECK) {
          driver->OnDeviceCheckTimer();
          return 0;
        }
        if (wParam == TIMER_PERIOD) {
          driver->OnPeriodTimer();
          return 0;
        }
        break;
      case WM_POWERBROADCAST:
        if (wParam == PBT_APMSUSPEND) {
          driver->OnSuspend();
          return 0;
        }
        if (wParam == PBT_APMRESUMEAUTOMATIC) {
          driver->OnDeviceCheckTimer();
          return 0;
        }
        break;
      default:
        break;
    }
  }
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

void CItfAsioDriver::OwnerWindowLoop() {
  bool serialHeld = false;
  bool ownerCreated = false;
  HINSTANCE module = GetModuleHandleW(nullptr);
  bool ran = false;
  do {
    // Ownership objects are this user's: default security.
    hostOwnerMutex = CreateMutexW(nullptr, TRUE, XQ_HOST_OWNER_MUTEX_NAME);
    if (!hostOwnerMutex || GetLastError() == ERROR_ALREADY_EXISTS) {
      DRV_TRACE_WARNING("device owned by another host", GetLastError());
      CopyText(errorText, sizeof errorText, kErrOwned);
      break;
    }
    ownerCreated = true;
    ownerSerialMutex = CreateMutexW(nullptr, FALSE, XQ_OWNER_SERIAL_MUTEX_NAME);
    if (!ownerSerialMutex) {
      CopyText(errorText, sizeof errorText, kErrResources);
      break;
    }
    DWORD w = WaitForSingleObject(ownerSerialMutex, INFINITE);
    serialHeld = (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED);
    hostActiveEvent = CreateEventW(nullptr, TRUE, FALSE, XQ_HOST_ACTIVE_EVENT_NAME);
    if (!hostActiveEvent) {
      CopyText(errorText, sizeof errorText, kErrResources);
      break;
    }
    {
      DriverLock lock(this);
      SetEvent(hostActiveEvent);
    }
    WNDCLASSW wc = {};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = OwnerWindowProc;
    wc.hInstance = module;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszClassName = XQ_OWNER_WINDOW_CLASS;
    if (!RegisterClassW(&wc)) {
      DRV_TRACE_ERROR("window class not registered", GetLastError());
      CopyText(errorText, sizeof errorText, kErrResources);
      break;
    }
    HWND window = CreateWindowExW(0, XQ_OWNER_WINDOW_CLASS, WSTR(""), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, 0, 0, nullptr, nullptr, module, this);
    if (!window) {
      DRV_TRACE_ERROR("owner window not created", GetLastError());
      UnregisterClassW(XQ_OWNER_WINDOW_CLASS, module);
      CopyText(errorText, sizeof errorText, kErrResources);
      break;
    }
    ownerWindow.store(window);
    SetEvent(ownerReadyEvent);
    ran = true;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    ownerWindow.store(nullptr);
    DestroyWindow(window);
    g_windowDriver.store(nullptr);
    UnregisterClassW(XQ_OWNER_WINDOW_CLASS, module);
  } while (false);

  if (hostActiveEvent) {
    DriverLock lock(this);
    ResetEvent(hostActiveEvent);
    CloseHandle(hostActiveEvent);
    hostActiveEvent = nullptr;
  }
  if (ownerSerialMutex) {
    if (serialHeld) ReleaseMutex(ownerSerialMutex);
    CloseHandle(ownerSerialMutex);
    ownerSerialMutex = nullptr;
  }
  if (hostOwnerMutex) {
    if (ownerCreated) ReleaseMutex(hostOwnerMutex);
    CloseHandle(hostOwnerMutex);
    hostOwnerMutex = nullptr;
  }
  if (!ran) SetEvent(ownerReadyEvent);
}

void CItfAsioDriver::KillOwnerTimers() {
  HWND window = ownerWindow.load();
  if (!window) return;
  KillTimer(window, TIMER_DEVICE_CHECK);
  KillTimer(window, TIMER_PERIOD);
}

bool CItfAsioDriver::WaitDevicePowered(DWORD milliseconds) {
  DWORD begin = GetTickCount();
  for (;;) {
    BOOL powered = FALSE;
    if (!facade.GetPowerState(&powered)) return false;
    if (powered) return true;
    if (GetTickCount() - begin >= milliseconds) return false;
    Sleep(kPowerPollMs);
  }
}

void CItfAsioDriver::OnSuspend() {
  HWND window = ownerWindow.load();
  StreamLockHold hold(this);
  if (resumeRetries) KillTimer(window, TIMER_DEVICE_CHECK);
  resumeRetries = 0;
  if (state.load() != RUNNING) return;
  DRV_TRACE_INFO("suspend: stream stopped");
  StopStreaming(true);
  state.store(SUSPENDED);
  QueryPerformanceCounter(&suspendedSince);
  suspendedPeriods = 0;
  if (sampleRate && asioBufferSize) {
    UINT period = static_cast<UINT>((static_cast<uint64_t>(asioBufferSize) * 1000 + sampleRate - 1) / sampleRate);
    SetTimer(window, TIMER_PERIOD, period, nullptr);
  }
}

void CItfAsioDriver::OnPeriodTimer() {
  // A start, stop or resume under way owns the state: this tick is skipped. A
  // tick that was queued before the timer was killed does nothing either.
  if (!TryEnterCriticalSection(&streamLock)) return;
  if (state.load() == SUSPENDED && sampleRate && asioBufferSize) {
    // Timers fire every 10 ms at the fastest, and late on a busy machine: each
    // tick advances the clock by the whole buffers the time since the
    // suspension is due, so it keeps real-time pace.
    LARGE_INTEGER now{}, frequency{};
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    double seconds = static_cast<double>(now.QuadPart - suspendedSince.QuadPart) / static_cast<double>(frequency.QuadPart);
    uint64_t due = static_cast<uint64_t>(seconds * static_cast<double>(sampleRate) / asioBufferSize);
    for (; suspendedPeriods < due; ++suspendedPeriods) ProcessPeriod(true);
  }
  LeaveCriticalSection(&streamLock);
}

void CItfAsioDriver::OnDeviceCheckTimer() {
  HWND window = ownerWindow.load();
  StreamLockHold hold(this);
  if (state.load() != SUSPENDED) {
    KillOwnerTimers();
    resumeRetries = 0;
    return;
  }
  if (resumeRetries) KillTimer(window, TIMER_DEVICE_CHECK);
  BOOL powered = FALSE;
  if (!facade.GetPowerState(&powered)) {
    DRV_TRACE_ERROR("resume: power query failed", GetLastError());
    KillTimer(window, TIMER_PERIOD);
    QueueHostReset(1);
    resumeRetries = 0;
    return;
  }
  if (!powered) {
    if (++resumeRetries < kResumeChecks) {
      SetTimer(window, TIMER_DEVICE_CHECK, kResumeRetryMs, nullptr);
      return;
    }
    DRV_TRACE_ERROR("resume: device did not come back");
    KillTimer(window, TIMER_PERIOD);
    QueueHostReset(1);
    resumeRetries = 0;
    return;
  }
  KillTimer(window, TIMER_PERIOD);
  ASIOError r = StartStreaming(false);
  if (r != ASE_OK) {
    DRV_TRACE_ERROR("resume: restart failed", r);
    QueueHostReset(1);
  } else {
    DRV_TRACE_INFO("resume: stream restarted", resumeRetries);
  }
  resumeRetries = 0;
}
