// Filter pipeline benchmark: deletions per second through the in-process request pipeline (no
// mount, no FUSE), so that the filter's own cost is known apart from the frontend's.
//
// Rows: native removal of a file (std::filesystem, no pipeline); the pipeline without any
// filter attached; the filter attached but not protecting; deletions the rules refuse (an
// excluded mask); protected deletions by disposition and by delete-on-close, moved into the bin
// (with and without the original folders below the bin); protected deletions by 4 threads at
// once. Each row deletes fresh files that were written before the clock starts.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/config_record.h"
#include "driver/filter.h"
#include "driver/port_messages.h"
#include "platform/base/text.h"
#include "platform/fltmgr/pipeline.h"
#include "platform/fltmgr/runtime.h"

namespace {

using namespace vlt;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFiles = 4000;

struct Bench {
  std::string base;
  FixedVolumeResolver volumes;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<PortConnection> port;
  PFLT_VOLUME volume = nullptr;
  Requestor program;

  Bench() {
    base = (fs::temp_directory_path() / ("vlt-bench-" + std::to_string(std::random_device()())))
               .string();
    fs::create_directories(base + "/vol");
    volumes.Add(u"\\Device\\HarddiskVolume1", base + "/vol");
    RuntimeOptions options;
    options.volumes = &volumes;
    runtime = std::make_unique<Runtime>(options);
    program.pid = 1234;
    program.imageName = "bench";
    if (runtime->GetVolume(u"\\Device\\HarddiskVolume1", &volume) != STATUS_SUCCESS) {
      fprintf(stderr, "no volume\n");
      exit(1);
    }
  }
  ~Bench() {
    port.reset();
    FltObjectDereference(volume);
    runtime.reset();
    fs::remove_all(base);
  }

  NTSTATUS Send(const void* data, size_t size) {
    ULONG returned;
    return port->Send(data, static_cast<ULONG>(size), nullptr, 0, &returned);
  }
  void Load() {
    if (runtime->LoadDriver(DriverEntry, kFilterServiceName) != STATUS_SUCCESS ||
        runtime->ConnectPort(kFilterPortName, SystemRequestor(), nullptr, 0, &port) !=
            STATUS_SUCCESS) {
      fprintf(stderr, "cannot load the filter\n");
      exit(1);
    }
  }
  // Messages 2, then 3 when start is set, then 5 with the volume.
  void Configure(bool keepFolders, bool start) {
    ConfigInputs inputs;
    inputs.keepDirectoryStructure = keepFolders;
    VAULTINE_CONFIG record = BuildConfigRecord(inputs);
    Send(&record, kConfigRecordSize);
    LeU32 code;
    code = MSG_START;
    if (start) Send(code.bytes, 4);
    auto list = std::make_unique<VOLUME_LIST>();
    WriteVolumeList({u"\\Device\\HarddiskVolume1"}, list.get());
    Send(list.get(), kVolumeListSize);
  }

  // Writes count files below folder (relative to the volume) and returns their Windows paths.
  std::vector<WString> MakeFiles(const std::string& folder, int count, const char* ext) {
    fs::create_directories(base + "/vol/" + folder);
    std::vector<WString> paths;
    for (int i = 0; i < count; ++i) {
      std::string rel = folder + "/file" + std::to_string(i) + ext;
      std::ofstream(base + "/vol/" + rel) << "content of " << rel;
      std::string win = "\\" + rel;
      for (char& c : win)
        if (c == '/') c = '\\';
      paths.push_back(U(win));
    }
    return paths;
  }
};

double Rate(int count, Steady::duration d) {
  return count / std::chrono::duration<double>(d).count();
}

void Row(const char* what, double perSecond, double baseline) {
  printf("  %-58s %10.0f /s  %6.1f us each  x%.2f of native\n", what, perSecond, 1e6 / perSecond,
         baseline / perSecond);
}

double TimePipeline(Bench& b, const std::vector<WString>& paths, bool onClose) {
  auto start = Steady::now();
  for (const WString& p : paths) {
    NTSTATUS s;
    if (onClose) {
      CreateRequest c;
      c.path = p;
      c.desiredAccess = DELETE;
      c.options = FILE_DELETE_ON_CLOSE_OPTION;
      PFILE_OBJECT fo;
      s = RequestCreate(b.volume, b.program, c, &fo);
      if (s == STATUS_SUCCESS) {
        RequestCleanup(fo, b.program);
        RequestClose(fo, b.program);
      }
    } else {
      s = RequestDelete(b.volume, b.program, p);
    }
    if (s != STATUS_SUCCESS) {
      fprintf(stderr, "deletion failed: 0x%08X\n", static_cast<unsigned>(s));
      exit(1);
    }
  }
  return Rate(static_cast<int>(paths.size()), Steady::now() - start);
}

}  // namespace

int main() {
  Bench b;
  printf("Deletions through the filter pipeline, %d files per row\n", kFiles);

  // Native: the file system alone.
  std::vector<WString> paths = b.MakeFiles("native", kFiles, ".doc");
  auto start = Steady::now();
  for (int i = 0; i < kFiles; ++i)
    fs::remove(b.base + "/vol/native/file" + std::to_string(i) + ".doc");
  const double native = Rate(kFiles, Steady::now() - start);
  Row("native removal (std::filesystem::remove)", native, native);

  Row("pipeline, no filter attached", TimePipeline(b, b.MakeFiles("plain", kFiles, ".doc"), false),
      native);

  b.Load();
  b.Configure(true, false);
  Row("filter attached, protection off", TimePipeline(b, b.MakeFiles("off", kFiles, ".doc"), false),
      native);

  b.Configure(true, true);
  Row("protection on, refused by the rules (*.tmp excluded)",
      TimePipeline(b, b.MakeFiles("refused", kFiles, ".tmp"), false), native);
  Row("protected, disposition, folders kept below the bin",
      TimePipeline(b, b.MakeFiles("Users/Bob/Documents", kFiles, ".doc"), false), native);
  Row("protected, delete-on-close, folders kept below the bin",
      TimePipeline(b, b.MakeFiles("Users/Bob/Pictures", kFiles, ".doc"), true), native);

  b.Configure(false, true);
  Row("protected, disposition, flat bin",
      TimePipeline(b, b.MakeFiles("Users/Alice/Documents", kFiles, ".doc"), false), native);

  b.Configure(true, true);
  constexpr int kThreads = 4;
  std::vector<std::vector<WString>> work;
  for (int t = 0; t < kThreads; ++t)
    work.push_back(b.MakeFiles("Shared/t" + std::to_string(t), kFiles / kThreads, ".doc"));
  start = Steady::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] { TimePipeline(b, work[t], false); });
  for (std::thread& t : threads) t.join();
  Row("protected, disposition, 4 threads", Rate(kFiles, Steady::now() - start), native);

  const size_t binFiles = static_cast<size_t>(
      std::distance(fs::recursive_directory_iterator(b.base + "/vol/_VAULTINE_"),
                    fs::recursive_directory_iterator()));
  printf("  bin holds %zu entries and folders; faults reported: %zu\n", binFiles,
         b.runtime->Faults().size());
  return 0;
}
