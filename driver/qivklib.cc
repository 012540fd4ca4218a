// Kernel support routines of the filter.
#include "driver/qivklib.h"

#include <cstring>

namespace vlt {

KIRQL QivCurrentIrql() {
  return KeGetCurrentIrql();
}

bool QivAnsiToUnicode(UNICODE_STRING* out, const char* text) {
  if (QivCurrentIrql() > APC_LEVEL)
    RtlAssert("KeGetCurrentIrql()<=APC_LEVEL", "qivklib", 172, nullptr);
  ANSI_STRING ansi;
  size_t n = text ? std::strlen(text) : 0;
  // The length is clamped to 0xFFFE so that MaximumLength, one more, still fits in a USHORT. A
  // null text converts as the empty string.
  if (n > 0xFFFE) n = 0xFFFE;
  ansi.Buffer = const_cast<char*>(text ? text : "");
  ansi.Length = static_cast<USHORT>(n);
  ansi.MaximumLength = static_cast<USHORT>(n + 1);
  // TRUE makes the routine allocate the buffer of out, which is why the caller frees it with
  // RtlFreeUnicodeString.
  return NT_SUCCESS(RtlAnsiStringToUnicodeString(out, &ansi, TRUE));
}

void* QivAllocPaged(size_t size) {
  void* p = ExAllocatePoolWithTag(PagedPool, size, kQivPagedTag);
  if (!p) {
    DbgPrint("QIV: PagedPool allocation failed, size: %d", size);
    // The null is still returned after the report and the assert, so callers test the result.
    RtlAssert("FALSE", "qivklib", 95, nullptr);
  }
  return p;
}

void* QivAllocNonPagedZero(size_t size) {
  void* p = ExAllocatePoolWithTag(NonPagedPool, size, kQivNonPagedTag);
  if (p) std::memset(p, 0, size);
  return p;
}

void* QivAllocPagedZero(size_t size) {
  // This goes through QivAllocPaged, so a failure here also reports and asserts. The zeroing runs
  // only on success.
  void* p = QivAllocPaged(size);
  if (p) std::memset(p, 0, size);
  return p;
}

void QivFreePaged(void* block) {
  if (block) ExFreePoolWithTag(block, kQivPagedTag);
}

void QivFreeNonPaged(void* block) {
  if (block) ExFreePoolWithTag(block, kQivNonPagedTag);
}

void QivCheckPageable() {
  KIRQL irql = QivCurrentIrql();
  if (irql > APC_LEVEL) {
    DbgPrint("EX: Pageable code called at IRQL %d\n", irql);
    RtlAssert("FALSE", "qivklib", 212, nullptr);
  }
}

}  // namespace vlt
