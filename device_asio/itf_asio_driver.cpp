// The driver object: creation and destruction, init, the state machine's
// shared operations (device choice and configuration, the device-ready test,
// the reset request) and the simple IASIO methods.
#include "device_asio/itf_asio_driver.h"

#include <cstring>
#include <new>

#include "device_asio/control_panel.h"
#include "device_asio/driver_ids.h"
#include "device_asio/text_copy.h"
#include "device_asio/wpp_trace.h"

DRV_TRACE_FILE(DRV_TRACE_FILE_DRIVER);

namespace {

// The one live driver object of the process.
std::atomic<CItfAsioDriver*> g_liveDriver{nullptr};

const char kErrInitTwice[] = "ASIO driver was initialized before this time.\n";
const char kErrResources[] = "No sufficient system resource\n";
const char kErrNoDevice[] = "No device\n";
const char kErrNoChannel[] = "No channel\n";
const char kErrBits[] = "Unsupported bits per sample.\n";

// Rates the settings key may keep after the driver ends: the DSD rates of this
// table are stored as their 32nd part, any rate not in it as 44100.
const uint32_t kNamedDsdRates[8] = {2822400, 3072000, 5644800, 6144000, 11289600, 12288000, 22579200, 24576000};
const uint32_t kNamedPcmRates[11] = {32000, 44100, 48000, 88200, 96000, 176400, 192000,
                                     352800, 384000, 705600, 768000};

template <size_t N>
bool InTable(const uint32_t (&table)[N], uint32_t v) {
  for (uint32_t r : table)
    if (r == v) return true;
  return false;
}

}  // namespace

const char* DriverStateName(int32_t state) {
  switch (state) {
    case LOADED: return "LOADED";
    case INITIALIZED: return "INITIALIZED";
    case PREPARED: return "PREPARED";
    case RUNNING: return "RUNNING";
    default: return "Unknown";
  }
}

const char* AsioErrorName(ASIOError error) {
  switch (error) {
    case ASE_OK: return "ASE_OK";
    case ASE_SUCCESS: return "ASE_SUCCESS";
    case ASE_NotPresent: return "ASE_NotPresent";
    case ASE_HWMalfunction: return "ASE_HWMalfunction";
    case ASE_InvalidParameter: return "ASE_InvalidParameter";
    case ASE_InvalidMode: return "ASE_InvalidMode";
    case ASE_SPNotAdvancing: return "ASE_SPNotAdvancing";
    case ASE_NoClock: return "ASE_NoClock";
    case ASE_NoMemory: return "ASE_NoMemory";
    default: return "Unknown";
  }
}

// Locks -------------------------------------------------------------------------

DriverLock::DriverLock(CItfAsioDriver* driver) : mutex_(driver->driverMutex) {
  if (!mutex_) return;
  DWORD r = WaitForSingleObject(mutex_, INFINITE);
  if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) mutex_ = nullptr;  // not taken: nothing to release
}

DriverLock::~DriverLock() {
  if (mutex_) ReleaseMutex(mutex_);
}

StreamLockHold::StreamLockHold(CItfAsioDriver* driver) : driver_(driver) {
  EnterCriticalSection(&driver_->streamLock);
  ++driver_->streamLockDepth;
}

StreamLockHold::~StreamLockHold() {
  uint32_t resets = 0;
  if (--driver_->streamLockDepth == 0) {
    resets = driver_->deferredResetMask;
    driver_->deferredResetMask = 0;
  }
  LeaveCriticalSection(&driver_->streamLock);
  // One request says it all: a device or rate change (1) covers a buffer-size change (0).
  if (resets) driver_->RequestHostReset((resets & 2) ? 1 : 0);
}

void CItfAsioDriver::QueueHostReset(DWORD reason) { deferredResetMask |= 1u << (reason ? 1 : 0); }

void CItfAsioDriver::LockDriver() {
  if (driverMutex) WaitForSingleObject(driverMutex, INFINITE);  // abandoned counts as taken
}

void CItfAsioDriver::UnlockDriver() {
  if (driverMutex) ReleaseMutex(driverMutex);
}

// Creation and destruction --------------------------------------------------------

CUnknown* CItfAsioDriver::CreateInstance(LPUNKNOWN outer, HRESULT* hr) {
  if (g_liveDriver.load()) return nullptr;
  CItfAsioDriver* driver = new (std::nothrow) CItfAsioDriver(outer, hr);
  if (!driver) return nullptr;
  g_liveDriver.store(driver);
  return driver;
}

CItfAsioDriver::CItfAsioDriver(LPUNKNOWN outer, HRESULT* hr) : CUnknown("CItfAsioDriver", outer, hr) {
  // Made once for the object's life: the owner-window thread may use it as soon as it runs.
  InitializeCriticalSection(&streamLock);
  WppInit(XQ_TRACE_PROVIDER_NAME);
  DRV_TRACE_INFO("driver object created");
}

CItfAsioDriver::~CItfAsioDriver() {
  DRV_TRACE_INFO("driver object ends", DriverStateName(state.load()));
  // The local stream ends whatever the device's power; the device's own stop
  // request is sent all the same (a failure is only traced).
  {
    int32_t s = state.load();
    if (s == RUNNING || s == SUSPENDED) {
      {
        StreamLockHold hold(this);
        stopRequested.store(1);
        if (stopEvent) SetEvent(stopEvent);
      }
      KillOwnerTimers();
      StreamLockHold hold(this);
      StopStreaming(true);
    }
    if (state.load() == PREPARED) disposeBuffers();
  }
  JoinCutOffThread(INFINITE);

  NormaliseStoredRate();
  EndOwnerThread();
  if (stopEvent) CloseHandle(stopEvent);
  stopEvent = nullptr;
  EndSettingsWatch();
  if (driverMutex) CloseHandle(driverMutex);
  driverMutex = nullptr;

  WppCleanup();
  g_liveDriver.store(nullptr);
  FreeBuffers();
  facade.CloseAll();
  DeleteCriticalSection(&streamLock);
}

// The key never keeps a DSD rate or an unknown rate after the driver ends.
void CItfAsioDriver::NormaliseStoredRate() {
  DriverLock lock(this);
  DWORD stored = settings.getSamplingRate();
  DWORD normal = stored;
  if (InTable(kNamedDsdRates, stored)) normal = stored / 32;
  else if (!InTable(kNamedPcmRates, stored)) normal = kDefaultSamplingRate;
  if (normal != stored) {
    settings.setSamplingRate(normal);
    sampleRate = appliedRate = normal;
    DRV_TRACE_INFO("stored rate normalised", stored, normal);
  }
}

void CItfAsioDriver::EndOwnerThread() {
  if (ownerThread) {
    // Asked again until it ends: the thread may not have its window yet, or be
    // between messages when the first request comes; a request too many is harmless.
    const DWORD thread = GetThreadId(ownerThread);
    do {
      HWND window = ownerWindow.load();
      if (!window || !PostMessageW(window, WM_QUIT, 0, 0)) PostThreadMessageW(thread, WM_QUIT, 0, 0);
    } while (WaitForSingleObject(ownerThread, 200) == WAIT_TIMEOUT);
    CloseHandle(ownerThread);
    ownerThread = nullptr;
  }
  if (ownerReadyEvent) CloseHandle(ownerReadyEvent);
  ownerReadyEvent = nullptr;
}

void CItfAsioDriver::EndSettingsWatch() {
  if (settingsThread) {
    // The thread ends at once when it has no stop event, so it can always be waited for.
    if (settings.settingsStopEvent) SetEvent(settings.settingsStopEvent);
    WaitForSingleObject(settingsThread, INFINITE);
    CloseHandle(settingsThread);
    settingsThread = nullptr;
  }
  settings.close_settings_events();
  watchContext = {};
}

void CItfAsioDriver::CleanUpFailedInit() {
  EndOwnerThread();
  if (stopEvent) CloseHandle(stopEvent);
  stopEvent = nullptr;
  EndSettingsWatch();
  // The device chosen on the way is not kept open by a driver that stays LOADED.
  facade.CloseAll();
  inputCount = outputCount = 0;
  if (driverMutex) CloseHandle(driverMutex);
  driverMutex = nullptr;
}

// COM identity ----------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CItfAsioDriver::NonDelegatingQueryInterface(REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  if (IsEqualIID(riid, CLSID_ItfAsioDriver)) return GetInterface(static_cast<IASIO*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// init and the simple methods --------------------------------------------------------

ASIOBool CItfAsioDriver::init(void* /*sysHandle*/) {
  if (state.load() != LOADED) {
    CopyText(errorText, sizeof errorText, kErrInitTwice);
    return ASIOFalse;
  }
  const char* failure = nullptr;
  do {
    pendingRate = 0;
    std::memset(&ioFormat, 0, sizeof ioFormat);
    if (driverMutex) CloseHandle(driverMutex);
    // Default security: the mutex is this user's object; the handle is inheritable.
    SECURITY_ATTRIBUTES sa = {};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = nullptr;
    sa.bInheritHandle = TRUE;
    driverMutex = CreateMutexW(&sa, FALSE, XQ_DRIVER_MUTEX_NAME);
    if (!driverMutex) {
      failure = kErrResources;
      break;
    }
    ownerReadyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ownerReadyEvent) {
      failure = kErrResources;
      break;
    }
    ownerThread = CreateThread(nullptr, 0, OwnerWindowThreadProc, this, 0, nullptr);
    if (!ownerThread) {
      failure = kErrResources;
      break;
    }
    WaitForSingleObject(ownerReadyEvent, INFINITE);
    if (!ownerWindow.load()) break;  // the thread has set the text
    if (!settings.create_settings_events()) {
      failure = kErrResources;
      break;
    }
    ChooseDevice();
    if (devices.Empty()) {
      failure = kErrNoDevice;
      break;
    }
    if (inputCount == 0 && outputCount == 0) {
      failure = kErrNoChannel;
      break;
    }
    int32_t type = GetAsioSampleType();
    if (type < 0) {
      failure = kErrBits;
      break;
    }
    sampleType = type;
    watchContext = {};
    if (!settings.get_settings_event_handles(&watchContext.aliveEvent, &watchContext.changedEvent,
                                             &watchContext.stopEvent))
      break;
    watchContext.store = &settings;
    watchContext.target = this;
    settingsThread = CreateThread(nullptr, 0, SettingsWatchThreadProc, &watchContext, 0, nullptr);
    if (!settingsThread) break;
    stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stopEvent) break;

    state.store(INITIALIZED);
    ioFormat.FormatType = kASIOPCMFormat;
    dsdCapable = facade.IsDsdCapable();
    DRV_TRACE_INFO("initialised", inputCount, outputCount, sampleRate, sampleBits);
    return ASIOTrue;
  } while (false);

  if (failure) CopyText(errorText, sizeof errorText, failure);
  DRV_TRACE_ERROR("init failed", errorText);
  CleanUpFailedInit();
  return ASIOFalse;
}

void CItfAsioDriver::getDriverName(char* name) {
  if (name) CopyText(name, 32, XQ_DRIVER_NAME);
}

int32_t CItfAsioDriver::getDriverVersion() { return 1; }

void CItfAsioDriver::getErrorMessage(char* string) {
  if (string) CopyText(string, 124, errorText);
}

ASIOError CItfAsioDriver::controlPanel() {
  if (!LaunchControlPanel()) DRV_TRACE_ERROR("no control panel recorded");
  return ASE_OK;
}

// Device choice and configuration ------------------------------------------------------

void CItfAsioDriver::ResetByteSizes() {
  bytesPerBuffer = (deviceFrames * bytesPerSample + 3) & ~3u;
}

void CItfAsioDriver::ChooseDevice() {
  DriverLock lock(this);
  facade.CloseAll();
  int index = SelectDevice(devices, settings, selectedId);
  selectedId[XQ_SELECTED_ID_CHARS] = 0;
  if (index < 0 || devices.Empty()) {
    bufferSizeIndex = XQ_DEFAULT_BUFFER_SIZE_INDEX;
    inputCount = outputCount = 0;
    rateMin = rateMax = 0;
    selectedId[0] = 0;
    sampleBits = 32;
  } else {
    bufferSizeIndex = settings.getBufferSizeIndex();
    sampleRate = appliedRate = settings.getSamplingRate();
    ConfigureDevice();
  }
  bytesPerSample = sampleBits / 8;
  ResetByteSizes();
}

bool CItfAsioDriver::ConfigureDevice() {
  DriverLock lock(this);
  bool ok = false;
  do {
    facade.CloseAll();
    size_t at = devices.FindByInstanceId(selectedId);
    DeviceRecord* record = devices.At(at);
    if (!record) break;
    if (!facade.Open(record->controlPath, record->instanceId, record->description)) break;
    UINT low = 0, high = 0;
    facade.GetRateRange(&low, &high);
    if (low == 0 || high == 0) break;
    rateMin = low;
    rateMax = high;
    uint32_t d = 1;
    if (IsDsdFormat()) {
      if (sampleType != ASIOSTDSDInt8LSB1 && sampleType != ASIOSTDSDInt8MSB1) break;
      d = 32;
    }
    uint32_t r = sampleRate / d;
    r = r < rateMin ? rateMin : (r < rateMax ? r : rateMax);
    if (!facade.SetSampleRate(r)) break;
    sampleRate = d * r;
    inputCount = facade.GetInputCount();
    outputCount = facade.GetOutputCount();
    sampleBits = facade.GetSampleBits();
    if (!facade.Acquire()) break;
    ok = true;
  } while (false);
  if (!ok) {
    DRV_TRACE_ERROR("device not configured", selectedId);
    facade.CloseAll();
    inputCount = outputCount = 0;
  }
  return ok;
}

bool CItfAsioDriver::EnsureDeviceReady() {
  int32_t s = state.load();
  if (s == LOADED) return false;
  if (facade.Ping()) return true;
  if (s != INITIALIZED) {
    DRV_TRACE_WARNING("device not ready", DriverStateName(s));
    RequestHostReset(1);
    return false;
  }
  return ConfigureDevice();
}

LONG CItfAsioDriver::RequestHostReset(DWORD reason) {
  DriverLock lock(this);
  LONG answer = 0;
  ASIOCallbacks* cb = callbacks;
  if (cb && cb->asioMessage) {
    pendingResetReason.store(reason);
    DRV_TRACE_INFO("reset request", reason);
    answer = cb->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
  }
  return answer;
}
