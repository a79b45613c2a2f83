// The machine-wide namespace of named kernel objects (events, mutexes,
// semaphores, file mappings).
//
// A named object is a file in the runtime folder's "obj" folder, mapped into
// every process that holds a handle to it. Each such process keeps a shared
// flock on the file; an object whose file no process holds locked does not
// exist (its holders ended, crashed or not) and is replaced by the next create.
// Namespace changes are serialised by one lock file.
#pragma once

#include <memory>
#include <string>

#include "platform/internal/object.h"

namespace xq::k {

class NamedBlock {
 public:
  NamedBlock() = default;
  ~NamedBlock();
  SyncState* state() const { return state_; }
  ObjType type() const { return type_; }
  // Payload after the header page (file mappings); null when none.
  void* data() const { return data_; }
  uint64_t data_size() const { return data_size_; }
  // Where the payload starts in fd(), for further views of it.
  static uint64_t data_offset();
  int fd() const { return fd_; }
  const std::u16string& name() const { return name_; }

 private:
  friend std::shared_ptr<NamedBlock> adopt_block(int, const std::string&, const std::u16string&, ObjType, uint64_t,
                                                 DWORD*);
  std::string path_;
  std::u16string name_;
  ObjType type_ = ObjType::Other;
  int fd_ = -1;
  void* header_ = nullptr;
  SyncState* state_ = nullptr;
  void* data_ = nullptr;
  uint64_t data_size_ = 0;
};

enum class NameCheck { Ok, Unnamed, TooLong, BadPath };
// Windows rules: "Global\" and "Local\" prefixes name the one session; any
// other backslash is a missing namespace; at most MAX_PATH characters.
NameCheck check_object_name(const WCHAR* name, std::u16string* stripped);

struct NamedResult {
  std::shared_ptr<NamedBlock> block;
  bool existed = false;
  DWORD error = ERROR_SUCCESS;  // set when block is null
};

// Creates or opens a named object. `init` runs on a new object's state under the
// namespace lock. An existing object of another type fails with ERROR_INVALID_HANDLE.
// data_size > 0 gives the object a payload (a new mapping's size; an existing one keeps its size).
NamedResult named_create(ObjType type, const std::u16string& name, uint64_t data_size,
                         void (*init)(SyncState*, const void*), const void* init_arg);
// Opens an existing named object; ERROR_FILE_NOT_FOUND when none lives.
NamedResult named_open(ObjType type, const std::u16string& name);

}  // namespace xq::k
