// Regular-file and standard-stream handles (CreateFileW, GetStdHandle).
#pragma once

#include "platform/internal/io.h"

namespace xq::k {

class FileObject : public IoObject {
 public:
  // Takes ownership of `fd` unless `borrowed` (the standard streams).
  FileObject(int fd, DWORD access, bool overlapped, bool borrowed = false);
  ~FileObject() override;

  int fd() const { return fd_; }
  bool can_read() const;
  bool can_write() const;

  BOOL read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override;
  BOOL write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override;
  BOOL read_ex(void* buffer, DWORD size, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) override;
  BOOL write_ex(const void* buffer, DWORD size, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) override;
  BOOL flush() override;
  BOOL get_size(uint64_t* size) override;
  BOOL set_pointer(int64_t distance, DWORD method, uint64_t* position) override;
  BOOL set_end() override;

 private:
  // The transfer itself: returns 0 or a Win32 error; `at` < 0 uses the file pointer.
  DWORD do_read(void* buffer, DWORD size, int64_t at, DWORD* done);
  DWORD do_write(const void* buffer, DWORD size, int64_t at, DWORD* done);
  DWORD write_position(const OVERLAPPED* ov, int64_t* at);

  int fd_;
  DWORD access_;
  bool borrowed_;
  bool seekable_;  // regular files; pipes and terminals are streams
};

// The FileObject behind a handle, or null.
std::shared_ptr<FileObject> lookup_file(HANDLE handle);

}  // namespace xq::k
