/*
 * Exercises the emulated kernel calls: pool blocks and their tags, the recursive mutex and the
 * shared/exclusive resource, the string hash, DbgPrint formatting, ANSI-to-Unicode conversion,
 * registry reads through Zw calls, and process objects. Most tests first build a Runtime, which
 * collects the faults, pool counts and debug text that the checks read back. The lock tests run a
 * second thread and join it at once, so that thread's ownership checks see a thread id different
 * from the test's own.
 */
#include "platform/fltmgr/kernel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/fltmgr/runtime.h"
#include "platform/fltmgr/runtime_internal.h"
#include "platform/registry/registry.h"

namespace vlt {
namespace {

// Faults are matched by substring, so a test need not repeat a fault's full text.
bool HasFaultContaining(const Runtime& rt, const std::string& text) {
  for (const std::string& f : rt.Faults())
    if (f.find(text) != std::string::npos) return true;
  return false;
}

TEST(KernelPoolTest, BlocksAreTrackedByTagAndMisuseIsReported) {
  Runtime rt;
  const ULONG tag = PoolTag("Test");
  void* a = ExAllocatePoolWithTag(PagedPool, 16, tag);
  // A zero-byte request still yields a block, counted under the tag like any other.
  void* b = ExAllocatePoolWithTag(NonPagedPool, 0, tag);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(static_cast<uint8_t*>(a)[0], 0xCD);  // not zeroed
  EXPECT_EQ(rt.PoolBlocks(tag), 2u);
  EXPECT_EQ(PoolTagText(tag), "Test");

  // The mismatched free still releases the block: the correct-tag free that follows is reported as
  // freeing a block that is no longer live.
  ExFreePoolWithTag(a, PoolTag("Othr"));
  EXPECT_TRUE(HasFaultContaining(rt, "allocated with tag 'Test' freed with tag 'Othr'"));
  ExFreePoolWithTag(a, tag);
  EXPECT_TRUE(HasFaultContaining(rt, "not a live block"));
  ExFreePoolWithTag(b, tag);
  // Zero blocks overall after freeing b confirms that a was released by the mismatched free.
  EXPECT_EQ(rt.PoolBlocks(), 0u);

  // The hook fails only PagedPool requests of exactly 100 bytes, so the 101-byte request below
  // succeeds.
  rt.SetPoolFailure(
      [](POOL_TYPE type, size_t size, ULONG) { return type == PagedPool && size == 100; });
  EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 100, tag), nullptr);
  void* c = ExAllocatePoolWithTag(PagedPool, 101, tag);
  ASSERT_NE(c, nullptr);
  ExFreePoolWithTag(c, tag);
}

TEST(KernelLockTest, MutexIsRecursiveAndReportsAForeignRelease) {
  Runtime rt;
  KMUTEX m;
  KeInitializeMutex(&m, 0);
  // A fresh mutex has no owner and reads as state 1.
  EXPECT_EQ(KeReadStateMutex(&m), 1);
  ASSERT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  // The other thread finds the mutex held twice: its zero-timeout wait returns STATUS_TIMEOUT, and
  // its release is reported as a fault that leaves the depth at 2.
  std::thread([&] {
    LARGE_INTEGER zero;
    EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    KeReleaseMutex(&m, FALSE);
  }).join();
  EXPECT_TRUE(HasFaultContaining(rt, "does not own the mutex"));
  // The depth goes from 2 to 1, so the mutex is still owned and reads 0; the second release brings
  // the depth to 0, and the state reads 1.
  KeReleaseMutex(&m, FALSE);
  EXPECT_EQ(KeReadStateMutex(&m), 0);
  KeReleaseMutex(&m, FALSE);
  EXPECT_EQ(KeReadStateMutex(&m), 1);
}

TEST(KernelLockTest, ResourceSharedOrExclusive) {
  // No Runtime is created here, so any lock fault would be printed to stderr instead of recorded.
  ERESOURCE r;
  ExInitializeResourceLite(&r);
  ASSERT_TRUE(ExAcquireResourceSharedLite(&r, TRUE));
  std::thread([&] {
    // A non-waiting shared request succeeds next to the main thread's shared hold, giving two
    // holders; an exclusive request fails while either is held.
    EXPECT_TRUE(ExAcquireResourceSharedLite(&r, FALSE));
    EXPECT_EQ(ExResourceHolderCount(&r), 2u);
    EXPECT_FALSE(ExAcquireResourceExclusiveLite(&r, FALSE));
    ExReleaseResourceLite(&r);
  }).join();
  ExReleaseResourceLite(&r);
  EXPECT_EQ(ExResourceHolderCount(&r), 0u);

  ASSERT_TRUE(ExAcquireResourceExclusiveLite(&r, TRUE));
  // The owner's second exclusive request raises the depth to 2 without blocking.
  ASSERT_TRUE(ExAcquireResourceExclusiveLite(&r, TRUE));  // the owner again
  EXPECT_TRUE(ExIsResourceAcquiredExclusiveLite(&r));
  std::thread([&] { EXPECT_FALSE(ExAcquireResourceSharedLite(&r, FALSE)); }).join();
  // The first release drops the depth from 2 to 1, which still counts as one holder; only the
  // second release frees the resource.
  ExReleaseResourceLite(&r);
  EXPECT_EQ(ExResourceHolderCount(&r), 1u);
  ExReleaseResourceLite(&r);
  EXPECT_EQ(ExResourceHolderCount(&r), 0u);
}

// A case-insensitive hash equals the hash of the uppercase text, and the empty string hashes to 0.
TEST(KernelStringTest, X65599Hash) {
  struct Case {
    const char16_t* text;
    BOOLEAN caseInsensitive;
    ULONG hash;
  } cases[] = {
      {u"abc", FALSE, 0x3025f862u},
      {u"abc", TRUE, 0x20440042u},  // as "ABC"
      {u"ABC", FALSE, 0x20440042u},
      {u"\\Device\\HarddiskVolume2", FALSE, 0x75bdafe6u},
      {u"", FALSE, 0u},
  };
  for (const Case& c : cases) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, c.text);
    // h starts at 1, so the empty-string case shows that the call overwrites the output.
    ULONG h = 1;
    ASSERT_EQ(RtlHashUnicodeString(&s, c.caseInsensitive, HASH_STRING_ALGORITHM_DEFAULT, &h),
              STATUS_SUCCESS);
    EXPECT_EQ(h, c.hash);
  }
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, u"x");
  ULONG h;
  // An algorithm value of 7 is rejected with STATUS_INVALID_PARAMETER.
  EXPECT_EQ(RtlHashUnicodeString(&s, FALSE, 7, &h), STATUS_INVALID_PARAMETER);
}

TEST(KernelDebugTest, PrintFormatsAndGoesToTheSinkAndTheLog) {
  std::string log;
  RuntimeOptions options;
  // The sink receives every printed piece; appended together, they equal the runtime's DebugText.
  options.debugLog = [&](std::string_view text) { log.append(text); };
  Runtime rt(options);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\HarddiskVolume2\\caf\u00e9.txt");
  // %wZ prints a UNICODE_STRING as UTF-8, so é becomes the two bytes \xc3\xa9.
  DbgPrint("\nto be deleted: %wZ\n", &name);
  // %d prints the status as signed 32-bit: 0xC000009A is 3221225626, and minus 2^32 that is
  // -1073741670. %08X pads 0xABC to 00000ABC, and %% prints a single %.
  DbgPrint("status==%d size: %u hex %08X %s %ws %c%%", static_cast<NTSTATUS>(0xC000009A), 7u,
           0xABCu, "text", u"wide", 'Z');
  const std::string expected =
      "\nto be deleted: \\Device\\HarddiskVolume2\\caf\xc3\xa9.txt\n"
      "status==-1073741670 size: 7 hex 00000ABC text wide Z%";
  EXPECT_EQ(rt.DebugText(), expected);
  EXPECT_EQ(log, expected);

  // RtlAssert returns to the caller; it counts the failure and writes the failed expression to the
  // debug text.
  RtlAssert("x > 0", "qivklib", 12, nullptr);
  EXPECT_EQ(rt.AssertionFailures(), 1u);
  EXPECT_NE(rt.DebugText().find("Assertion failed: x > 0"), std::string::npos);
}

TEST(KernelStringTest, AnsiConversionAllocatesFromThePool) {
  Runtime rt;
  ANSI_STRING a;
  char text[] = "WINWORD.EXE";
  a.Buffer = text;
  a.Length = static_cast<USHORT>(strlen(text));
  UNICODE_STRING u;
  // With TRUE, the destination buffer comes from the pool: it is one live block until
  // RtlFreeUnicodeString releases it.
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&u, &a, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(ViewOf(u), u"WINWORD.EXE");
  EXPECT_EQ(rt.PoolBlocks(), 1u);
  RtlFreeUnicodeString(&u);
  EXPECT_EQ(rt.PoolBlocks(), 0u);
  // When every pool request fails, the conversion reports STATUS_INSUFFICIENT_RESOURCES.
  rt.SetPoolFailure([](POOL_TYPE, size_t, ULONG) { return true; });
  EXPECT_EQ(RtlAnsiStringToUnicodeString(&u, &a, TRUE), STATUS_INSUFFICIENT_RESOURCES);
}

TEST(KernelRegistryTest, MachineValuesAreReadAsPartialInformation) {
  Runtime rt;
  HKEY key;
  // The value is written through the Reg* API and read back through \REGISTRY\Machine. The key is
  // written as SYSTEM and Blob but read as System and blob, so both lookups are case-insensitive.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\kernelTest",
                           0, KEY_ALL_ACCESS, &key, nullptr),
            ERROR_SUCCESS);
  const uint8_t data[] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(RegSetValueEx(key, u"Blob", REG_BINARY, data, sizeof data), ERROR_SUCCESS);
  RegCloseKey(key);

  UNICODE_STRING path;
  RtlInitUnicodeString(&path,
                       u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\kernelTest");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  HANDLE k;
  ASSERT_EQ(ZwOpenKey(&k, KEY_READ, &attributes), STATUS_SUCCESS);
  UNICODE_STRING value;
  RtlInitUnicodeString(&value, u"blob");
  // alignas(8) lets the buffer be read as a KEY_VALUE_PARTIAL_INFORMATION.
  alignas(8) uint8_t buffer[64];
  ULONG needed = 0;
  // Eight bytes cannot hold even the header, so the call returns STATUS_BUFFER_TOO_SMALL; needed
  // is the header plus the 6 data bytes.
  EXPECT_EQ(ZwQueryValueKey(k, &value, KeyValuePartialInformation, buffer, 8, &needed),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, kKeyValuePartialHeader + 6);
  // The header fits but only 4 of the 6 data bytes do, which is reported as STATUS_BUFFER_OVERFLOW
  // rather than too small.
  EXPECT_EQ(ZwQueryValueKey(k, &value, KeyValuePartialInformation, buffer,
                            kKeyValuePartialHeader + 4, &needed),
            STATUS_BUFFER_OVERFLOW);
  ASSERT_EQ(ZwQueryValueKey(k, &value, KeyValuePartialInformation, buffer, sizeof buffer, &needed),
            STATUS_SUCCESS);
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  EXPECT_EQ(info->Type, REG_BINARY);
  EXPECT_EQ(info->DataLength, 6u);
  EXPECT_EQ(memcmp(buffer + kKeyValuePartialHeader, data, 6), 0);
  UNICODE_STRING missing;
  RtlInitUnicodeString(&missing, u"Missing");
  EXPECT_EQ(
      ZwQueryValueKey(k, &missing, KeyValuePartialInformation, buffer, sizeof buffer, &needed),
      STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwClose(k), STATUS_SUCCESS);

  // attributes still points at path, so re-initialising path changes the name that is opened;
  // \Registry\User names are not found.
  RtlInitUnicodeString(&path, u"\\Registry\\User\\x");
  EXPECT_EQ(ZwOpenKey(&k, KEY_READ, &attributes), STATUS_OBJECT_NAME_NOT_FOUND);
}

// The image name a process object holds at the runtime's offset.
std::string ObjectName(PEPROCESS p, ULONG offset) {
  // Reads a NUL-terminated string starting at the given byte offset into the process object.
  return std::string(reinterpret_cast<const char*>(p) + offset);
}

TEST(KernelProcessTest, ObjectsHoldTheRequestorsShortNameAndToken) {
  RuntimeOptions options;
  // ObjectName must be given this same offset to find the name.
  options.imageNameOffset = 0x400;
  Runtime rt(options);
  Requestor user;
  user.pid = 321;
  user.uid = 1000;
  user.imageName = "kworker/0:1-events";
  {
    ScopedProcess as(user);
    PEPROCESS p = IoGetCurrentProcess();
    // "/" and ":" cross as U+F000 + c; the name is cut to 15 bytes on a character boundary.
    EXPECT_EQ(ObjectName(p, 0x400),
              "kworker\xef\x80\xaf"
              "0\xef\x80\xba"
              "1");
    // The requestor's pid comes back as the process id handle value.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(PsGetCurrentProcessId()), 321u);
    PACCESS_TOKEN token = PsReferencePrimaryToken(p);
    EXPECT_FALSE(SeTokenIsAdmin(token));
    PsDereferencePrimaryToken(token);
    {
      // A nested ScopedProcess switches to the System requestor; after it ends, the outer scope
      // gets the same process object back.
      ScopedProcess system(SystemRequestor());
      EXPECT_EQ(ObjectName(IoGetCurrentProcess(), 0x400), "System");
      EXPECT_TRUE(SeTokenIsAdmin(PsReferencePrimaryToken(IoGetCurrentProcess())));
    }
    EXPECT_EQ(IoGetCurrentProcess(), p);
  }
}

}  // namespace
}  // namespace vlt
