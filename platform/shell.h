// Shell folders of the simulated machine's user (shell32 subset).
#pragma once

#include "platform/wintypes.h"

#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_PERSONAL 0x0005
#define CSIDL_FLAG_CREATE 0x8000
#define SHGFP_TYPE_CURRENT 0

#pragma pack(push, 1)
typedef struct _SHITEMID {
  USHORT cb;
  BYTE abID[1];
} SHITEMID;
typedef struct _ITEMIDLIST {
  SHITEMID mkid;
} ITEMIDLIST, *LPITEMIDLIST;
#pragma pack(pop)
typedef const ITEMIDLIST* LPCITEMIDLIST;
typedef ITEMIDLIST* PIDLIST_ABSOLUTE;
typedef const ITEMIDLIST* PCIDLIST_ABSOLUTE;

XQ_API HRESULT WINAPI SHGetFolderPathW(struct HWND__* hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath);
XQ_API HRESULT WINAPI SHGetFolderPathA(struct HWND__* hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPSTR pszPath);
// The list is allocated with the task allocator: free it with ILFree or CoTaskMemFree.
XQ_API HRESULT WINAPI SHGetSpecialFolderLocation(struct HWND__* hwnd, int csidl, PIDLIST_ABSOLUTE* ppidl);
XQ_API BOOL WINAPI SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, LPWSTR pszPath);
XQ_API BOOL WINAPI SHGetPathFromIDListA(PCIDLIST_ABSOLUTE pidl, LPSTR pszPath);
XQ_API void WINAPI ILFree(PIDLIST_ABSOLUTE pidl);
