// The filter's kernel support routines: interrupt-level checks, pool allocation with the
// filter's two tags, 8-bit to UTF-16 conversion.
//
// Every block is freed with the tag it was allocated with: paged blocks ("!444") with
// QivFreePaged, the non-paged global block ("444R") with QivFreeNonPaged.
#pragma once

#include <cstddef>

#include "platform/fltmgr/kernel.h"

namespace vlt {

inline constexpr ULONG kQivPagedTag = PoolTag("!444");
inline constexpr ULONG kQivNonPagedTag = PoolTag("444R");

// The processor's current interrupt request level.
KIRQL QivCurrentIrql();

// Converts an 8-bit text of the system code page into a new string (free it with
// RtlFreeUnicodeString). Asserts that the level is at most APC level. True on success.
bool QivAnsiToUnicode(UNICODE_STRING* out, const char* text);

// A paged block; on failure reports "QIV: PagedPool allocation failed, size: %d", asserts, and
// returns null.
void* QivAllocPaged(size_t size);
// A zero-filled non-paged block; null on failure, without a message.
void* QivAllocNonPagedZero(size_t size);
// QivAllocPaged, zero-filled.
void* QivAllocPagedZero(size_t size);
void QivFreePaged(void* block);
void QivFreeNonPaged(void* block);

// Reports ("EX: Pageable code called at IRQL %d\n") and asserts when the level is above APC
// level; code that may touch paged memory calls it first.
void QivCheckPageable();

}  // namespace vlt
