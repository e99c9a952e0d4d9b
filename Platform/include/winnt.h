// Base types and constants of the Windows user-mode headers (host build).
// The integer and string types are the ones of ntdef.h (x64 layouts, 16-bit WCHAR); this
// header adds the user-mode names, language identifiers and access rights. Under
// RC_INVOKED (the resource compiler) only the constants are visible.
#pragma once

#ifndef RC_INVOKED
#include "ntdef.h"

// Supplies the user-mode vocabulary on top of ntdef.h: string and TCHAR aliases fixed to the wide
// form, language identifier arithmetic, and the bit masks for access rights, file attributes and
// registry values. Most constant groups are guarded by a single representative name, so a header
// that defined that name earlier must have supplied the whole group.
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef WCHAR TCHAR, *PTCHAR, *LPTSTR, *PTSTR;
typedef const WCHAR *LPCTSTR, *PCTSTR;
typedef USHORT LANGID;
typedef ULONG LCID;
typedef LONG HRESULT;
#endif  // RC_INVOKED

#ifndef UNICODE
#define UNICODE 1
#endif
#ifndef _UNICODE
#define _UNICODE 1
#endif

#ifndef TEXT
#define __TEXT(quote) L##quote
// The second macro level matters: an operand of ## isn't expanded, so TEXT(NAME) must expand NAME
// before __TEXT pastes the L prefix.
#define TEXT(quote) __TEXT(quote)
#endif

// Language identifiers: primary language in bits 0-9, sublanguage in bits 10-15.
#define MAKELANGID(p, s) ((((unsigned short)(s)) << 10) | (unsigned short)(p))
#define PRIMARYLANGID(lgid) ((unsigned short)(lgid) & 0x3ff)
// For 0x0C0A the shift gives sublanguage 3 and PRIMARYLANGID gives 0x0A, which is modern Spanish.
#define SUBLANGID(lgid) ((unsigned short)(lgid) >> 10)

#define LANG_NEUTRAL    0x00
#define LANG_INVARIANT  0x7f
#define LANG_CHINESE    0x04
#define LANG_GERMAN     0x07
#define LANG_ENGLISH    0x09
#define LANG_SPANISH    0x0a
#define LANG_FRENCH     0x0c
#define LANG_ITALIAN    0x10
#define LANG_JAPANESE   0x11
#define LANG_KOREAN     0x12
#define LANG_DUTCH      0x13
#define LANG_POLISH     0x15
#define LANG_PORTUGUESE 0x16
#define LANG_RUSSIAN    0x19
#define LANG_SWEDISH    0x1d

#define SUBLANG_NEUTRAL            0x00
#define SUBLANG_DEFAULT            0x01
#define SUBLANG_SYS_DEFAULT        0x02
// Sublanguage numbers mean something only beside their primary language: 1 is US for English but
// Brazilian for Portuguese.
#define SUBLANG_ENGLISH_US         0x01
#define SUBLANG_ENGLISH_UK         0x02
#define SUBLANG_GERMAN             0x01
#define SUBLANG_GERMAN_SWISS       0x02
#define SUBLANG_GERMAN_AUSTRIAN    0x03
#define SUBLANG_FRENCH             0x01
#define SUBLANG_FRENCH_BELGIAN     0x02
#define SUBLANG_FRENCH_CANADIAN    0x03
#define SUBLANG_SPANISH            0x01
#define SUBLANG_SPANISH_MEXICAN    0x02
#define SUBLANG_SPANISH_MODERN     0x03
#define SUBLANG_ITALIAN            0x01
#define SUBLANG_DUTCH              0x01
#define SUBLANG_DUTCH_BELGIAN      0x02
#define SUBLANG_PORTUGUESE         0x02
#define SUBLANG_PORTUGUESE_BRAZILIAN 0x01
#define SUBLANG_JAPANESE_JAPAN     0x01

// Evaluates to 0x0400, and the system default to 0x0800; both are placeholders rather than real
// languages.
#define LANG_USER_DEFAULT   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)
#define LANG_SYSTEM_DEFAULT MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT)

// Access rights.
#ifndef GENERIC_READ
#define DELETE                   0x00010000
#define READ_CONTROL             0x00020000
#define WRITE_DAC                0x00040000
#define WRITE_OWNER              0x00080000
#define SYNCHRONIZE              0x00100000
// The sum of DELETE, READ_CONTROL, WRITE_DAC and WRITE_OWNER; STANDARD_RIGHTS_ALL adds
// SYNCHRONIZE.
#define STANDARD_RIGHTS_REQUIRED 0x000F0000
#define STANDARD_RIGHTS_READ     READ_CONTROL
#define STANDARD_RIGHTS_WRITE    READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE  READ_CONTROL
#define STANDARD_RIGHTS_ALL      0x001F0000
#define MAXIMUM_ALLOWED          0x02000000
#define GENERIC_READ             0x80000000
#define GENERIC_WRITE            0x40000000
#define GENERIC_EXECUTE          0x20000000
#define GENERIC_ALL              0x10000000
#endif

#ifndef MUTANT_QUERY_STATE
#define MUTANT_QUERY_STATE 0x0001
#define MUTANT_ALL_ACCESS  (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | MUTANT_QUERY_STATE)
#endif

#ifndef FILE_SHARE_READ
#define FILE_SHARE_READ   0x00000001
#define FILE_SHARE_WRITE  0x00000002
#define FILE_SHARE_DELETE 0x00000004
#endif

#ifndef FILE_ATTRIBUTE_READONLY
#define FILE_ATTRIBUTE_READONLY  0x00000001
#define FILE_ATTRIBUTE_HIDDEN    0x00000002
#define FILE_ATTRIBUTE_SYSTEM    0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE   0x00000020
#define FILE_ATTRIBUTE_DEVICE    0x00000040
// Valid only on its own; a file with another attribute doesn't carry it.
#define FILE_ATTRIBUTE_NORMAL    0x00000080
#endif

// Registry access rights and value types.
#ifndef KEY_QUERY_VALUE
#define KEY_QUERY_VALUE        0x0001
#define KEY_SET_VALUE          0x0002
#define KEY_CREATE_SUB_KEY     0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY             0x0010
#define KEY_CREATE_LINK        0x0020
#define KEY_WOW64_64KEY        0x0100
// The two WOW64 bits select a registry view and grant nothing, so KEY_ALL_ACCESS leaves them out.
#define KEY_WOW64_32KEY        0x0200
// Works out to 0x20019: READ_CONTROL 0x20000 plus 0x01, 0x08 and 0x10.
#define KEY_READ  ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & (~SYNCHRONIZE))
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & (~SYNCHRONIZE))
#define KEY_EXECUTE (KEY_READ & (~SYNCHRONIZE))
// Works out to 0xF003F, since the mask strips SYNCHRONIZE from STANDARD_RIGHTS_ALL.
#define KEY_ALL_ACCESS ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | \
                         KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK) & (~SYNCHRONIZE))
#endif

#ifndef REG_NONE
#define REG_NONE                0
#define REG_SZ                  1
#define REG_EXPAND_SZ           2
#define REG_BINARY              3
#define REG_DWORD               4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN    5
#define REG_LINK                6
#define REG_MULTI_SZ            7
#define REG_QWORD               11
#endif

// With at most 64 objects, satisfied waits return 0 to 63 and stay below WAIT_ABANDONED, 0x80.
#define MAXIMUM_WAIT_OBJECTS 64
