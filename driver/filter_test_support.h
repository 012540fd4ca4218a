// Test harness of the filter: a runtime on temporary volumes, the filter loaded into it, an
// administrator's port connection, and helpers that delete files the way programs do. Used by
// the filter's tests only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/bin_naming.h"
#include "driver/config_record.h"
#include "driver/filter.h"
#include "platform/base/text.h"
#include "platform/fltmgr/pipeline.h"
#include "platform/fltmgr/runtime.h"
#include "platform/testing/temp_machine.h"

namespace vlt::testing {

// 2023-10-22, as the manual clock of the harness shows it.
inline constexpr uint64_t kDeletionTime = 0x01DA04B3C4D5E6F0ull;

inline WString DeviceName(int n) {
  return u"\\Device\\HarddiskVolume" + ToU16(static_cast<uint64_t>(n));
}

class FilterHarness {
 public:
  struct Options {
    int volumes = 2;
    ULONG imageNameOffset = kDefaultImageNameOffset;
    bool systemClock = false;
    FileSystem* files = nullptr;  // what the volumes are worked on through; Fs() when null
  };

  FilterHarness() : FilterHarness(Options()) {}
  explicit FilterHarness(Options options) : clock(kDeletionTime) {
    for (int i = 1; i <= options.volumes; ++i) {
      std::string root = dir.path() + "/v" + std::to_string(i);
      std::filesystem::create_directories(root);
      resolver.Add(DeviceName(i), root);
    }
    RuntimeOptions ro;
    ro.volumes = &resolver;
    ro.imageNameOffset = options.imageNameOffset;
    ro.files = options.files;
    if (!options.systemClock) ro.clock = &clock;
    runtime = std::make_unique<Runtime>(ro);
    program.pid = 4242;
    program.uid = 0;
    program.imageName = "WINWORD.EXE";
  }
  ~FilterHarness() {
    for (auto& [n, v] : volumes_) FltObjectDereference(v);
    admin.reset();
    runtime.reset();
  }

  // Loads the filter and connects as an administrator.
  void Load() {
    ASSERT_EQ(runtime->LoadDriver(DriverEntry, kFilterServiceName), STATUS_SUCCESS);
    ASSERT_EQ(runtime->ConnectPort(kFilterPortName, SystemRequestor(), nullptr, 0, &admin),
              STATUS_SUCCESS);
  }

  // Messages 2, 3 and 5, as the Control Center sends them.
  void Protect(const VAULTINE_CONFIG& record, int volumeCount = 2) {
    ASSERT_EQ(SendRecord(record), STATUS_SUCCESS);
    ASSERT_EQ(SendCode(MSG_START), STATUS_SUCCESS);
    std::vector<WString> names;
    for (int i = 1; i <= volumeCount; ++i) names.push_back(DeviceName(i));
    ASSERT_EQ(SendVolumes(names), STATUS_SUCCESS);
  }
  void Protect() { Protect(BuildConfigRecord(ConfigInputs{})); }

  NTSTATUS SendCode(DWORD code, PortConnection* via = nullptr) {
    LeU32 c;
    c = code;
    ULONG returned;
    return (via ? via : admin.get())->Send(c.bytes, 4, nullptr, 0, &returned);
  }
  NTSTATUS SendRecord(const VAULTINE_CONFIG& record, PortConnection* via = nullptr) {
    ULONG returned;
    return (via ? via : admin.get())->Send(&record, kConfigRecordSize, nullptr, 0, &returned);
  }
  NTSTATUS SendVolumes(const std::vector<WString>& names) {
    auto list = std::make_unique<VOLUME_LIST>();
    WriteVolumeList(names, list.get());
    ULONG returned;
    return admin->Send(list.get(), kVolumeListSize, nullptr, 0, &returned);
  }
  DWORD InstanceCount(PortConnection* via = nullptr) {
    LeU32 code, reply;
    code = MSG_GET_INSTANCE_COUNT;
    ULONG returned = 0;
    EXPECT_EQ((via ? via : admin.get())->Send(code.bytes, 4, reply.bytes, 4, &returned),
              STATUS_SUCCESS);
    return reply;
  }
  std::unique_ptr<VOLUME_STATS> Stats() {
    auto stats = std::make_unique<VOLUME_STATS>();
    LeU32 code;
    code = MSG_GET_VOLUME_STATS;
    ULONG returned = 0;
    EXPECT_EQ(admin->Send(code.bytes, 4, stats.get(), kVolumeStatsSize, &returned), STATUS_SUCCESS);
    return stats;
  }

  std::string Root(int n) const { return dir.path() + "/v" + std::to_string(n); }
  PFLT_VOLUME Volume(int n) {
    std::lock_guard lock(volumesMu_);
    PFLT_VOLUME& v = volumes_[n];
    if (!v) {
      EXPECT_EQ(runtime->GetVolume(DeviceName(n), &v), STATUS_SUCCESS);
    }
    return v;
  }

  // Writes a file below volume n ("a/b.txt").
  void Write(int n, const std::string& rel, const std::string& content) const {
    dir.WriteFile("v" + std::to_string(n) + "/" + rel, content);
  }
  bool Exists(int n, const std::string& rel) const {
    return std::filesystem::exists(std::filesystem::symlink_status(Root(n) + "/" + rel));
  }

  PFILE_OBJECT Open(int n, WStringView path, ULONG options = 0, NTSTATUS expect = STATUS_SUCCESS) {
    CreateRequest c;
    c.path = path;
    c.desiredAccess = DELETE | GENERIC_READ;
    c.options = options;
    PFILE_OBJECT fo = nullptr;
    EXPECT_EQ(RequestCreate(Volume(n), program, c, &fo), expect);
    return fo;
  }
  void Close(PFILE_OBJECT fo) {
    RequestCleanup(fo, program);
    RequestClose(fo, program);
  }
  // Open, disposition delete, cleanup, close.
  NTSTATUS Delete(int n, WStringView path, bool directory = false) {
    return RequestDelete(Volume(n), program, path, directory);
  }
  // An open with delete-on-close, then cleanup and close.
  NTSTATUS DeleteOnClose(int n, WStringView path) {
    CreateRequest c;
    c.path = path;
    c.desiredAccess = DELETE;
    c.options = FILE_DELETE_ON_CLOSE_OPTION;
    PFILE_OBJECT fo;
    NTSTATUS s = RequestCreate(Volume(n), program, c, &fo);
    if (NT_SUCCESS(s)) Close(fo);
    return s;
  }

  // The files below volume n's bin, as paths relative to the bin ("Users/Bob/(a)(t)(p)a").
  std::vector<std::string> BinFiles(int n) const {
    std::vector<std::string> files;
    std::filesystem::path bin = Root(n) + "/_VAULTINE_";
    if (!std::filesystem::exists(bin)) return files;
    for (auto& e : std::filesystem::recursive_directory_iterator(bin))
      if (!e.is_directory()) files.push_back(std::filesystem::relative(e.path(), bin).string());
    std::sort(files.begin(), files.end());
    return files;
  }

  // The entry name the filter gives a file deleted by the harness's program.
  static std::string EntryName(const std::string& name, uint64_t time = kDeletionTime,
                               const std::string& process = "WINWORD.EXE") {
    return "(" + name + ")(" + Utf16ToUtf8(FormatBinTime(time)) + ")(" + process + ")" + name;
  }

  bool DebugHas(const std::string& text) const {
    return runtime->DebugText().find(text) != std::string::npos;
  }

  TempDir dir;
  FixedVolumeResolver resolver;
  ManualClock clock;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<PortConnection> admin;
  Requestor program;

 private:
  std::mutex volumesMu_;
  std::map<int, PFLT_VOLUME> volumes_;  // guarded by volumesMu_
};

}  // namespace vlt::testing
