// Registry utilities shared by every program.
//
// A key is addressed by machine name, root key and sub key path in one call. The machine is the
// local one when its name is empty, "local", "localhost", "127.0.0.1", "(local)" or the
// computer's own name (leading backslashes and trailing spaces ignored, "(local)" inside the
// name removed); any other machine is reached through the registry's remote connection, which
// this platform refuses with ERROR_BAD_NETPATH (53). Local accesses on a 64-bit system carry
// the 64-bit view flag, except below a Wow6432Node key. Access denied falls back to opening
// with the backup-restore option where the caller asks for it. The value name "(default)" in
// any letter case means the key's unnamed value.
//
// Every operation returns a Windows error code (0 = success) unless stated otherwise; nothing is
// shown to the user. Data buffers come from qivAllocLarge; when one cannot be had the result is
// 14. No state is kept between calls but the 64-bit test made once; callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/wintypes.h"
#include "platform/registry/registry.h"

using vlt::DWORD;
using vlt::HKEY;
using vlt::LONG;
using vlt::REGSAM;

// The "no key" root value; using it reports the internal error "HKEY=NONE".
inline constexpr HKEY kHKeyNone = 0x7FFFFFFFu;

bool qivIsLocalMachine(std::u16string_view machine);

// 0 or KEY_WOW64_64KEY (0x100) for an access to subKey on machine.
REGSAM qivRegViewFlag(std::u16string_view machine, std::u16string_view subKey);

[[nodiscard]] LONG qivRegOpenKey(std::u16string_view machine, HKEY root, std::u16string_view subKey,
                                 bool connect, bool backupFallback, REGSAM access, DWORD options,
                                 HKEY* key);
// securityAttributes and className are accepted for the shape of the call and not used.
[[nodiscard]] LONG qivRegCreateKey(std::u16string_view machine, HKEY root,
                                   std::u16string_view subKey, const void* securityAttributes,
                                   REGSAM access, DWORD options, std::u16string_view className,
                                   HKEY* key);

// Raw data; a negative size gives ERROR_INVALID_PARAMETER.
[[nodiscard]] LONG qivRegSetValue(HKEY key, std::u16string_view name, const void* data,
                                  int64_t size, DWORD type);
// size: in, the buffer's size; out, the data's size (ERROR_MORE_DATA when it did not fit).
[[nodiscard]] LONG qivRegQueryValue(HKEY key, std::u16string_view name, void* buffer, DWORD* size,
                                    DWORD* type);
// Text with its terminating NUL (UTF-16LE).
[[nodiscard]] LONG qivRegWriteText(HKEY key, std::u16string_view name, std::u16string_view text,
                                   DWORD type);
// As qivRegWriteText, but zero bytes of data for an empty text.
[[nodiscard]] LONG qivRegWriteTextOrEmpty(HKEY key, std::u16string_view name,
                                          std::u16string_view text, DWORD type);
// A multi-string: each string and a NUL, then one more NUL.
[[nodiscard]] LONG qivRegWriteStrings(HKEY key, std::u16string_view name,
                                      const std::vector<std::u16string>& strings);

// Opens the existing key for writing (backup fallback on) and writes; a missing key is not
// created (ERROR_FILE_NOT_FOUND).
[[nodiscard]] LONG qivRegWriteValue(std::u16string_view machine, HKEY root,
                                    std::u16string_view subKey, int64_t size, DWORD type,
                                    const void* data, std::u16string_view name);
[[nodiscard]] LONG qivRegWriteTextValue(std::u16string_view machine, HKEY root,
                                        std::u16string_view subKey, DWORD type,
                                        std::u16string_view text, std::u16string_view name);
[[nodiscard]] LONG qivRegWriteDword(std::u16string_view machine, HKEY root,
                                    std::u16string_view subKey, DWORD number,
                                    std::u16string_view name);
[[nodiscard]] LONG qivRegDeleteValue(std::u16string_view machine, HKEY root,
                                     std::u16string_view subKey, bool backupFallback,
                                     std::u16string_view name);

// Appends the names of the key's sub keys; false when the key could not be opened.
bool qivRegEnumKeys(std::u16string_view machine, HKEY root, std::u16string_view subKey,
                    bool backupFallback, std::vector<std::u16string>& names);
// Appends one entry per value to each list: name, data as text, type, size. The text: a
// double word (also big-endian) in decimal, a multi-string joined by ";", a string, expandable
// string or link (any type with allAsText) as its text, anything else as "XX " per byte for at
// most 4095 bytes. False when the key could not be opened.
bool qivRegEnumValues(std::u16string_view machine, HKEY root, std::u16string_view subKey,
                      bool backupFallback, bool allAsText, std::vector<std::u16string>& names,
                      std::vector<std::u16string>& texts, std::vector<DWORD>& types,
                      std::vector<DWORD>& sizes);

// Deletes the key and everything below it, taking ownership and resetting security on the way.
// True when the key no longer exists (also when it never did).
bool qivRegDeleteKeyTree(std::u16string_view machine, HKEY root, std::u16string_view subKey);
// Makes the current user the key's owner (ERROR_GEN_FAILURE when a step before the write fails).
[[nodiscard]] LONG qivRegTakeOwnership(std::u16string_view machine, HKEY root,
                                       std::u16string_view subKey);
// Gives the key an access list granting the current user full control.
[[nodiscard]] LONG qivRegResetKeySecurity(std::u16string_view machine, HKEY root,
                                          std::u16string_view subKey);

// 0, or ERROR_NOT_ALL_ASSIGNED when the privilege is not held.
DWORD qivEnablePrivilege(std::u16string_view privilege);
bool qivIsAdmin();
