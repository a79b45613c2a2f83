// Streaming benchmark: a reader of the USB audio device stand-in at 48 kHz
// with 64, 128 and 256 frames per period. Prints, per size, the period
// interval the reader sees (median, p99, largest deviation from the nominal
// period), the periods missed, and the stand-in's CPU time per period.
//
//   xq-streambench [--seconds N]   (30 s per size by default)
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "tools/bench/bench_support.h"

namespace {

// Issues one control request and waits for it. On an overlapped handle DeviceIoControl may return
// FALSE with ERROR_IO_PENDING; GetOverlappedResult then blocks until the request ends, so ov
// outlives it. Any other error skips the wait and gives false.
bool ioctl_sync(HANDLE h, DWORD code, const void* in, DWORD n) {
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD bytes = 0;
  BOOL ok = DeviceIoControl(h, code, const_cast<void*>(in), n, nullptr, 0, nullptr, &ov);
  ok = (ok || GetLastError() == ERROR_IO_PENDING) && GetOverlappedResult(h, &ov, &bytes, TRUE);
  CloseHandle(ov.hEvent);
  return ok;
}

// WriteFileEx needs a completion routine. This one has no work, but its running ends the alertable
// wait in run() with WAIT_IO_COMPLETION.
void CALLBACK written(DWORD, DWORD, OVERLAPPED*) {}

int run(uint32_t frames, double seconds, int standin_pid, const std::u16string& control) {
  const uint32_t rate = 48000, channels = 2, bps = 3;
  HANDLE h = CreateFileW(control.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open the device: %u\n", GetLastError());
    return 1;
  }
  ioctl_sync(h, 0x222004, &rate, 4);
  // Packed to 4 * 4 + 2 = 18 bytes, the length passed below; padding would make it 20. The
  // percentage is integer arithmetic: 64 frames give 0, 128 give 3, 256 give 9. It is unsigned, so
  // frames must be at least 64.
  struct {
    uint32_t frames, in, out, percent;
    uint16_t dsd;
  } __attribute__((packed)) params{frames, 1, 1, (frames - 64) * 100 / 1984, 0};
  if (!ioctl_sync(h, 0x222044, &params, 18) || !ioctl_sync(h, 0x222048, nullptr, 0)) {
    std::fprintf(stderr, "cannot start the stream\n");
    CloseHandle(h);
    return 1;
  }
  const DWORD block = frames * channels * bps;
  std::vector<BYTE> in[2] = {std::vector<BYTE>(block), std::vector<BYTE>(block)};
  std::vector<BYTE> out[2] = {std::vector<BYTE>(block), std::vector<BYTE>(block)};
  OVERLAPPED rov[2] = {}, wov[2] = {};
  // Both reads are queued before the measured part begins, so a second buffer is already waiting
  // when the first completes.
  for (int i = 0; i < 2; ++i) {
    rov[i].hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ReadFile(h, in[i].data(), block, nullptr, &rov[i]);
  }
  bench::StandInWindow window(standin_pid);
  window.begin();
  ioctl_sync(h, 0x222064, nullptr, 0);
  // The reader runs as the device driver's streaming thread does: "Pro Audio", high priority.
  DWORD task = 0;
  HANDLE mm = AvSetMmThreadCharacteristicsW(u"Pro Audio", &task);
  if (mm) AvSetMmThreadPriority(mm, AVRT_PRIORITY_HIGH);
  const double nominal_ns = frames * 1e9 / rate;
  const size_t periods = static_cast<size_t>(seconds * rate / frames);
  std::vector<int64_t> stamps;
  stamps.reserve(periods + 1);
  int slot = 0;
  for (size_t n = 0; n < periods; ++n) {
    DWORD bytes = 0;
    // Alertable, as the driver's streaming thread waits; the playback routines run here.
    while (WaitForSingleObjectEx(rov[slot].hEvent, 5000, TRUE) == WAIT_IO_COMPLETION) {
    }
    // Does not wait: if the 5 s wait above timed out, the read is still pending, this fails and
    // the loop ends early.
    if (!GetOverlappedResult(h, &rov[slot], &bytes, FALSE)) {
      std::fprintf(stderr, "read failed: %u\n", GetLastError());
      break;
    }
    // Stamped before the write and the new read, so their cost does not delay this stamp.
    stamps.push_back(bench::mono_ns());
    WriteFileEx(h, out[slot].data(), block, &wov[slot], written);
    // Queued again behind the other slot's read, so the two slots complete in turn and the toggle
    // below follows them.
    ReadFile(h, in[slot].data(), block, nullptr, &rov[slot]);
    slot ^= 1;
  }
  if (mm) AvRevertMmThreadCharacteristics(mm);
  window.end();
  ioctl_sync(h, 0x22204C, nullptr, 0);
  ioctl_sync(h, 0x222050, nullptr, 0);
  CloseHandle(h);
  // Runs completion routines still queued to this thread while wov exists.
  SleepEx(0, TRUE);
  for (auto& o : rov) CloseHandle(o.hEvent);

  std::vector<double> intervals;
  for (size_t i = 1; i < stamps.size(); ++i) intervals.push_back((stamps[i] - stamps[i - 1]) / 1e3);
  bench::Summary iv = bench::summarise(intervals);
  double worst = 0;
  // Early and late both count: at 64 frames (1333.3 us) an interval of 1400 us deviates by 66.7
  // us.
  for (double v : intervals) worst = std::max(worst, std::fabs(v - nominal_ns / 1e3));
  std::printf("%5u frames  nominal %8.1f us  median %8.1f us  p99 %8.1f us  max deviation %8.1f us  "
              "periods %zu  missed %llu (capture lost), %llu (playback silent)  stand-in CPU %.2f us/period\n",
              frames, nominal_ns / 1e3, iv.median, iv.p99, worst, stamps.size(),
              static_cast<unsigned long long>(window.delta("capture_lost")),
              static_cast<unsigned long long>(window.delta("play_silent")), window.cpu_us_per_period());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = bench::seconds_option(argc, argv, 30);
  bench::StandInMachine machine("xq-streambench", "lark");
  if (!machine.ok()) return 1;
  std::u16string control;
  HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
  SP_DEVICE_INTERFACE_DATA itf{};
  itf.cbSize = sizeof itf;
  alignas(8) BYTE buf[528];
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf);
  // This is the size of the fixed structure, not of the buffer; sizeof buf in the call below
  // bounds the path.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, 0, &itf) &&
      SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, sizeof buf, nullptr, nullptr)) {
    std::u16string path = detail->DevicePath;
    // Replaces the tail of the path: X\{3511542A...} becomes X\asio. Without a match find gives
    // npos, and \asio is appended to the whole path.
    control = path.substr(0, path.find(u"\\{3511542A")) + u"\\asio";
  }
  SetupDiDestroyDeviceInfoList(set);
  // With no interface found, rc = 1 skips each run; a run that fails stops the later sizes the
  // same way.
  int rc = control.empty() ? 1 : 0;
  std::printf("stream bench: 48000 Hz, XQ-Lark (2 in, 2 out, 24-bit), %.0f s per size\n", seconds);
  for (uint32_t frames : {64u, 128u, 256u})
    if (!rc) rc = run(frames, seconds, machine.pid(), control);
  return rc;
}
