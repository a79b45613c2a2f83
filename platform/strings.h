// Strings: lstr* family, case mapping, formatted printing, code-page conversion,
// and FormatMessage for the layer's error codes.
#pragma once

#include <cstdarg>

#include "platform/wintypes.h"

// This system's ANSI and OEM code pages are UTF-8.
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_THREAD_ACP 3
#define CP_UTF8 65001
#define MB_PRECOMPOSED 0x00000001
#define MB_COMPOSITE 0x00000002
#define MB_USEGLYPHCHARS 0x00000004
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_COMPOSITECHECK 0x00000200
#define WC_NO_BEST_FIT_CHARS 0x00000400

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF
#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_SYS_DEFAULT 0x02
#define SUBLANG_ENGLISH_US 0x01
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#define PRIMARYLANGID(lgid) ((WORD)(lgid)&0x3ff)
#define SUBLANGID(lgid) ((WORD)(lgid) >> 10)

#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

XQ_API int WINAPI lstrlenW(LPCWSTR lpString);
XQ_API int WINAPI lstrlenA(LPCSTR lpString);
XQ_API LPWSTR WINAPI lstrcpyW(LPWSTR lpString1, LPCWSTR lpString2);
XQ_API LPSTR WINAPI lstrcpyA(LPSTR lpString1, LPCSTR lpString2);
XQ_API LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength);
XQ_API LPSTR WINAPI lstrcpynA(LPSTR lpString1, LPCSTR lpString2, int iMaxLength);
XQ_API LPWSTR WINAPI lstrcatW(LPWSTR lpString1, LPCWSTR lpString2);
XQ_API LPSTR WINAPI lstrcatA(LPSTR lpString1, LPCSTR lpString2);
XQ_API int WINAPI lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2);
XQ_API int WINAPI lstrcmpA(LPCSTR lpString1, LPCSTR lpString2);
XQ_API int WINAPI lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);
XQ_API int WINAPI lstrcmpiA(LPCSTR lpString1, LPCSTR lpString2);

XQ_API LPWSTR WINAPI CharLowerW(LPWSTR lpsz);
XQ_API LPWSTR WINAPI CharUpperW(LPWSTR lpsz);
XQ_API DWORD WINAPI CharLowerBuffW(LPWSTR lpsz, DWORD cchLength);
XQ_API DWORD WINAPI CharUpperBuffW(LPWSTR lpsz, DWORD cchLength);

// wsprintf: at most 1024 characters written including the terminator, as on Windows.
XQ_API int WINAPIV wsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, ...);
XQ_API int WINAPIV wsprintfA(LPSTR lpOut, LPCSTR lpFmt, ...);
XQ_API int WINAPI wvsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, va_list arglist);
XQ_API int WINAPI wvsprintfA(LPSTR lpOut, LPCSTR lpFmt, va_list arglist);
// Bounded forms (the C runtime's _snwprintf family): -1 when the output was cut.
XQ_API int xq_snwprintf(WCHAR* buffer, size_t count, const WCHAR* format, ...);
XQ_API int xq_vsnwprintf(WCHAR* buffer, size_t count, const WCHAR* format, va_list args);
// wprintf of 16-bit strings to standard output (UTF-8 here); each call's text is written whole.
XQ_API int xq_wprintf(const WCHAR* format, ...);

XQ_API int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                      LPWSTR lpWideCharStr, int cchWideChar);
XQ_API int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                      LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                      LPBOOL lpUsedDefaultChar);

XQ_API DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                   LPWSTR lpBuffer, DWORD nSize, va_list* Arguments);
XQ_API DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                                   LPSTR lpBuffer, DWORD nSize, va_list* Arguments);

XQ_API HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
XQ_API HLOCAL WINAPI LocalFree(HLOCAL hMem);

XQ_API void WINAPI OutputDebugStringA(LPCSTR lpOutputString);
XQ_API void WINAPI OutputDebugStringW(LPCWSTR lpOutputString);
