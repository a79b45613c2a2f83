// Regular files, folders, the current folder and the standard streams.
//
// Sharing modes are accepted and not enforced: Linux has no mandatory file
// locks, and the system never relies on a sharing violation to coordinate.
// Overlapped I/O on files completes at once, as Windows may do for cached
// files: the call returns TRUE with the OVERLAPPED record completed and its event set.
#include "platform/internal/api_result.h"
#include "platform/internal/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <new>

#include "platform/internal/paths.h"
#include "platform/internal/special_paths.h"
#include "platform/internal/thread_ctx.h"
#include "platform/internal/wide.h"
#include "platform/sysroot.h"

namespace xq::k {
namespace {

constexpr DWORD kReadRights = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;

HANDLE fail_handle(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }

// The position an OVERLAPPED names; both halves all ones mean the end of file (writes).
int64_t overlapped_offset(const OVERLAPPED* ov, bool* append) {
  *append = ov->Offset == 0xFFFFFFFFu && ov->OffsetHigh == 0xFFFFFFFFu;
  return static_cast<int64_t>((static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset);
}

DWORD stream_errno(int err) {
  switch (err) {
    case EPIPE:
      return ERROR_NO_DATA;  // the reading end is closed
    case EAGAIN:
      return ERROR_NO_DATA;
    case ESPIPE:
      return ERROR_INVALID_FUNCTION;
    default:
      return errno_to_win32(err, std::string());
  }
}

// Maps a caller's path; NULL and empty names are not found.
DWORD resolve(LPCWSTR name, MappedPath* out) {
  if (!name) return ERROR_PATH_NOT_FOUND;
  return map_windows_path(wview(name), out);
}

}  // namespace

FileObject::FileObject(int fd, DWORD access, bool overlapped, bool borrowed)
    : IoObject(ObjType::File), fd_(fd), access_(access), borrowed_(borrowed) {
  overlapped_mode = overlapped;
  struct stat st;
  seekable_ = fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

FileObject::~FileObject() {
  if (!borrowed_ && fd_ >= 0) close(fd_);
}

bool FileObject::can_read() const { return (access_ & kReadRights) != 0; }
bool FileObject::can_write() const { return (access_ & kWriteRights) != 0; }

DWORD FileObject::do_read(void* buffer, DWORD size, int64_t at, DWORD* done) {
  char* p = static_cast<char*>(buffer);
  size_t total = 0;
  if (!seekable_) at = -1;
  while (total < size) {
    ssize_t r = at >= 0 ? pread(fd_, p + total, size - total, static_cast<off_t>(at + static_cast<int64_t>(total)))
                        : ::read(fd_, p + total, size - total);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (total) break;
      return stream_errno(errno);
    }
    if (r == 0) break;
    total += static_cast<size_t>(r);
    if (!seekable_) break;  // a stream returns what it has
  }
  *done = static_cast<DWORD>(total);
  return ERROR_SUCCESS;
}

DWORD FileObject::do_write(const void* buffer, DWORD size, int64_t at, DWORD* done) {
  const char* p = static_cast<const char*>(buffer);
  size_t total = 0;
  if (!seekable_) at = -1;
  while (total < size) {
    ssize_t r = at >= 0 ? pwrite(fd_, p + total, size - total, static_cast<off_t>(at + static_cast<int64_t>(total)))
                        : ::write(fd_, p + total, size - total);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (total) break;
      return stream_errno(errno);
    }
    total += static_cast<size_t>(r);
  }
  *done = static_cast<DWORD>(total);
  return ERROR_SUCCESS;
}

// The position a write with an OVERLAPPED starts at; all ones in both halves is the end of file.
DWORD FileObject::write_position(const OVERLAPPED* ov, int64_t* at) {
  bool append;
  *at = overlapped_offset(ov, &append);
  if (append) {
    struct stat st;
    if (fstat(fd_, &st) != 0) return stream_errno(errno);
    *at = st.st_size;
  }
  return *at < 0 ? static_cast<DWORD>(ERROR_INVALID_PARAMETER) : ERROR_SUCCESS;
}

BOOL FileObject::read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) {
  if (!can_read()) return fail(ERROR_ACCESS_DENIED);
  DWORD n = 0;
  if (!ov) {
    DWORD err = do_read(buffer, size, -1, &n);
    if (err) return fail(err);
    *done = n;
    return TRUE;
  }
  bool append;
  int64_t at = overlapped_offset(ov, &append);
  if (at < 0) return fail(ERROR_INVALID_PARAMETER);
  DWORD err = do_read(buffer, size, at, &n);
  // A read with an OVERLAPPED that starts at the end reports it as an error.
  if (!err && n == 0 && size > 0 && seekable_) err = ERROR_HANDLE_EOF;
  if (!err && !overlapped_mode && seekable_) lseek(fd_, static_cast<off_t>(at + n), SEEK_SET);
  overlapped_complete(ov, err, n);
  if (done) *done = n;
  if (err) return fail(err);
  return TRUE;
}

BOOL FileObject::write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) {
  if (!can_write()) return fail(ERROR_ACCESS_DENIED);
  DWORD n = 0;
  if (!ov) {
    DWORD err = size ? do_write(buffer, size, -1, &n) : ERROR_SUCCESS;
    if (err) return fail(err);
    *done = n;
    return TRUE;
  }
  int64_t at;
  if (DWORD err = write_position(ov, &at)) return fail(err);
  DWORD err = size ? do_write(buffer, size, at, &n) : ERROR_SUCCESS;
  if (!err && !overlapped_mode && seekable_) lseek(fd_, static_cast<off_t>(at + n), SEEK_SET);
  overlapped_complete(ov, err, n);
  if (done) *done = n;
  if (err) return fail(err);
  return TRUE;
}

BOOL FileObject::read_ex(void* buffer, DWORD size, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (!overlapped_mode) return fail(ERROR_INVALID_PARAMETER);
  if (!can_read()) return fail(ERROR_ACCESS_DENIED);
  bool append;
  int64_t at = overlapped_offset(ov, &append);
  if (at < 0) return fail(ERROR_INVALID_PARAMETER);
  DWORD n = 0;
  DWORD err = do_read(buffer, size, at, &n);
  if (!err && n == 0 && size > 0 && seekable_) err = ERROR_HANDLE_EOF;
  // A request that fails at once queues no completion routine.
  if (err) return fail(err);
  queue_completion(current_thread_ctx(), routine, ERROR_SUCCESS, n, ov);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL FileObject::write_ex(const void* buffer, DWORD size, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (!overlapped_mode) return fail(ERROR_INVALID_PARAMETER);
  if (!can_write()) return fail(ERROR_ACCESS_DENIED);
  int64_t at;
  if (DWORD err = write_position(ov, &at)) return fail(err);
  DWORD n = 0;
  DWORD err = size ? do_write(buffer, size, at, &n) : ERROR_SUCCESS;
  if (err) return fail(err);
  queue_completion(current_thread_ctx(), routine, ERROR_SUCCESS, n, ov);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL FileObject::flush() {
  if (!can_write()) return fail(ERROR_ACCESS_DENIED);
  if (fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return fail(stream_errno(errno));
  return TRUE;
}

BOOL FileObject::get_size(uint64_t* size) {
  struct stat st;
  if (fstat(fd_, &st) != 0) return fail(stream_errno(errno));
  *size = seekable_ ? static_cast<uint64_t>(st.st_size) : 0;
  return TRUE;
}

BOOL FileObject::set_pointer(int64_t distance, DWORD method, uint64_t* position) {
  if (!seekable_) return fail(ERROR_INVALID_FUNCTION);
  int whence;
  switch (method) {
    case FILE_BEGIN:
      if (distance < 0) return fail(ERROR_NEGATIVE_SEEK);
      whence = SEEK_SET;
      break;
    case FILE_CURRENT:
      whence = SEEK_CUR;
      break;
    case FILE_END:
      whence = SEEK_END;
      break;
    default:
      return fail(ERROR_INVALID_PARAMETER);
  }
  // One lseek, so that concurrent moves relative to the pointer stay consistent;
  // the kernel refuses a negative result and leaves the pointer where it was.
  off_t pos = lseek(fd_, static_cast<off_t>(distance), whence);
  if (pos < 0) return fail(errno == EINVAL ? ERROR_NEGATIVE_SEEK : stream_errno(errno));
  *position = static_cast<uint64_t>(pos);
  return TRUE;
}

BOOL FileObject::set_end() {
  if (!can_write()) return fail(ERROR_ACCESS_DENIED);
  if (!seekable_) return fail(ERROR_INVALID_FUNCTION);
  off_t pos = lseek(fd_, 0, SEEK_CUR);
  if (pos < 0 || ftruncate(fd_, pos) != 0) return fail(stream_errno(errno));
  return TRUE;
}

std::shared_ptr<FileObject> lookup_file(HANDLE handle) { return lookup_as<FileObject>(handle); }

// Served by the pipe family; this default serves nothing.
__attribute__((weak)) HANDLE open_special_path(LPCWSTR, DWORD, DWORD, DWORD, DWORD, bool* handled) {
  *handled = false;
  return INVALID_HANDLE_VALUE;
}

namespace {

// The Linux side of CreateFileW for a mapped path.
HANDLE create_file(const MappedPath& m, DWORD access, DWORD disposition, DWORD flags) {
  const char* path = m.linux_path.c_str();
  struct stat st;
  if (m.trailing_separator) {
    // "name\" can only be a folder, and a folder cannot be opened as a file.
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return fail_handle(ERROR_ACCESS_DENIED);
    return fail_handle(ERROR_INVALID_NAME);
  }
  bool r = (access & kReadRights) != 0, w = (access & kWriteRights) != 0;
  int base = (r && w ? O_RDWR : w ? O_WRONLY : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (flags & FILE_FLAG_WRITE_THROUGH) base |= O_DSYNC;
  mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;

  bool existed = false;
  int fd = -1;
  // Create-or-open in steps that cannot lose a race: try to create exclusively,
  // and open what is there when that fails because something is.
  for (int attempt = 0; attempt < 16; ++attempt) {
    switch (disposition) {
      case CREATE_NEW:
        fd = open(path, base | O_CREAT | O_EXCL, mode);
        break;
      case CREATE_ALWAYS:
        fd = open(path, base | O_CREAT | O_EXCL, mode);
        if (fd < 0 && errno == EEXIST) {
          fd = open(path, base | O_TRUNC);
          if (fd >= 0) existed = true;
          else if (errno == ENOENT) continue;  // removed meanwhile
        }
        break;
      case OPEN_EXISTING:
        fd = open(path, base);
        break;
      case OPEN_ALWAYS:
        fd = open(path, base);
        if (fd >= 0) {
          existed = true;
        } else if (errno == ENOENT) {
          fd = open(path, base | O_CREAT | O_EXCL, mode);
          if (fd < 0 && errno == EEXIST) continue;  // made meanwhile
        }
        break;
      case TRUNCATE_EXISTING:
        fd = open(path, base | O_TRUNC);
        break;
    }
    break;
  }
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST) return fail_handle(ERROR_FILE_EXISTS);
    if (err == ENOENT && (disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS))
      return fail_handle(ERROR_PATH_NOT_FOUND);  // creating: only the folder can be missing
    return fail_handle(errno_to_win32(err, m.linux_path));
  }
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return fail_handle(ERROR_ACCESS_DENIED);
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);

  std::shared_ptr<FileObject> file;
  try {
    file = std::make_shared<FileObject>(fd, access, (flags & FILE_FLAG_OVERLAPPED) != 0);
  } catch (...) {
    close(fd);
    throw;
  }
  HANDLE h = insert_handle(std::move(file));
  if (!h) return fail_handle(ERROR_TOO_MANY_OPEN_FILES);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE std_handle(int fd, DWORD access) {
  if (fcntl(fd, F_GETFD) < 0) return nullptr;  // the stream is not open: no handle
  return insert_handle(std::make_shared<FileObject>(fd, access, false, true));
}

bool is_current_dir(const struct stat& st) {
  struct stat cwd;
  return stat(".", &cwd) == 0 && cwd.st_dev == st.st_dev && cwd.st_ino == st.st_ino;
}

std::string parent_of(const std::string& p) {
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

// Copies a file's data and mode for a move between file systems.
bool copy_file_data(const std::string& from, const std::string& to, bool replace, int* err) {
  std::error_code ec;
  auto opts = replace ? std::filesystem::copy_options::overwrite_existing : std::filesystem::copy_options::none;
  if (!std::filesystem::copy_file(from, to, opts, ec)) {
    *err = ec ? ec.value() : EEXIST;
    return false;
  }
  return true;
}

DWORD copy_to_wide(const std::u16string& s, DWORD n, LPWSTR buf) {
  if (buf && n > s.size()) {
    s.copy(buf, s.size());
    buf[s.size()] = 0;
    return static_cast<DWORD>(s.size());
  }
  return static_cast<DWORD>(s.size() + 1);
}

}  // namespace
}  // namespace xq::k

using namespace xq::k;

XQ_API HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                 LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                 HANDLE) {
  return guarded(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
    if (!lpFileName || !*lpFileName) return fail_handle(ERROR_PATH_NOT_FOUND);
    std::u16string_view name = wview(lpFileName);
    if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING)
      return fail_handle(ERROR_INVALID_PARAMETER);
    if (name.size() >= 2 && is_sep(name[0]) && is_sep(name[1]) && !is_verbatim_drive_path(name)) {
      // Pipes, devices and other names outside the drives belong to their families.
      bool handled = false;
      HANDLE h = open_special_path(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition,
                                   dwFlagsAndAttributes, &handled);
      if (handled) return h;
      bool local = name.size() >= 4 && (name[2] == u'.' || name[2] == u'?') && is_sep(name[3]);
      return fail_handle(local ? ERROR_FILE_NOT_FOUND : ERROR_BAD_NETPATH);
    }
    if (dwCreationDisposition == TRUNCATE_EXISTING && !(dwDesiredAccess & kWriteRights))
      return fail_handle(ERROR_INVALID_PARAMETER);
    MappedPath m;
    if (DWORD err = map_windows_path(name, &m)) return fail_handle(err);
    return create_file(m, dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes);
  });
}

XQ_API HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                 LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                 DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  return guarded(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
    if (!lpFileName) return fail_handle(ERROR_PATH_NOT_FOUND);
    std::u16string w = utf8_to_u16(lpFileName);
    return CreateFileW(w.c_str(), dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                       dwFlagsAndAttributes, hTemplateFile);
  });
}

XQ_API DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
  return guarded(INVALID_FILE_ATTRIBUTES, [&]() -> DWORD {
    MappedPath m;
    if (DWORD err = resolve(lpFileName, &m)) {
      SetLastError(err);
      return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st;
    if (stat(m.linux_path.c_str(), &st) != 0) {
      SetLastError(errno_to_win32(errno, m.linux_path));
      return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    if (m.trailing_separator) {
      SetLastError(ERROR_INVALID_NAME);
      return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attrs = FILE_ATTRIBUTE_ARCHIVE;
    if (!(st.st_mode & S_IWUSR)) attrs |= FILE_ATTRIBUTE_READONLY;
    return attrs;
  });
}

XQ_API BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
  return guarded(FALSE, [&]() -> BOOL {
    MappedPath m;
    if (DWORD err = resolve(lpFileName, &m)) return fail(err);
    struct stat st;
    if (lstat(m.linux_path.c_str(), &st) != 0) return fail(errno_to_win32(errno, m.linux_path));
    if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
    if (m.trailing_separator) return fail(ERROR_INVALID_NAME);
    // A read-only file cannot be deleted on Windows.
    if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) return fail(ERROR_ACCESS_DENIED);
    if (unlink(m.linux_path.c_str()) != 0) return fail(errno_to_win32(errno, m.linux_path));
    return TRUE;
  });
}

XQ_API BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
  return guarded(FALSE, [&]() -> BOOL {
    MappedPath from, to;
    if (DWORD err = resolve(lpExistingFileName, &from)) return fail(err);
    if (DWORD err = resolve(lpNewFileName, &to)) return fail(err);
    struct stat st;
    if (stat(from.linux_path.c_str(), &st) != 0) return fail(errno_to_win32(errno, from.linux_path));
    if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
    if (stat(to.linux_path.c_str(), &st) == 0) {
      if (bFailIfExists) return fail(ERROR_FILE_EXISTS);
      if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
    }
    std::error_code ec;
    // The copy keeps the source's permissions (a program stays executable).
    std::filesystem::copy_file(from.linux_path, to.linux_path, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return fail(errno_to_win32(ec.value(), to.linux_path));
    return TRUE;
  });
}

XQ_API BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES) {
  return guarded(FALSE, [&]() -> BOOL {
    MappedPath m;
    if (DWORD err = resolve(lpPathName, &m)) return fail(err);
    if (mkdir(m.linux_path.c_str(), 0777) != 0) {
      if (errno == EEXIST) return fail(ERROR_ALREADY_EXISTS);
      if (errno == ENOENT || errno == ENOTDIR) return fail(ERROR_PATH_NOT_FOUND);
      return fail(errno_to_win32(errno, m.linux_path));
    }
    return TRUE;
  });
}

XQ_API BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName) {
  return guarded(FALSE, [&]() -> BOOL {
    MappedPath m;
    if (DWORD err = resolve(lpPathName, &m)) return fail(err);
    struct stat st;
    if (lstat(m.linux_path.c_str(), &st) != 0) return fail(errno_to_win32(errno, m.linux_path));
    if (!S_ISDIR(st.st_mode)) return fail(ERROR_DIRECTORY);
    // The process keeps its current folder open, which keeps it from being removed.
    if (is_current_dir(st)) return fail(ERROR_SHARING_VIOLATION);
    if (rmdir(m.linux_path.c_str()) != 0) {
      if (errno == ENOTEMPTY || errno == EEXIST) return fail(ERROR_DIR_NOT_EMPTY);
      return fail(errno_to_win32(errno, m.linux_path));
    }
    return TRUE;
  });
}

XQ_API BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
  return guarded(FALSE, [&]() -> BOOL {
    if (dwFlags & ~DWORD(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_DELAY_UNTIL_REBOOT |
                         MOVEFILE_WRITE_THROUGH))
      return fail(ERROR_INVALID_PARAMETER);
    if (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) return fail(ERROR_NOT_SUPPORTED);  // the machine never reboots
    if (!lpNewFileName) return fail(ERROR_INVALID_PARAMETER);
    MappedPath from, to;
    if (DWORD err = resolve(lpExistingFileName, &from)) return fail(err);
    if (DWORD err = resolve(lpNewFileName, &to)) return fail(err);
    struct stat src, dst;
    if (lstat(from.linux_path.c_str(), &src) != 0) return fail(errno_to_win32(errno, from.linux_path));
    std::string target = to.linux_path;
    bool dst_exists = lstat(target.c_str(), &dst) == 0;
    if (dst_exists) {
      if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino && target == from.linux_path) {
        // The same entry: a rename that changes only the case of the name.
        std::string wanted = parent_of(target) + "/" + u16_to_utf8(to.last_component);
        if (wanted == target) return TRUE;
        if (rename(from.linux_path.c_str(), wanted.c_str()) != 0)
          return fail(errno_to_win32(errno, from.linux_path));
        return TRUE;
      }
      if (!(dwFlags & MOVEFILE_REPLACE_EXISTING)) return fail(ERROR_ALREADY_EXISTS);
      // Folders are never replaced, nor are read-only files.
      if (S_ISDIR(dst.st_mode) || S_ISDIR(src.st_mode)) return fail(ERROR_ACCESS_DENIED);
      if (S_ISREG(dst.st_mode) && !(dst.st_mode & S_IWUSR)) return fail(ERROR_ACCESS_DENIED);
    }
    bool replace = (dwFlags & MOVEFILE_REPLACE_EXISTING) != 0;
    int rc = replace ? rename(from.linux_path.c_str(), target.c_str())
                     : renameat2(AT_FDCWD, from.linux_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && !replace && (errno == EINVAL || errno == ENOSYS))
      rc = rename(from.linux_path.c_str(), target.c_str());  // a file system without no-replace renames
    if (rc == 0 && replace && dst_exists && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
      // Two links to one file: rename leaves both, Windows leaves only the new name.
      if (unlink(from.linux_path.c_str()) != 0) return fail(errno_to_win32(errno, from.linux_path));
    }
    if (rc != 0) {
      int err = errno;
      if (err == EEXIST) return fail(ERROR_ALREADY_EXISTS);
      if (err == EXDEV) {
        if (!(dwFlags & MOVEFILE_COPY_ALLOWED) || !S_ISREG(src.st_mode)) return fail(ERROR_NOT_SAME_DEVICE);
        int cerr = 0;
        if (!copy_file_data(from.linux_path, target, replace, &cerr))
          return fail(cerr == EEXIST ? ERROR_ALREADY_EXISTS : errno_to_win32(cerr, target));
        if (unlink(from.linux_path.c_str()) != 0) return fail(errno_to_win32(errno, from.linux_path));
        return TRUE;
      }
      if (err == ENOENT) {
        struct stat again;
        if (lstat(from.linux_path.c_str(), &again) == 0) return fail(ERROR_PATH_NOT_FOUND);  // the target folder
      }
      return fail(errno_to_win32(err, from.linux_path));
    }
    return TRUE;
  });
}

XQ_API DWORD WINAPI GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer) {
  return guarded(DWORD(0), [&]() -> DWORD {
    std::string cwd;
    {
      char* c = getcwd(nullptr, 0);
      if (!c) {
        SetLastError(errno_to_win32(errno, std::string()));
        return 0;
      }
      cwd = c;
      free(c);
    }
    return copy_to_wide(xq::sysroot::to_windows_path(cwd), nBufferLength, lpBuffer);
  });
}

XQ_API BOOL WINAPI SetCurrentDirectoryW(LPCWSTR lpPathName) {
  return guarded(FALSE, [&]() -> BOOL {
    MappedPath m;
    if (DWORD err = resolve(lpPathName, &m)) return fail(err);
    struct stat st;
    if (stat(m.linux_path.c_str(), &st) != 0) return fail(errno_to_win32(errno, m.linux_path));
    if (!S_ISDIR(st.st_mode)) return fail(ERROR_DIRECTORY);
    if (chdir(m.linux_path.c_str()) != 0) return fail(errno_to_win32(errno, m.linux_path));
    return TRUE;
  });
}

XQ_API DWORD WINAPI GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
  return guarded(DWORD(0), [&]() -> DWORD {
    std::error_code ec;
    std::string tmp = std::filesystem::temp_directory_path(ec).string();
    if (ec || tmp.empty()) tmp = "/tmp";
    std::u16string w = xq::sysroot::to_windows_path(tmp);
    if (w.back() != u'\\') w.push_back(u'\\');
    return copy_to_wide(w, nBufferLength, lpBuffer);
  });
}

XQ_API HANDLE WINAPI GetStdHandle(DWORD nStdHandle) {
  static HANDLE handles[3];
  static std::once_flag once;
  int index;
  switch (nStdHandle) {
    case STD_INPUT_HANDLE: index = 0; break;
    case STD_OUTPUT_HANDLE: index = 1; break;
    case STD_ERROR_HANDLE: index = 2; break;
    default:
      SetLastError(ERROR_INVALID_HANDLE);
      return INVALID_HANDLE_VALUE;
  }
  try {
    std::call_once(once, [] {
      handles[0] = std_handle(0, GENERIC_READ);
      handles[1] = std_handle(1, GENERIC_WRITE);
      handles[2] = std_handle(2, GENERIC_WRITE);
    });
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  return handles[index];
}

XQ_API BOOL WINAPI PathFileExistsW(LPCWSTR pszPath) {
  return guarded(FALSE, [&]() -> BOOL {
    MappedPath m;
    if (DWORD err = resolve(pszPath, &m)) return fail(err == ERROR_INVALID_NAME ? err : ERROR_FILE_NOT_FOUND);
    struct stat st;
    if (stat(m.linux_path.c_str(), &st) != 0) return fail(errno_to_win32(errno, m.linux_path));
    return TRUE;
  });
}

XQ_API BOOL WINAPI PathFileExistsA(LPCSTR pszPath) {
  return guarded(FALSE, [&]() -> BOOL {
    if (!pszPath) return fail(ERROR_FILE_NOT_FOUND);
    std::u16string w = utf8_to_u16(pszPath);
    return PathFileExistsW(w.c_str());
  });
}

// Length of a path's root that PathRemoveFileSpecW keeps: "C:\", "C:", "\", "\\".
static size_t root_length(LPCWSTR p, size_t n) {
  size_t start = 0;
  if (n >= 4 && p[0] == u'\\' && p[1] == u'\\' && p[2] == u'?' && p[3] == u'\\') start = 4;
  if (n >= start + 2 && p[start + 1] == u':') return (n > start + 2 && p[start + 2] == u'\\') ? start + 3 : start + 2;
  if (start == 0 && n >= 2 && p[0] == u'\\' && p[1] == u'\\') return 2;
  if (start == 0 && n >= 1 && p[0] == u'\\') return 1;
  return start;
}

XQ_API BOOL WINAPI PathRemoveFileSpecW(LPWSTR pszPath) {
  if (!pszPath) return FALSE;
  size_t n = wlen(pszPath);
  size_t root = root_length(pszPath, n);
  if (n <= root) return FALSE;
  size_t cut = root;
  for (size_t i = n; i > root; --i)
    if (pszPath[i - 1] == u'\\') {
      cut = i - 1;
      break;
    }
  // "C:\file" keeps "C:\": a separator that is part of the root stays.
  pszPath[cut] = 0;
  return TRUE;
}

XQ_API LPWSTR WINAPI PathFindFileNameW(LPCWSTR pszPath) {
  if (!pszPath) return nullptr;
  const WCHAR* name = pszPath;
  for (const WCHAR* p = pszPath; *p; ++p) {
    // A name starts after a separator or a drive's colon, unless nothing but another separator follows.
    if ((*p == u'\\' || *p == u'/' || *p == u':') && p[1] && p[1] != u'\\' && p[1] != u'/') name = p + 1;
  }
  return const_cast<LPWSTR>(name);
}
