// Kernel services of the filter host: what a file-system filter calls besides the filter manager.
//
// Pool memory with tags (every block is tracked; a free with another tag, a double free and a
// block left when its filter unloads are reported), the processor's interrupt level, kernel
// mutexes, shared/exclusive locks, counted strings and the x65599 string hash, the system time,
// the process object of the requesting thread and its token, registry reads under
// "\Registry\Machine\...", debug print and debug assertions.
//
// These services belong to the one filter manager runtime of the process (runtime.h); every
// call except the locks and the hash requires that a runtime exists. Faults that would stop a
// real kernel (a pool misuse, a mutex released by a thread that does not own it) are reported to
// the runtime's debug output and to its fault list instead, and execution goes on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "platform/base/wintypes.h"
#include "platform/registry/registry.h"

namespace vlt {

using UCHAR = uint8_t;
using USHORT = uint16_t;
using ULONG = uint32_t;
using ULONG_PTR = uintptr_t;
using LONGLONG = int64_t;
using BOOLEAN = uint8_t;
using ACCESS_MASK = uint32_t;
using HANDLE = void*;
inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

struct LARGE_INTEGER {
  LONGLONG QuadPart = 0;
};

// More status values of the kernel and the filter manager.
inline constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = static_cast<NTSTATUS>(0xC0000024);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_SYNTAX_BAD = static_cast<NTSTATUS>(0xC000003B);
inline constexpr NTSTATUS STATUS_NOT_SAME_DEVICE = static_cast<NTSTATUS>(0xC00000D4);
inline constexpr NTSTATUS STATUS_NAME_TOO_LONG = static_cast<NTSTATUS>(0xC0000106);
inline constexpr NTSTATUS STATUS_TOO_MANY_OPENED_FILES = static_cast<NTSTATUS>(0xC000011F);
inline constexpr NTSTATUS STATUS_CANNOT_DELETE = static_cast<NTSTATUS>(0xC0000121);
inline constexpr NTSTATUS STATUS_FILE_DELETED = static_cast<NTSTATUS>(0xC0000123);
inline constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED = static_cast<NTSTATUS>(0xC00000A2);
inline constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = static_cast<NTSTATUS>(0xC0000185);
inline constexpr NTSTATUS STATUS_CONNECTION_COUNT_LIMIT = static_cast<NTSTATUS>(0xC0000246);
inline constexpr NTSTATUS STATUS_MUTANT_NOT_OWNED = static_cast<NTSTATUS>(0xC0000046);
inline constexpr NTSTATUS STATUS_FLT_NOT_INITIALIZED = static_cast<NTSTATUS>(0xC01C0007);
inline constexpr NTSTATUS STATUS_FLT_DELETING_OBJECT = static_cast<NTSTATUS>(0xC01C000B);
inline constexpr NTSTATUS STATUS_FLT_DO_NOT_DETACH = static_cast<NTSTATUS>(0xC01C0010);
inline constexpr NTSTATUS STATUS_FLT_INSTANCE_NAME_COLLISION = static_cast<NTSTATUS>(0xC01C0012);
inline constexpr NTSTATUS STATUS_FLT_FILTER_NOT_FOUND = static_cast<NTSTATUS>(0xC01C0013);
inline constexpr NTSTATUS STATUS_FLT_VOLUME_NOT_FOUND = static_cast<NTSTATUS>(0xC01C0014);

// ---- Counted strings -------------------------------------------------------------------------

// A counted UTF-16 string; Length and MaximumLength count bytes. Buffer need not be terminated.
struct UNICODE_STRING {
  USHORT Length = 0;
  USHORT MaximumLength = 0;
  char16_t* Buffer = nullptr;
};
// A counted 8-bit string in the system code page (UTF-8 here).
struct ANSI_STRING {
  USHORT Length = 0;
  USHORT MaximumLength = 0;
  char* Buffer = nullptr;
};

// Points s at a NUL-terminated text (not copied); a null text gives the empty string.
void RtlInitUnicodeString(UNICODE_STRING* s, const char16_t* text);
// The code units of s.
inline WStringView ViewOf(const UNICODE_STRING& s) {
  return WStringView(s.Buffer, s.Length / sizeof(char16_t));
}
// A string over the code units of view (not copied); views longer than 32767 code units are cut.
UNICODE_STRING UnicodeStringOver(WStringView view);

// Converts an 8-bit text of the system code page; with allocate, dest gets a new pool buffer
// that RtlFreeUnicodeString releases. STATUS_INSUFFICIENT_RESOURCES without memory,
// STATUS_BUFFER_OVERFLOW when dest's buffer (not allocating) is too small.
[[nodiscard]] NTSTATUS RtlAnsiStringToUnicodeString(UNICODE_STRING* dest, const ANSI_STRING* src,
                                                    BOOLEAN allocate);
void RtlFreeUnicodeString(UNICODE_STRING* s);

// The string hash. The x65599 algorithm (also the default): h = h * 65599 + code unit, 32-bit
// wrap; with caseInsensitive each code unit is upper-cased first.
inline constexpr ULONG HASH_STRING_ALGORITHM_DEFAULT = 0;
inline constexpr ULONG HASH_STRING_ALGORITHM_X65599 = 1;
inline constexpr ULONG HASH_STRING_ALGORITHM_INVALID = 0xFFFFFFFFu;
// STATUS_INVALID_PARAMETER for an unknown algorithm or a null argument.
[[nodiscard]] NTSTATUS RtlHashUnicodeString(const UNICODE_STRING* s, BOOLEAN caseInsensitive,
                                            ULONG algorithm, ULONG* hash);

// ---- Interrupt level -------------------------------------------------------------------------

using KIRQL = UCHAR;
inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;

// The calling thread's level: PASSIVE_LEVEL unless the thread raised it.
KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql);
void KeLowerIrql(KIRQL newIrql);

// ---- Pool memory -----------------------------------------------------------------------------

enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1 };

// A pool tag from its four characters as they are displayed: PoolTag("444R").
constexpr ULONG PoolTag(const char (&text)[5]) {
  return static_cast<ULONG>(static_cast<uint8_t>(text[0])) |
         static_cast<ULONG>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<ULONG>(static_cast<uint8_t>(text[2])) << 16 |
         static_cast<ULONG>(static_cast<uint8_t>(text[3])) << 24;
}
// The four characters of a tag.
std::string PoolTagText(ULONG tag);

// A block of numberOfBytes (0 counts as 1) recorded with its tag; null when the pool refuses (or
// a test made it refuse). The contents are not zeroed: new blocks are filled with 0xCD.
[[nodiscard]] void* ExAllocatePoolWithTag(POOL_TYPE type, size_t numberOfBytes, ULONG tag);
// Frees a block with the tag it was allocated with. A block of another tag is reported and
// freed; a pointer that is not a live block (a double free) is reported and left alone.
void ExFreePoolWithTag(void* block, ULONG tag);

// ---- Kernel mutex ----------------------------------------------------------------------------

// A mutex that its owning thread may acquire again (each acquisition is released once).
struct KMUTEX {
  std::recursive_mutex lock;
  std::atomic<std::thread::id> owner{};
  int depth = 0;  // guarded by lock
};
using PKMUTEX = KMUTEX*;

enum KWAIT_REASON { Executive = 0 };
enum KPROCESSOR_MODE : char { KernelMode = 0, UserMode = 1 };

void KeInitializeMutex(KMUTEX* mutex, ULONG level);
// Waits (no timeout supported: timeout must be null) and acquires the mutex. STATUS_SUCCESS.
NTSTATUS KeWaitForSingleObject(KMUTEX* mutex, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, const LARGE_INTEGER* timeout);
// Releases one acquisition. A release by a thread that does not own the mutex is reported and
// ignored. Returns the previous state as KeReadStateMutex.
LONG KeReleaseMutex(KMUTEX* mutex, BOOLEAN wait);
// 1 when nobody holds the mutex, 0 when it is held.
LONG KeReadStateMutex(KMUTEX* mutex);

// ---- Shared/exclusive lock -------------------------------------------------------------------

// Many shared holders or one exclusive holder, who may acquire it exclusively again. A thread
// that holds it shared must not acquire it again.
struct ERESOURCE {
  std::shared_mutex lock;
  std::atomic<std::thread::id> exclusiveOwner{};
  int exclusiveDepth = 0;  // guarded by lock (exclusive side)
  std::atomic<int> sharedHolders{0};
};

NTSTATUS ExInitializeResourceLite(ERESOURCE* resource);
NTSTATUS ExDeleteResourceLite(ERESOURCE* resource);
// With wait FALSE, fails at once (FALSE) when the lock is not free for the request.
BOOLEAN ExAcquireResourceSharedLite(ERESOURCE* resource, BOOLEAN wait);
BOOLEAN ExAcquireResourceExclusiveLite(ERESOURCE* resource, BOOLEAN wait);
// Releases the calling thread's acquisition (exclusive when it owns it, else shared).
void ExReleaseResourceLite(ERESOURCE* resource);
BOOLEAN ExIsResourceAcquiredExclusiveLite(ERESOURCE* resource);
// Holders right now: shared holders, or 1 while a thread owns it exclusively; 0 when free.
ULONG ExResourceHolderCount(ERESOURCE* resource);

// RAII helpers over a resource.
class SharedResourceLock {
 public:
  explicit SharedResourceLock(ERESOURCE& r) : r_(&r) { ExAcquireResourceSharedLite(r_, TRUE); }
  ~SharedResourceLock() {
    if (r_) ExReleaseResourceLite(r_);
  }
  SharedResourceLock(SharedResourceLock&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  SharedResourceLock(const SharedResourceLock&) = delete;
  SharedResourceLock& operator=(const SharedResourceLock&) = delete;

 private:
  ERESOURCE* r_;
};
class ExclusiveResourceLock {
 public:
  explicit ExclusiveResourceLock(ERESOURCE& r) : r_(&r) {
    ExAcquireResourceExclusiveLite(r_, TRUE);
  }
  ~ExclusiveResourceLock() {
    if (r_) ExReleaseResourceLite(r_);
  }
  ExclusiveResourceLock(ExclusiveResourceLock&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  ExclusiveResourceLock(const ExclusiveResourceLock&) = delete;
  ExclusiveResourceLock& operator=(const ExclusiveResourceLock&) = delete;

 private:
  ERESOURCE* r_;
};

// ---- System time -----------------------------------------------------------------------------

// The system time: 100 ns units since 1601-01-01 UTC, from the runtime's clock.
void KeQuerySystemTime(LARGE_INTEGER* time);

// ---- Processes and tokens --------------------------------------------------------------------

// A process object: an opaque block of kProcessObjectSize bytes, laid out by the runtime. Its
// short image name (at most 15 bytes of the system code page, NUL-terminated) lies at the
// runtime's image-name offset; the system process holds "System" there.
struct EPROCESS;
using PEPROCESS = EPROCESS*;
inline constexpr size_t kProcessObjectSize = 0x3100;
struct ACCESS_TOKEN;
using PACCESS_TOKEN = ACCESS_TOKEN*;

// The process of the calling thread: while the runtime runs a request or a port message, the
// requesting process; during a driver's entry and unload, the system process.
PEPROCESS IoGetCurrentProcess();
HANDLE PsGetCurrentProcessId();
PACCESS_TOKEN PsReferencePrimaryToken(PEPROCESS process);
void PsDereferencePrimaryToken(PACCESS_TOKEN token);
// Whether the token is an administrator's (uid 0).
BOOLEAN SeTokenIsAdmin(PACCESS_TOKEN token);
// The user the token stands for (its uid); 0xFFFFFFFF without a token.
ULONG SeTokenUserId(PACCESS_TOKEN token);

// ---- Object attributes and the registry ------------------------------------------------------

inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
inline constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

struct OBJECT_ATTRIBUTES {
  ULONG Length = sizeof(OBJECT_ATTRIBUTES);
  HANDLE RootDirectory = nullptr;
  const UNICODE_STRING* ObjectName = nullptr;
  ULONG Attributes = 0;
  void* SecurityDescriptor = nullptr;
  void* SecurityQualityOfService = nullptr;
};
inline void InitializeObjectAttributes(OBJECT_ATTRIBUTES* a, const UNICODE_STRING* name,
                                       ULONG attributes, HANDLE root, void* securityDescriptor) {
  *a = OBJECT_ATTRIBUTES{};
  a->ObjectName = name;
  a->Attributes = attributes;
  a->RootDirectory = root;
  a->SecurityDescriptor = securityDescriptor;
}

enum KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2,
};
struct KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
};
inline constexpr ULONG kKeyValuePartialHeader = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);

// Opens "\Registry\Machine\<key>" (case-insensitive) for reading (KEY_READ of registry.h).
// STATUS_OBJECT_NAME_NOT_FOUND for a missing key or another root, STATUS_ACCESS_DENIED when write
// access is asked and refused.
[[nodiscard]] NTSTATUS ZwOpenKey(HANDLE* key, ACCESS_MASK access, const OBJECT_ATTRIBUTES* attr);
// Reads a value as KeyValuePartialInformation (the only class supported). A buffer shorter than
// the header: STATUS_BUFFER_TOO_SMALL; shorter than header and data: STATUS_BUFFER_OVERFLOW with
// the header and the data that fits. *resultLength is the length the whole answer needs.
[[nodiscard]] NTSTATUS ZwQueryValueKey(HANDLE key, const UNICODE_STRING* valueName,
                                       KEY_VALUE_INFORMATION_CLASS infoClass, void* info,
                                       ULONG length, ULONG* resultLength);
// Closes a key handle of ZwOpenKey.
NTSTATUS ZwClose(HANDLE handle);

// ---- Debug output and assertions ------------------------------------------------------------

// One argument of DbgPrint. Conversions: %d %i (signed), %u %x %X (unsigned), %c, %s (8-bit
// text), %ws (UTF-16 text), %wZ (a UNICODE_STRING*), %p, %%; flags, width and the l/ll/h
// length modifiers are accepted.
using DbgArg = std::variant<int64_t, uint64_t, const char*, const char16_t*, const UNICODE_STRING*,
                            const void*>;
template <class T>
DbgArg MakeDbgArg(const T& v) {
  if constexpr (std::is_same_v<T, UNICODE_STRING*> || std::is_same_v<T, const UNICODE_STRING*>) {
    return static_cast<const UNICODE_STRING*>(v);
  } else if constexpr (std::is_convertible_v<T, const char*>) {
    return static_cast<const char*>(v);
  } else if constexpr (std::is_convertible_v<T, const char16_t*>) {
    return static_cast<const char16_t*>(v);
  } else if constexpr (std::is_pointer_v<T>) {
    return static_cast<const void*>(v);
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<int64_t>(v);
  } else {
    return static_cast<uint64_t>(v);
  }
}
ULONG DbgPrintArgs(const char* format, std::initializer_list<DbgArg> args);
// Formats printf-style into the runtime's debug output. Returns STATUS_SUCCESS.
template <class... A>
ULONG DbgPrint(const char* format, const A&... args) {
  return DbgPrintArgs(format, {MakeDbgArg(args)...});
}

// A failed debug assertion: reported to the debug output ("*** Assertion failed: TEXT" and the
// source and line) and counted; execution continues, as without a kernel debugger.
void RtlAssert(const char* failedAssertion, const char* fileName, ULONG lineNumber,
               const char* message);

}  // namespace vlt
