// Registry (advapi32 subset) and SHDeleteKey (shlwapi).
//
// HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER are hives in the system root's
// registry/ folder; HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes.
// There is one registry view: KEY_WOW64_32KEY and KEY_WOW64_64KEY are accepted
// and name the same keys.
#pragma once

// Test switch: while this environment variable is set (and not "0"), every
// change under HKEY_LOCAL_MACHINE (and HKEY_CLASSES_ROOT) fails with
// ERROR_ACCESS_DENIED, and so does opening or creating a key there with a
// right to change it: what Windows answers a user without administrator rights.
#define XQ_REG_MACHINE_DENIED_VAR "XQ_REG_HKLM_DENIED"

#include "platform/sync.h"
#include "platform/winerror.h"
#include "platform/wintypes.h"

// The struct has no definition here, so a key handle can be passed and compared but not
// dereferenced. The distinct pointer type also lets the compiler reject other typed handles passed
// in its place.
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD ACCESS_MASK;
typedef ACCESS_MASK REGSAM;
// Carries the error code itself, and success is ERROR_SUCCESS, which is 0. A bare if around a call
// is therefore taken on failure, not on success.
typedef LONG LSTATUS;

// The cast to LONG matters on 64-bit builds: the 32-bit value is negative, so widening it fills
// the upper half with ones. HKEY_LOCAL_MACHINE becomes 0xFFFFFFFF80000002; without that cast it
// would be 0x0000000080000002, and comparisons between the two forms would fail.
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))
#define HKEY_PERFORMANCE_DATA ((HKEY)(ULONG_PTR)((LONG)0x80000004))
#define HKEY_CURRENT_CONFIG ((HKEY)(ULONG_PTR)((LONG)0x80000005))

// Value types
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
// Same number as REG_DWORD, so a switch cannot have a case label for both. REG_QWORD and its
// little-endian name share 11 in the same way.
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_RESOURCE_LIST 8
#define REG_FULL_RESOURCE_DESCRIPTOR 9
#define REG_RESOURCE_REQUIREMENTS_LIST 10
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

// Access rights
#ifndef WRITE_DAC
#define WRITE_DAC 0x00040000L
#endif
#ifndef WRITE_OWNER
#define WRITE_OWNER 0x00080000L
#endif
#ifndef STANDARD_RIGHTS_READ
// The read, write and execute sets all fall back to READ_CONTROL, so this bit does not tell a read
// request from a write request.
#define STANDARD_RIGHTS_READ READ_CONTROL
#endif
#ifndef STANDARD_RIGHTS_WRITE
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#endif
#ifndef STANDARD_RIGHTS_EXECUTE
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#endif
#ifndef STANDARD_RIGHTS_ALL
#define STANDARD_RIGHTS_ALL 0x001F0000L
#endif
#ifndef MAXIMUM_ALLOWED
#define MAXIMUM_ALLOWED 0x02000000L
#endif
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
// Mask of both view bits, 0x0100 | 0x0200; clear it from a REGSAM to leave just the access rights.
#define KEY_WOW64_RES 0x0300
#define KEY_READ ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & (~SYNCHRONIZE))
// Overlaps KEY_READ in READ_CONTROL, so a nonzero samDesired & KEY_WRITE does not prove that write
// access was asked for. Test KEY_SET_VALUE or KEY_CREATE_SUB_KEY instead.
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & (~SYNCHRONIZE))
#define KEY_EXECUTE ((KEY_READ) & (~SYNCHRONIZE))
// STANDARD_RIGHTS_ALL includes the SYNCHRONIZE bit, 0x00100000, which the final mask takes out:
// 0x1F0000 | 0x3F becomes 0xF003F.
#define KEY_ALL_ACCESS                                                                                         \
  ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS |       \
    KEY_NOTIFY | KEY_CREATE_LINK) &                                                                            \
   (~SYNCHRONIZE))

// RegCreateKeyEx options and dispositions
#define REG_OPTION_RESERVED 0x00000000L
// Zero, so it cannot be found with a bit test; a key is non-volatile when REG_OPTION_VOLATILE is
// absent.
#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_OPTION_VOLATILE 0x00000001L
#define REG_OPTION_CREATE_LINK 0x00000002L
#define REG_OPTION_BACKUP_RESTORE 0x00000004L
#define REG_OPTION_OPEN_LINK 0x00000008L
#define REG_OPTION_DONT_VIRTUALIZE 0x00000010L
// The two dispositions are results handed back through lpdwDisposition, not options to pass in
// dwOptions, where the same numbers mean something else.
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L

// RegNotifyChangeKeyValue filter
#define REG_NOTIFY_CHANGE_NAME 0x00000001L
#define REG_NOTIFY_CHANGE_ATTRIBUTES 0x00000002L
#define REG_NOTIFY_CHANGE_LAST_SET 0x00000004L
#define REG_NOTIFY_CHANGE_SECURITY 0x00000008L
#define REG_NOTIFY_THREAD_AGNOSTIC 0x10000000L
#define REG_LEGAL_CHANGE_FILTER                                                                       \
  (REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET |                \
   REG_NOTIFY_CHANGE_SECURITY | REG_NOTIFY_THREAD_AGNOSTIC)

// RegGetValue flags
#define RRF_RT_REG_NONE 0x00000001
// These bits equal 1 << type just for types 0 to 4. REG_MULTI_SZ is type 7 but has bit 0x20, not
// 0x80, and REG_QWORD is type 11 with bit 0x40, so a type must be mapped to its bit case by case.
#define RRF_RT_REG_SZ 0x00000002
#define RRF_RT_REG_EXPAND_SZ 0x00000004
#define RRF_RT_REG_BINARY 0x00000008
#define RRF_RT_REG_DWORD 0x00000010
#define RRF_RT_REG_MULTI_SZ 0x00000020
#define RRF_RT_REG_QWORD 0x00000040
// Admits REG_BINARY as well, 0x08 | 0x10 = 0x18. Use RRF_RT_REG_DWORD to accept that one type
// alone.
#define RRF_RT_DWORD (RRF_RT_REG_BINARY | RRF_RT_REG_DWORD)
#define RRF_RT_QWORD (RRF_RT_REG_BINARY | RRF_RT_REG_QWORD)
// Covers the low 16 bits, and the other RRF flags start at bit 16, so masking dwFlags with it
// separates the type filter from the options.
#define RRF_RT_ANY 0x0000ffff
// The view flags are the KEY_WOW64 bits shifted left by 8 (0x0100 becomes 0x00010000), so the two
// sets are not interchangeable.
#define RRF_SUBKEY_WOW6464KEY 0x00010000
#define RRF_SUBKEY_WOW6432KEY 0x00020000
#define RRF_WOW64_MASK 0x00030000
#define RRF_NOEXPAND 0x10000000
#define RRF_ZEROONFAILURE 0x20000000

// Registry error codes not in winerror.h
#ifndef ERROR_BADDB
#define ERROR_BADDB 1009L
#endif
#ifndef ERROR_BADKEY
#define ERROR_BADKEY 1010L
#endif
#ifndef ERROR_KEY_HAS_CHILDREN
#define ERROR_KEY_HAS_CHILDREN 1020L
#endif
#ifndef ERROR_DATATYPE_MISMATCH
#define ERROR_DATATYPE_MISMATCH 1629L
#endif
#ifndef ERROR_UNSUPPORTED_TYPE
#define ERROR_UNSUPPORTED_TYPE 1630L
#endif

// Releases a handle that an open or create call stored in phkResult; the caller owns each of those
// and must close it.
XQ_API LSTATUS WINAPI RegCloseKey(HKEY hKey);
XQ_API LSTATUS WINAPI RegFlushKey(HKEY hKey);

XQ_API LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                    PHKEY phkResult);
XQ_API LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                    PHKEY phkResult);
XQ_API LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                                      REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                      PHKEY phkResult, LPDWORD lpdwDisposition);
XQ_API LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                                      REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                      PHKEY phkResult, LPDWORD lpdwDisposition);

// Data is returned exactly as stored: no terminator is added to strings.
XQ_API LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                       LPBYTE lpData, LPDWORD lpcbData);
// lpcbData counts bytes, not characters: it holds the buffer size going in and the data size
// coming out, so set it again before each reuse.
XQ_API LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                       LPBYTE lpData, LPDWORD lpcbData);
XQ_API LSTATUS WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType,
                                   PVOID pvData, LPDWORD pcbData);
// Data is stored exactly as given, whatever the type and byte count.
XQ_API LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                                     const BYTE* lpData, DWORD cbData);
// cbData must count the terminator if readers are to find one: "abc" takes 4 bytes here, and 8 in
// the wide form with two-byte characters.
XQ_API LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                                     DWORD cbData);
XQ_API LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
XQ_API LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);

XQ_API LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
XQ_API LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
XQ_API LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved);
// Removes a key together with its subkeys, which RegDeleteKey does not do.
XQ_API LSTATUS WINAPI RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
XQ_API LSTATUS WINAPI RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);
XQ_API LSTATUS WINAPI SHDeleteKeyW(HKEY hkey, LPCWSTR pszSubKey);
XQ_API LSTATUS WINAPI SHDeleteKeyA(HKEY hkey, LPCSTR pszSubKey);

// Subkeys enumerate in the registry's name order (case-insensitive), values in the order they were created.
XQ_API LSTATUS WINAPI RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                                    LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
// lpcchValueName takes the capacity with the terminator and returns the length without it. "Path"
// needs 5 and comes back as 4, so reset it before the next index. Deleting values during a rising
// loop shifts the later ones down and skips some.
XQ_API LSTATUS WINAPI RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                                    LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
// The longest name lengths are in characters without the terminator, despite the cb prefix, so add
// 1 when sizing a buffer; lpcbMaxValueLen is in bytes.
XQ_API LSTATUS WINAPI RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                       LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                       LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                       LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime);

// Fires for changes made by any process. One change per call; closing hKey sets the event too.
XQ_API LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                              BOOL fAsynchronous);
