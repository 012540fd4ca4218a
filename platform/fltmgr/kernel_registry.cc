// Registry reads of the kernel: "\Registry\Machine\..." over HKEY_LOCAL_MACHINE.
#include <string.h>

#include "platform/base/text.h"
#include "platform/fltmgr/kernel.h"
#include "platform/registry/registry.h"

namespace vlt {
namespace {

// The prefix that every name passed to ZwOpenKey must begin with, compared ignoring case; whatever
// follows it is the subkey path under HKEY_LOCAL_MACHINE.
constexpr char16_t kMachineRoot[] = u"\\Registry\\Machine\\";

// Key handles are the registry's key numbers with the lowest bit set, so that they can never
// be taken for a file handle (a pointer).
HANDLE KeyHandle(HKEY key) {
  // Shifts the key number left by one and sets bit 0, so key 5 becomes handle 11 (binary 1011);
  // HandleKey reverses this.
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(key) << 1 | 1);
}
bool HandleKey(HANDLE h, HKEY* key) {
  auto v = reinterpret_cast<uintptr_t>(h);
  // A handle with bit 0 clear, such as null or an aligned pointer, is not a key, and callers
  // answer STATUS_INVALID_HANDLE.
  if ((v & 1) == 0) return false;
  *key = static_cast<HKEY>(v >> 1);
  return true;
}

// Registry error codes that are not listed here all become STATUS_UNSUCCESSFUL.
NTSTATUS StatusOfRegistryError(LONG e) {
  switch (e) {
    case ERROR_SUCCESS:
      return STATUS_SUCCESS;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
      return STATUS_ACCESS_DENIED;
    case ERROR_INVALID_PARAMETER:
      return STATUS_INVALID_PARAMETER;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return STATUS_INSUFFICIENT_RESOURCES;
    case ERROR_INVALID_HANDLE:
      return STATUS_INVALID_HANDLE;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

}  // namespace

NTSTATUS ZwOpenKey(HANDLE* key, ACCESS_MASK access, const OBJECT_ATTRIBUTES* attr) {
  // A root directory handle is refused, so only absolute names are accepted.
  if (!key || !attr || !attr->ObjectName || attr->RootDirectory) return STATUS_INVALID_PARAMETER;
  WStringView name = ViewOf(*attr->ObjectName);
  WStringView root = kMachineRoot;
  // A name shorter than the prefix, or under another root such as "\Registry\User\...", gives
  // STATUS_OBJECT_NAME_NOT_FOUND.
  if (name.size() < root.size() || !EqualsNoCase(name.substr(0, root.size()), root))
    return STATUS_OBJECT_NAME_NOT_FOUND;
  HKEY opened = kNoKey;
  // The requested access is passed on unchanged, so a refused write request returns
  // ERROR_ACCESS_DENIED, which maps to STATUS_ACCESS_DENIED.
  LONG e = RegOpenKeyEx(HKEY_LOCAL_MACHINE, name.substr(root.size()), 0, access, &opened);
  if (e != ERROR_SUCCESS) return StatusOfRegistryError(e);
  *key = KeyHandle(opened);
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryValueKey(HANDLE key, const UNICODE_STRING* valueName,
                         KEY_VALUE_INFORMATION_CLASS infoClass, void* info, ULONG length,
                         ULONG* resultLength) {
  HKEY k;
  // A null resultLength is also reported as STATUS_INVALID_HANDLE.
  if (!HandleKey(key, &k) || !resultLength) return STATUS_INVALID_HANDLE;
  if (infoClass != KeyValuePartialInformation) return STATUS_INVALID_PARAMETER;
  DWORD type = 0;
  std::string bytes;
  LONG e = RegQueryValueBytes(k, valueName ? ViewOf(*valueName) : WStringView(), &type, &bytes);
  if (e != ERROR_SUCCESS) return StatusOfRegistryError(e);
  // The needed size is stored before the buffer checks, so a caller can first query with length 0,
  // allocate, and then retry.
  const ULONG needed = static_cast<ULONG>(kKeyValuePartialHeader + bytes.size());
  *resultLength = needed;
  if (length < kKeyValuePartialHeader || !info) return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(info);
  out->TitleIndex = 0;
  out->Type = type;
  out->DataLength = static_cast<ULONG>(bytes.size());
  // The header is 12 bytes. For a 10-byte value and a length of 16, room is 4, so 4 bytes are
  // copied, DataLength stays 10, *resultLength is 22 and the call returns STATUS_BUFFER_OVERFLOW.
  const size_t room = length - kKeyValuePartialHeader;
  memcpy(reinterpret_cast<uint8_t*>(info) + kKeyValuePartialHeader, bytes.data(),
         bytes.size() < room ? bytes.size() : room);
  return bytes.size() <= room ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

// Only key handles are accepted; any other handle gives STATUS_INVALID_HANDLE and nothing is
// closed.
NTSTATUS ZwClose(HANDLE handle) {
  HKEY k;
  if (!HandleKey(handle, &k)) return STATUS_INVALID_HANDLE;
  RegCloseKey(k);
  return STATUS_SUCCESS;
}

}  // namespace vlt
