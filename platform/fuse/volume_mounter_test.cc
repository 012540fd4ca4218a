// Which volumes the host mounts: never one that holds the machine root, never one inside or
// around a mounted volume, and never a volume root reached through its own mount.
#include "platform/fuse/volume_mounter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fuse/mount_guard.h"
#include "platform/testing/temp_machine.h"

namespace vlt::fuse {
namespace {

// Four volumes: /a, /a/inner inside it, the temporary folder itself holding /a, and /machine
// holding VAULTINE_ROOT.
class VolumeMounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const char* d : {"/a", "/a/inner", "/b", "/machine"})
      mkdir((dir.path() + d).c_str(), 0755);
    volumes.Add(u"\\Device\\HarddiskVolume1", dir.path() + "/a");
    volumes.Add(u"\\Device\\HarddiskVolume2", dir.path() + "/a/inner");
    // Its root holds /a, so once /a is mounted this volume overlaps it.
    volumes.Add(u"\\Device\\HarddiskVolume3", dir.path());
    volumes.Add(u"\\Device\\HarddiskVolume4", dir.path() + "/machine");
    previousRoot = getenv("VAULTINE_ROOT");
    // A path below /machine; it need not exist, as the mounter then compares it as given.
    setenv("VAULTINE_ROOT", (dir.path() + "/machine/vaultine").c_str(), 1);
    VolumeMounter::Options o;
    o.log = [this](const std::string& line) { log.push_back(line); };
    mounter = std::make_unique<VolumeMounter>(o);
    // The resolver wraps the fixed volumes, so the runtime cannot resolve a root lying inside a
    // mount; both write into log.
    resolver = std::make_unique<MountAwareResolver>(&volumes, mounter.get(), o.log);
    RuntimeOptions options;
    options.volumes = resolver.get();
    runtime = std::make_unique<Runtime>(options);
  }
  void TearDown() override {
    // SetUp skipped before making anything, so there is nothing to take apart.
    if (IsSkipped()) return;
    // The mounter goes first: its destructor unmounts whatever is left while the runtime and its
    // volumes still exist.
    mounter.reset();
    runtime.reset();
    setenv("VAULTINE_ROOT", previousRoot.c_str(), 1);
  }
  PFLT_VOLUME Get(const char16_t* device) {
    PFLT_VOLUME v = nullptr;
    // Each volume got here is released by FltObjectDereference at the end of the test.
    EXPECT_EQ(runtime->GetVolume(device, &v), STATUS_SUCCESS);
    return v;
  }
  bool Mounted(const std::string& path) {
    const std::vector<MountRecord> mounts = CurrentMounts();
    // Only the topmost mount at the path counts, and only when it is of the mount type the mounter
    // uses.
    const MountRecord* top = TopMountAt(mounts, path);
    return top && top->type == kMountType;
  }
  bool Logged(const std::string& text) {
    for (const std::string& l : log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  testing::TempDir dir;
  std::string previousRoot;
  FixedVolumeResolver volumes;
  std::vector<std::string> log;
  std::unique_ptr<VolumeMounter> mounter;
  std::unique_ptr<MountAwareResolver> resolver;
  std::unique_ptr<Runtime> runtime;
};

TEST_F(VolumeMounterTest, OnlyVolumesApartFromTheMachineAndEachOther) {
  PFLT_VOLUME a = Get(u"\\Device\\HarddiskVolume1");
  PFLT_VOLUME holder = Get(u"\\Device\\HarddiskVolume3");
  PFLT_VOLUME machine = Get(u"\\Device\\HarddiskVolume4");
  ASSERT_TRUE(a && holder && machine);

  // Its root holds VAULTINE_ROOT, so it is refused before anything is mounted.
  EXPECT_EQ(mounter->Attaching(machine), STATUS_FLT_DO_NOT_ATTACH);
  EXPECT_TRUE(Logged("holds VAULTINE_ROOT"));
  EXPECT_FALSE(Mounted(dir.path() + "/machine"));

  ASSERT_EQ(mounter->Attaching(a), STATUS_SUCCESS);
  EXPECT_TRUE(Mounted(dir.path() + "/a"));
  // A volume already in mounts_ returns success without a second mount.
  EXPECT_EQ(mounter->Attaching(a), STATUS_SUCCESS);  // once is enough
  EXPECT_EQ(mounter->MountPoints().size(), 1u);
  // A volume around the mounted one, and one inside it, which is not even opened.
  EXPECT_EQ(mounter->Attaching(holder), STATUS_FLT_DO_NOT_ATTACH);
  // The temporary root holds the mount at /a, so it was refused as overlapping.
  EXPECT_TRUE(Logged("overlaps the mounted volume"));
  PFLT_VOLUME inner = nullptr;
  // The resolver refuses /a/inner as lying inside /a, so the runtime never opens it and reports it
  // not found.
  EXPECT_EQ(runtime->GetVolume(u"\\Device\\HarddiskVolume2", &inner), STATUS_FLT_VOLUME_NOT_FOUND);
  EXPECT_TRUE(Logged("lies inside the mounted volume"));

  // Detached unmounts and drops the volume, leaving no mount point.
  mounter->Detached(a);
  EXPECT_FALSE(Mounted(dir.path() + "/a"));
  EXPECT_TRUE(mounter->MountPoints().empty());
  // Releases the references Get took.
  for (PFLT_VOLUME v : {a, holder, machine}) FltObjectDereference(v);
}

}  // namespace
}  // namespace vlt::fuse
