// Classic event-trace providers. A machine-wide control table in the runtime
// folder holds each provider's enable state; a trace controller changes it and
// bumps a futex word, and a watcher thread in every process that registered
// providers delivers the enable and disable callbacks. Records are text lines
// in the system root's trace folder.
#include "platform/trace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/internal/object.h"
#include "platform/sysroot.h"

namespace {

constexpr uint32_t kSlots = 256;

struct Entry {
  GUID guid;
  uint32_t used;
  uint32_t enabled;
  uint32_t level;
  uint32_t flags;
  uint32_t session;  // bumped at every enable, so a re-enable is seen as new
};

struct ControlTable {
  std::atomic<uint32_t> generation;
  uint32_t reserved[15];
  Entry entries[kSlots];
};

bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

std::string guid_text(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

class Control {
 public:
  static Control& get() {
    static Control* c = new Control;
    return *c;
  }
  ControlTable* table() { return table_; }
  int fd() const { return fd_; }

  // Finds (or with `add`, makes) the slot of a provider. Caller holds the file lock.
  int slot(const GUID& g, bool add) {
    for (uint32_t i = 0; i < kSlots; ++i)
      if (table_->entries[i].used && same_guid(table_->entries[i].guid, g)) return static_cast<int>(i);
    if (!add) return -1;
    for (uint32_t i = 0; i < kSlots; ++i)
      if (!table_->entries[i].used) {
        table_->entries[i] = Entry{};
        table_->entries[i].guid = g;
        table_->entries[i].used = 1;
        return static_cast<int>(i);
      }
    return -1;
  }

 private:
  Control() {
    std::string path = xq::sysroot::runtime_subdir("trace") + "/control";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0 && ftruncate(fd_, sizeof(ControlTable)) == 0) {
      void* p = mmap(nullptr, sizeof(ControlTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
      if (p != MAP_FAILED) table_ = static_cast<ControlTable*>(p);
    }
    if (!table_) {
      std::fprintf(stderr, "xq: trace control table unavailable: %s\n", std::strerror(errno));
      std::abort();
    }
  }
  int fd_ = -1;
  ControlTable* table_ = nullptr;
};

class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() { flock(fd_, LOCK_UN); }

 private:
  int fd_;
};

// Logger handles: slot + 1 in the high bits, then the level and the flags.
TRACEHANDLE make_logger(int slot, uint32_t level, uint32_t flags) {
  return (static_cast<TRACEHANDLE>(slot + 1) << 40) | (static_cast<TRACEHANDLE>(level & 0xFF) << 32) | flags;
}
int logger_slot(TRACEHANDLE h) { return static_cast<int>((h >> 40) & 0xFFFF) - 1; }

struct Provider {
  TRACEHANDLE reg = 0;
  GUID guid{};
  WMIDPREQUEST callback = nullptr;
  void* context = nullptr;
  uint32_t delivered_session = 0;  // 0: nothing delivered, or disabled since
};

class Providers {
 public:
  static Providers& get() {
    static Providers* p = new Providers;
    return *p;
  }

  TRACEHANDLE add(const GUID& g, WMIDPREQUEST cb, void* ctx) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Provider p;
    p.reg = ++next_;
    p.guid = g;
    p.callback = cb;
    p.context = ctx;
    list_.push_back(p);
    // A provider enabled before it registered hears of it at once.
    deliver_locked();
    if (!watcher_) {
      watcher_ = true;
      std::thread([this] { watch(); }).detach();
    }
    return p.reg;
  }

  bool remove(TRACEHANDLE reg) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto it = list_.begin(); it != list_.end(); ++it)
      if (it->reg == reg) {
        list_.erase(it);
        return true;
      }
    return false;
  }

 private:
  Provider* find(TRACEHANDLE reg) {
    for (Provider& p : list_)
      if (p.reg == reg) return &p;
    return nullptr;
  }

  // Calls each provider whose enable state changed since its last delivery.
  void deliver_locked() {
    Control& c = Control::get();
    std::vector<TRACEHANDLE> regs;
    for (const Provider& p : list_) regs.push_back(p.reg);
    for (TRACEHANDLE reg : regs) {
      Provider* p = find(reg);  // a callback may have unregistered it
      if (!p) continue;
      Entry e{};
      int s;
      {
        FileLock fl(c.fd());
        s = c.slot(p->guid, false);
        if (s >= 0) e = c.table()->entries[s];
      }
      const uint32_t want = (s >= 0 && e.enabled) ? e.session : 0;
      if (want == p->delivered_session) continue;
      p->delivered_session = want;
      WNODE_HEADER w{};
      w.BufferSize = sizeof w;
      w.Guid = p->guid;
      ULONG size = sizeof w;
      WMIDPREQUEST cb = p->callback;
      void* ctx = p->context;
      if (want) {
        w.HistoricalContext = make_logger(s, e.level, e.flags);
        cb(WMI_ENABLE_EVENTS, ctx, &size, &w);
      } else {
        cb(WMI_DISABLE_EVENTS, ctx, &size, &w);
      }
    }
  }

  void watch() {
    std::atomic<uint32_t>* gen = &Control::get().table()->generation;
    for (;;) {
      uint32_t seen = gen->load(std::memory_order_acquire);
      {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        deliver_locked();
      }
      xq::k::futex_wait(gen, seen, -1);
    }
  }

  std::recursive_mutex mutex_;
  std::vector<Provider> list_;
  TRACEHANDLE next_ = 0;
  bool watcher_ = false;
};

// Appends one line to the provider's record file.
class Records {
 public:
  static Records& get() {
    static Records* r = new Records;
    return *r;
  }
  void write(int slot, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (slot < 0 || slot >= static_cast<int>(kSlots)) return;
    if (fds_[slot] < 0) {
      GUID g = Control::get().table()->entries[slot].guid;
      std::string path = xq::trace::records_path(g);
      fds_[slot] = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    if (fds_[slot] >= 0) {
      ssize_t n = ::write(fds_[slot], line.data(), line.size());
      (void)n;
    }
  }

 private:
  Records() {
    for (int& fd : fds_) fd = -1;
  }
  std::mutex mutex_;
  int fds_[kSlots];
};

// The logger handle names an enabled provider, or the call fails.
bool live_logger(TRACEHANDLE h, int* slot) {
  int s = logger_slot(h);
  if (h == 0 || s < 0 || s >= static_cast<int>(kSlots)) return false;
  const Entry& e = Control::get().table()->entries[s];
  if (!e.used || !e.enabled) return false;
  *slot = s;
  return true;
}

std::string line_head(const char* kind) {
    timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t;
  localtime_r(&ts.tv_sec, &t);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03ld pid=%d tid=%u %s", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000, getpid(),
                static_cast<unsigned>(xq::k::owner_id() & 0xFFFFFFFFu), kind);
  return buf;
}

void append_hex(std::string* out, const void* data, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) {
    out->push_back(kHex[p[i] >> 4]);
    out->push_back(kHex[p[i] & 15]);
  }
}

}  // namespace

namespace xq::trace {

bool enable(const GUID& provider, UCHAR level, ULONG flags) {
  Control& c = Control::get();
  {
    FileLock fl(c.fd());
    int s = c.slot(provider, true);
    if (s < 0) return false;
    Entry& e = c.table()->entries[s];
    e.enabled = 1;
    e.level = level;
    e.flags = flags;
    e.session = c.table()->generation.load() + 1;
    c.table()->generation.fetch_add(1, std::memory_order_release);
  }
  xq::k::futex_wake(&c.table()->generation);
  return true;
}

bool disable(const GUID& provider) {
  Control& c = Control::get();
  {
    FileLock fl(c.fd());
    int s = c.slot(provider, false);
    if (s < 0) return true;
    c.table()->entries[s].enabled = 0;
    c.table()->generation.fetch_add(1, std::memory_order_release);
  }
  xq::k::futex_wake(&c.table()->generation);
  return true;
}

std::string records_path(const GUID& provider) {
  std::string dir = xq::sysroot::root() + "/trace";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir + "/" + guid_text(provider) + ".log";
}

}  // namespace xq::trace

XQ_API ULONG WINAPI RegisterTraceGuidsW(WMIDPREQUEST RequestAddress, PVOID RequestContext, LPCGUID ControlGuid,
                                        ULONG GuidCount, PTRACE_GUID_REGISTRATION TraceGuidReg, LPCWSTR, LPCWSTR,
                                        PTRACEHANDLE RegistrationHandle) {
  if (!RequestAddress || !ControlGuid || !RegistrationHandle || (GuidCount && !TraceGuidReg))
    return ERROR_INVALID_PARAMETER;
  for (ULONG i = 0; i < GuidCount; ++i) {
    if (!TraceGuidReg[i].Guid) return ERROR_INVALID_PARAMETER;
    TraceGuidReg[i].RegHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(i + 1));
  }
  *RegistrationHandle = Providers::get().add(*ControlGuid, RequestAddress, RequestContext);
  return ERROR_SUCCESS;
}

XQ_API ULONG WINAPI RegisterTraceGuidsA(WMIDPREQUEST RequestAddress, PVOID RequestContext, LPCGUID ControlGuid,
                                        ULONG GuidCount, PTRACE_GUID_REGISTRATION TraceGuidReg, LPCSTR, LPCSTR,
                                        PTRACEHANDLE RegistrationHandle) {
  return RegisterTraceGuidsW(RequestAddress, RequestContext, ControlGuid, GuidCount, TraceGuidReg, nullptr, nullptr,
                             RegistrationHandle);
}

XQ_API ULONG WINAPI UnregisterTraceGuids(TRACEHANDLE RegistrationHandle) {
  return Providers::get().remove(RegistrationHandle) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

XQ_API TRACEHANDLE WINAPI GetTraceLoggerHandle(PVOID Buffer) {
  if (!Buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ~static_cast<TRACEHANDLE>(0);
  }
  return static_cast<PWNODE_HEADER>(Buffer)->HistoricalContext;
}

XQ_API UCHAR WINAPI GetTraceEnableLevel(TRACEHANDLE TraceHandle) {
  SetLastError(ERROR_SUCCESS);
  if (logger_slot(TraceHandle) < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<UCHAR>((TraceHandle >> 32) & 0xFF);
}

XQ_API ULONG WINAPI GetTraceEnableFlags(TRACEHANDLE TraceHandle) {
  SetLastError(ERROR_SUCCESS);
  if (logger_slot(TraceHandle) < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<ULONG>(TraceHandle & 0xFFFFFFFFu);
}

XQ_API ULONG WINAPI TraceMessageVa(TRACEHANDLE LoggerHandle, ULONG, LPCGUID MessageGuid, USHORT MessageNumber,
                                   va_list args) {
  int slot;
  if (!live_logger(LoggerHandle, &slot)) return ERROR_INVALID_HANDLE;
  std::string line = line_head("message");
  line += " guid=" + (MessageGuid ? guid_text(*MessageGuid) : std::string("-"));
  line += " n=" + std::to_string(MessageNumber) + " args=";
  bool first = true;
  for (;;) {
    const void* data = va_arg(args, const void*);
    if (!data) break;
    SIZE_T size = va_arg(args, SIZE_T);
    if (size > 0xFFFF) return ERROR_INVALID_PARAMETER;
    if (!first) line.push_back(',');
    first = false;
    append_hex(&line, data, size);
  }
  line.push_back('\n');
  Records::get().write(slot, line);
  return ERROR_SUCCESS;
}

XQ_API ULONG WINAPIV TraceMessage(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid,
                                  USHORT MessageNumber, ...) {
  va_list args;
  va_start(args, MessageNumber);
  ULONG r = TraceMessageVa(LoggerHandle, MessageFlags, MessageGuid, MessageNumber, args);
  va_end(args);
  return r;
}

XQ_API ULONG WINAPI TraceEvent(TRACEHANDLE TraceHandle, PEVENT_TRACE_HEADER EventTrace) {
  if (!EventTrace || EventTrace->Size < sizeof(EVENT_TRACE_HEADER)) return ERROR_INVALID_PARAMETER;
  int slot;
  if (!live_logger(TraceHandle, &slot)) return ERROR_INVALID_HANDLE;
  std::string line = line_head("event");
  line += " guid=" + guid_text(EventTrace->Guid) + " type=" + std::to_string(EventTrace->Class.Type) +
          " level=" + std::to_string(EventTrace->Class.Level) + " data=";
  append_hex(&line, EventTrace + 1, EventTrace->Size - sizeof(EVENT_TRACE_HEADER));
  line.push_back('\n');
  Records::get().write(slot, line);
  return ERROR_SUCCESS;
}
