// File mappings on the paging file: named ones are payloads of named blocks
// (files of the runtime folder), unnamed ones are memfds. Views map the
// backing file again, so each view has its own address and protection, and
// each keeps its section alive after the mapping's handles are closed.
#include "platform/mapping.h"

#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <map>
#include <mutex>
#include <new>

#include "platform/internal/named.h"
#include "platform/internal/object.h"
#include "platform/internal/wide.h"

namespace xq::k {
namespace {

constexpr uint64_t kAllocationGranularity = 64 * 1024;
constexpr DWORD kSectionMapWrite = FILE_MAP_WRITE;
constexpr DWORD kSectionMapRead = FILE_MAP_READ;

// The memory behind a mapping: shared by the mapping's handles and its views.
class Section {
 public:
  // A named section: its payload in the named block's file.
  explicit Section(std::shared_ptr<NamedBlock> block)
      : block_(std::move(block)), fd_(block_->fd()), offset_(NamedBlock::data_offset()), size_(block_->data_size()),
        protect_(static_cast<DWORD>(block_->state()->max_count.load(std::memory_order_acquire))) {}
  // An unnamed section: a memfd of its own.
  Section(int fd, uint64_t size, DWORD protect) : fd_(fd), offset_(0), size_(size), protect_(protect) {}
  ~Section() {
    if (!block_ && fd_ >= 0) close(fd_);
  }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

  int fd() const { return fd_; }
  uint64_t file_offset() const { return offset_; }
  uint64_t size() const { return size_; }
  DWORD protect() const { return protect_; }

 private:
  std::shared_ptr<NamedBlock> block_;  // holds the name while the section lives
  int fd_;
  uint64_t offset_;
  uint64_t size_;
  DWORD protect_;
};

class MappingObject : public Object {
 public:
  MappingObject(std::shared_ptr<Section> section, DWORD access)
      : Object(ObjType::Mapping), section_(std::move(section)), access_(access) {}
  const std::shared_ptr<Section>& section() const { return section_; }
  DWORD access() const { return access_; }

 private:
  std::shared_ptr<Section> section_;
  DWORD access_;  // FILE_MAP_* rights of the handle
};

struct View {
  size_t length = 0;
  std::shared_ptr<Section> section;
};

// Every view of this process, by base address.
struct ViewTable {
  std::mutex mutex;
  std::map<uintptr_t, View> views;
};

ViewTable& view_table() {
  static ViewTable* t = new ViewTable;  // views may be unmapped from static destructors
  return *t;
}

// A named mapping keeps its page protection in its shared state block: mappings
// are not waitable, so the state's words are free for it.
void init_mapping_state(SyncState* s, const void* arg) {
  s->max_count.store(static_cast<int32_t>(*static_cast<const DWORD*>(arg)), std::memory_order_release);
}

// What the paging file can back, as Windows' commit limit: memory plus swap.
uint64_t commit_limit() {
  struct sysinfo si {};
  if (sysinfo(&si) != 0) return UINT64_MAX;
  uint64_t unit = si.mem_unit ? si.mem_unit : 1;
  return (static_cast<uint64_t>(si.totalram) + static_cast<uint64_t>(si.totalswap)) * unit;
}

HANDLE fail(DWORD error) {
  SetLastError(error);
  return nullptr;
}

HANDLE insert_mapping(std::shared_ptr<Section> section, DWORD access) {
  HANDLE h = insert_handle(std::make_shared<MappingObject>(std::move(section), access));
  if (!h) return fail(ERROR_TOO_MANY_OPEN_FILES);
  return h;
}

std::shared_ptr<Section> create_unnamed(uint64_t size, DWORD protect, DWORD* error) {
  int fd = memfd_create("xq-mapping", MFD_CLOEXEC);
  if (fd < 0) {
    *error = errno == EMFILE || errno == ENFILE ? ERROR_TOO_MANY_OPEN_FILES : ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  // A new file reads as zeros: new mappings are zero-filled.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  try {
    return std::make_shared<Section>(fd, size, protect);
  } catch (...) {
    close(fd);
    throw;
  }
}

HANDLE create_mapping(HANDLE file, DWORD protect_flags, DWORD size_high, DWORD size_low, const WCHAR* name) {
  try {
    if (file != INVALID_HANDLE_VALUE) {
      // Mappings of real files are not needed by the system.
      std::shared_ptr<Object> object = lookup_handle(file);
      return fail(object && object->type() == ObjType::File ? ERROR_NOT_SUPPORTED : ERROR_INVALID_HANDLE);
    }
    const DWORD protect = protect_flags & ~static_cast<DWORD>(SEC_COMMIT);
    if (protect != PAGE_READONLY && protect != PAGE_READWRITE) return fail(ERROR_INVALID_PARAMETER);
    const uint64_t size = (static_cast<uint64_t>(size_high) << 32) | size_low;
    if (size == 0) return fail(ERROR_INVALID_PARAMETER);  // the paging file has no size of its own

    std::u16string stripped;
    switch (check_object_name(name, &stripped)) {
      case NameCheck::TooLong:
        return fail(ERROR_FILENAME_EXCED_RANGE);
      case NameCheck::BadPath:
        return fail(ERROR_PATH_NOT_FOUND);
      default:
        break;
    }
    if (size > commit_limit()) return fail(ERROR_COMMITMENT_LIMIT);

    std::shared_ptr<Section> section;
    bool existed = false;
    if (stripped.empty()) {
      DWORD error = ERROR_SUCCESS;
      section = create_unnamed(size, protect, &error);
      if (!section) return fail(error);
    } else {
      // An existing mapping keeps its own size and protection.
      NamedResult r = named_create(ObjType::Mapping, stripped, size, &init_mapping_state, &protect);
      if (!r.block) return fail(r.error);
      existed = r.existed;
      section = std::make_shared<Section>(std::move(r.block));
    }
    HANDLE h = insert_mapping(std::move(section), FILE_MAP_ALL_ACCESS);
    if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

HANDLE open_mapping(DWORD access, const WCHAR* name) {
  try {
    if (!name) return fail(ERROR_INVALID_PARAMETER);
    std::u16string stripped;
    switch (check_object_name(name, &stripped)) {
      case NameCheck::TooLong:
        return fail(ERROR_FILENAME_EXCED_RANGE);
      case NameCheck::BadPath:
        return fail(ERROR_PATH_NOT_FOUND);
      case NameCheck::Unnamed:
        return fail(ERROR_INVALID_PARAMETER);
      case NameCheck::Ok:
        break;
    }
    NamedResult r = named_open(ObjType::Mapping, stripped);
    if (!r.block) return fail(r.error);
    HANDLE h = insert_mapping(std::make_shared<Section>(std::move(r.block)), access);
    if (h) SetLastError(ERROR_SUCCESS);
    return h;
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

std::u16string narrow_name(LPCSTR name) { return name ? utf8_to_u16(name) : std::u16string(); }

}  // namespace
}  // namespace xq::k

using namespace xq::k;

XQ_API HANDLE WINAPI CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD flProtect, DWORD dwMaximumSizeHigh,
                                        DWORD dwMaximumSizeLow, LPCWSTR lpName) {
  return create_mapping(hFile, flProtect, dwMaximumSizeHigh, dwMaximumSizeLow, lpName);
}

XQ_API HANDLE WINAPI CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES sa, DWORD flProtect,
                                        DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCSTR lpName) {
  try {
    std::u16string name = narrow_name(lpName);
    return CreateFileMappingW(hFile, sa, flProtect, dwMaximumSizeHigh, dwMaximumSizeLow,
                              lpName ? name.c_str() : nullptr);
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

XQ_API HANDLE WINAPI OpenFileMappingW(DWORD dwDesiredAccess, BOOL, LPCWSTR lpName) {
  return open_mapping(dwDesiredAccess, lpName);
}

XQ_API HANDLE WINAPI OpenFileMappingA(DWORD dwDesiredAccess, BOOL inherit, LPCSTR lpName) {
  try {
    std::u16string name = narrow_name(lpName);
    return OpenFileMappingW(dwDesiredAccess, inherit, lpName ? name.c_str() : nullptr);
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

XQ_API LPVOID WINAPI MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                                   DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap) {
  try {
    auto mapping = std::dynamic_pointer_cast<MappingObject>(lookup_handle(hFileMappingObject));
    if (!mapping) return fail(ERROR_INVALID_HANDLE);
    const std::shared_ptr<Section>& section = mapping->section();

    // FILE_MAP_ALL_ACCESS maps as FILE_MAP_WRITE. A copy view only reads the
    // section; its writes stay in this view.
    const bool write = (dwDesiredAccess & FILE_MAP_WRITE) != 0;
    const bool copy = !write && (dwDesiredAccess & FILE_MAP_COPY) != 0;
    if (!write && !copy && (dwDesiredAccess & FILE_MAP_READ) == 0) return fail(ERROR_INVALID_PARAMETER);
    if ((mapping->access() & (write ? kSectionMapWrite : kSectionMapRead)) == 0) return fail(ERROR_ACCESS_DENIED);
    if (write && section->protect() != PAGE_READWRITE) return fail(ERROR_ACCESS_DENIED);

    const uint64_t offset = (static_cast<uint64_t>(dwFileOffsetHigh) << 32) | dwFileOffsetLow;
    if (offset % kAllocationGranularity != 0) return fail(ERROR_MAPPED_ALIGNMENT);
    if (offset >= section->size()) return fail(ERROR_ACCESS_DENIED);
    const uint64_t available = section->size() - offset;
    const uint64_t length = dwNumberOfBytesToMap ? dwNumberOfBytesToMap : available;
    if (length > available) return fail(ERROR_ACCESS_DENIED);

    int prot = write || copy ? PROT_READ | PROT_WRITE : PROT_READ;
    void* base = mmap(nullptr, static_cast<size_t>(length), prot, copy ? MAP_PRIVATE : MAP_SHARED, section->fd(),
                      static_cast<off_t>(section->file_offset() + offset));
    if (base == MAP_FAILED) return fail(ERROR_NOT_ENOUGH_MEMORY);
    try {
      ViewTable& t = view_table();
      std::lock_guard<std::mutex> lock(t.mutex);
      t.views[reinterpret_cast<uintptr_t>(base)] = View{static_cast<size_t>(length), section};
    } catch (...) {
      munmap(base, static_cast<size_t>(length));
      throw;
    }
    return base;
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

XQ_API BOOL WINAPI UnmapViewOfFile(LPCVOID lpBaseAddress) {
  View view;
  uintptr_t base = 0;
  {
    ViewTable& t = view_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Any address inside a view names it, as on Windows.
    const uintptr_t a = reinterpret_cast<uintptr_t>(lpBaseAddress);
    auto it = t.views.upper_bound(a);
    if (a == 0 || it == t.views.begin() || a - std::prev(it)->first >= std::prev(it)->second.length) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    --it;
    base = it->first;
    view = std::move(it->second);
    t.views.erase(it);
  }
  munmap(reinterpret_cast<void*>(base), view.length);
  view.section.reset();  // the last view of a closed mapping ends it (outside the table lock)
  return TRUE;
}
