// In-place mount benchmark: what a program pays for working in a protected folder.
//
// Three places side by side in one run: a native directory, a volume mounted in place by the
// real filter host (qivVlt64, started as the loader starts it), and libfuse's own passthrough_ll
// example (built from the Debian package's examples, when they are installed) as the peer.
// Rows: creating small files (create, write 4 KiB, close); stat of those files; unlink without
// protection (the filter attached but not protecting); protected delete (each file moved into
// the bin) beside native unlink; rename over an existing small file (on ours the replaced file
// is moved into the bin first) beside plain renames natively and on the peer; 256 MiB sequential
// write (1 MiB writes, then fsync) and read (the mount's page cache dropped first, the file below
// it cached, as natively).
//
// A second table runs the same rows on in-process mounts without the filter, one tuning choice
// changed at a time, to show what each choice is worth.
//
// Usage (as root): bench_fuse_mount [FILES] [MIB] [ROUNDS]
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/config_record.h"
#include "driver/port_messages.h"
#include "platform/base/text.h"
#include "platform/files/volume_table.h"
#include "platform/fltlib/fltlib.h"
#include "platform/fltlib/loader.h"
#include "platform/fuse/in_place_mount.h"
#include "platform/fuse/mount_guard.h"
#include "platform/scm/scm.h"
#include "platform/testing/temp_machine.h"

namespace {

using namespace vlt;
using Clock = std::chrono::steady_clock;

constexpr char kExamples[] = "/usr/share/doc/libfuse3-dev/examples";
constexpr size_t kSmallFile = 4096;
constexpr size_t kChunk = 1 << 20;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

void Die(const std::string& why) {
  fprintf(stderr, "bench_fuse_mount: %s\n", why.c_str());
  exit(1);
}

std::string Name(int i) {
  return "f" + std::to_string(i) + ".dat";
}

// ---- The rows: each returns operations (or MiB) per second ------------------------------------

double CreateFiles(const std::string& dir, int n) {
  static const std::string data(kSmallFile, 'x');
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    int fd = open((dir + "/" + Name(i)).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
      Die("create in " + dir + ": " + strerror(errno));
    close(fd);
  }
  return n / Seconds(start);
}

double StatFiles(const std::string& dir, int n) {
  auto start = Clock::now();
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < n; ++i) {
      struct stat st;
      if (stat((dir + "/" + Name(i)).c_str(), &st) != 0) Die("stat in " + dir);
    }
  }
  return 2 * n / Seconds(start);
}

double UnlinkFiles(const std::string& dir, int n) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i)
    if (unlink((dir + "/" + Name(i)).c_str()) != 0)
      Die("unlink in " + dir + ": " + strerror(errno));
  return n / Seconds(start);
}

// Each prepared "s-NAME" renamed over its "NAME": a program saving over an existing file.
double RenameOver(const std::string& dir, int n) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i)
    if (rename((dir + "/s-" + Name(i)).c_str(), (dir + "/" + Name(i)).c_str()) != 0)
      Die("rename in " + dir + ": " + strerror(errno));
  return n / Seconds(start);
}

double SequentialWrite(const std::string& path, size_t mib) {
  std::string data(kChunk, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
  auto start = Clock::now();
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) Die("write " + path);
  for (size_t i = 0; i < mib; ++i)
    if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) Die("write");
  if (fsync(fd) != 0) Die("fsync " + path);
  close(fd);
  return mib / Seconds(start);
}

double SequentialRead(const std::string& path, size_t mib, bool dropCache) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) Die("read " + path);
  if (dropCache) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  std::string data(kChunk, '\0');
  auto start = Clock::now();
  size_t total = 0;
  for (;;) {
    ssize_t n = read(fd, data.data(), data.size());
    if (n < 0) Die("read " + path);
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  double rate = (total >> 20) / Seconds(start);
  close(fd);
  if (total != mib * kChunk) Die("short read of " + path);
  return rate;
}

// ---- Requests --------------------------------------------------------------------------------

// Counts the requests the kernel sends to the mount of one directory, by kind, with the
// fuse_request_send tracepoint in a tracing instance of the benchmark's own (other tracing on the
// machine is left alone). Counting is off where tracefs is missing.
class RequestCounter {
 public:
  RequestCounter() {
    const std::string tracing = "/sys/kernel/tracing";
    if (access((tracing + "/instances").c_str(), F_OK) != 0)
      mount("tracefs", tracing.c_str(), "tracefs", 0, nullptr);
    dir_ = tracing + "/instances/vlt_bench_" + std::to_string(getpid());
    if (mkdir(dir_.c_str(), 0700) != 0) {
      dir_.clear();
      return;
    }
    Write("buffer_size_kb", "32768");
  }
  ~RequestCounter() {
    if (dir_.empty()) return;
    Write("events/fuse/fuse_request_send/enable", "0");
    rmdir(dir_.c_str());
  }
  bool ok() const { return !dir_.empty(); }
  // Counts from now on the requests to the mount over dir (none when it is no mount).
  void Start(const std::string& dir) {
    if (dir_.empty()) return;
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return;
    const unsigned connection = (major(st.st_dev) << 20) | minor(st.st_dev);
    Write("events/fuse/fuse_request_send/enable", "0");
    Write("events/fuse/fuse_request_send/filter", "connection == " + std::to_string(connection));
    Write("trace", "");
    Write("events/fuse/fuse_request_send/enable", "1");
  }
  // The requests since Start, by kind, each divided by per ("LOOKUP 1.00 CREATE 1.00 ...").
  std::string Stop(double per) {
    if (dir_.empty()) return "";
    Write("events/fuse/fuse_request_send/enable", "0");
    std::ifstream trace(dir_ + "/trace");
    std::map<std::string, int> counts;
    std::string line;
    while (std::getline(trace, line)) {
      size_t open = line.find("(FUSE_");
      if (open == std::string::npos) continue;
      size_t close = line.find(')', open);
      counts[line.substr(open + 6, close - open - 6)]++;
    }
    std::ostringstream out;
    out.precision(2);
    out << std::fixed;
    for (const auto& [kind, n] : counts)
      if (n / per >= 0.005) out << " " << kind << " " << n / per;
    return out.str();
  }

 private:
  void Write(const std::string& file, const std::string& text) {
    std::ofstream(dir_ + "/" + file) << text << "\n";
  }
  std::string dir_;
};

RequestCounter* counter = nullptr;  // set by main when tracing works

// ---- The places ------------------------------------------------------------------------------

struct Figures {
  double create = 0, stat = 0, unlinkPlain = 0, unlinkProtected = 0, renameOver = 0, write = 0,
         read = 0;
  // The requests each row sent, per file (per MiB for the sequential rows), of the last round.
  std::string requests[6];
};

// Every row on one directory; protect() (optional) turns protection on between the plain and
// the protected deletions; dropCache: the directory is a mount whose cache the read drops.
Figures Measure(const std::string& dir, int files, size_t mib, bool dropCache,
                const std::function<void()>& protect) {
  Figures f;
  mkdir((dir + "/a").c_str(), 0755);
  mkdir((dir + "/b").c_str(), 0755);
  mkdir((dir + "/c").c_str(), 0755);
  // Each row counted on its own (on a mount only).
  auto row = [&](int index, double per, const std::function<double()>& run) {
    if (counter && dropCache) counter->Start(dir);
    const double result = run();
    if (counter && dropCache) f.requests[index] = counter->Stop(per);
    return result;
  };
  f.create = row(0, files, [&] { return CreateFiles(dir + "/a", files); });
  f.stat = row(1, 2.0 * files, [&] { return StatFiles(dir + "/a", files); });
  f.unlinkPlain = row(2, files, [&] { return UnlinkFiles(dir + "/a", files); });
  CreateFiles(dir + "/b", files);
  CreateFiles(dir + "/c", files);
  for (int i = 0; i < files; ++i) {
    int fd = open((dir + "/c/s-" + Name(i)).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || write(fd, "new", 3) != 3) Die("create in " + dir + ": " + strerror(errno));
    close(fd);
  }
  if (protect) protect();
  f.unlinkProtected = row(3, files, [&] { return UnlinkFiles(dir + "/b", files); });
  f.renameOver = RenameOver(dir + "/c", files);
  f.write = row(4, static_cast<double>(mib), [&] { return SequentialWrite(dir + "/big", mib); });
  f.read = row(5, static_cast<double>(mib),
               [&] { return SequentialRead(dir + "/big", mib, dropCache); });
  unlink((dir + "/big").c_str());
  return f;
}

// The filter host, started by the loader as a service would be, on a machine of its own.
class Host {
 public:
  Host(const std::string& machine, const std::string& volumeDir) {
    setenv("VAULTINE_ROOT", machine.c_str(), 1);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) Die("no /proc/self/exe");
    std::string bin(self, static_cast<size_t>(n));
    bin = bin.substr(0, bin.find_last_of('/')) + "/qivVlt64";
    ServiceEntry service;
    service.name = u"qivVaultine";
    service.imagePath = Utf8ToUtf16(bin);
    service.type = SERVICE_FILE_SYSTEM_DRIVER;
    if (WriteServiceEntry(service, false) != 0) Die("cannot write the service key");
    NewVolume v;
    v.letter = u'B';
    v.root = volumeDir;
    std::string reason;
    if (AddVolume(v, &device_, &reason) != 0) Die("cannot declare the volume: " + reason);
    if (FilterLoad(u"qivVaultine") != S_OK) Die("the host did not load (is " + bin + " built?)");
    if (FilterConnectCommunicationPort(kFilterPortName, 0, nullptr, 0, nullptr, &port_) != S_OK)
      Die("no port");
    // Configured and attached, not yet protecting.
    VAULTINE_CONFIG record = BuildConfigRecord(ConfigInputs{});
    Send(&record, sizeof record);
    auto list = std::make_unique<VOLUME_LIST>();
    WriteVolumeList({device_}, list.get());
    Send(list.get(), sizeof(VOLUME_LIST));
  }
  ~Host() {
    uint8_t stop[4] = {static_cast<uint8_t>(MSG_STOP), 0, 0, 0};
    Send(stop, 4);
    CloseHandle(port_);
    (void)FilterUnload(u"qivVaultine");
  }
  void Protect() {
    uint8_t start[4] = {static_cast<uint8_t>(MSG_START), 0, 0, 0};
    Send(start, 4);
  }

 private:
  void Send(const void* message, size_t size) {
    DWORD returned = 0;
    if (FilterSendMessage(port_, message, static_cast<DWORD>(size), nullptr, 0, &returned) != S_OK)
      Die("a message to the filter failed");
  }
  std::u16string device_;
  HANDLE port_ = INVALID_HANDLE_VALUE;
};

// libfuse's passthrough_ll example, built from the installed example source.
class Peer {
 public:
  Peer(const std::string& work, const std::string& source, const std::string& mountPoint)
      : mountPoint_(mountPoint) {
    const std::string program = work + "/passthrough_ll";
    std::string build = "cc -O2 -I" + std::string(kExamples) + " " + kExamples +
                        "/passthrough_ll.c $(pkg-config --cflags --libs fuse3) -o " + program +
                        " 2>/dev/null";
    if (access((std::string(kExamples) + "/passthrough_ll.c").c_str(), R_OK) != 0 ||
        system(build.c_str()) != 0) {
      why_ = "the passthrough_ll example source is not installed (libfuse3-dev examples)";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(program.c_str(), program.c_str(), "-f", "-o", ("source=" + source).c_str(),
            mountPoint.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      const std::vector<fuse::MountRecord> mounts = fuse::CurrentMounts();
      const fuse::MountRecord* top = fuse::TopMountAt(mounts, mountPoint);
      if (top && top->type.rfind("fuse", 0) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    why_ = "passthrough_ll did not mount";
  }
  ~Peer() {
    if (pid_ <= 0) return;
    umount2(mountPoint_.c_str(), MNT_DETACH);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

 private:
  std::string mountPoint_;
  pid_t pid_ = -1;
  std::string why_;
};

void PrintRow(const char* name, const char* unit, double native, double ours, double peer,
              bool havePeer) {
  printf("%-36s %10.0f %10.0f %7.0f%%", name, native, ours, 100.0 * ours / native);
  if (havePeer) printf(" %10.0f %7.2fx", peer, ours / peer);
  printf("  %s\n", unit);
}

// The best of each row over several rounds: the machine is shared, and interference only ever
// makes a round slower.
Figures Best(const Figures& a, const Figures& b) {
  Figures f;
  f.create = std::max(a.create, b.create);
  f.stat = std::max(a.stat, b.stat);
  f.unlinkPlain = std::max(a.unlinkPlain, b.unlinkPlain);
  f.unlinkProtected = std::max(a.unlinkProtected, b.unlinkProtected);
  f.renameOver = std::max(a.renameOver, b.renameOver);
  f.write = std::max(a.write, b.write);
  f.read = std::max(a.read, b.read);
  for (int i = 0; i < 6; ++i) f.requests[i] = b.requests[i].empty() ? a.requests[i] : b.requests[i];
  return f;
}

Figures Rounds(int rounds, const std::function<Figures()>& measure) {
  Figures best = measure();
  for (int i = 1; i < rounds; ++i) best = Best(best, measure());
  return best;
}

// Runs the calling thread, and every process it starts, on the given CPUs (all: every CPU).
void RunOn(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpus.empty()) {
    for (int i = 0; i < CPU_SETSIZE; ++i) CPU_SET(i, &set);
  } else {
    for (int c : cpus) CPU_SET(c, &set);
  }
  sched_setaffinity(0, sizeof set, &set);
}

// ---- Tuning ----------------------------------------------------------------------------------

struct Variant {
  const char* name;
  std::function<void(fuse::Tuning*)> change;
};

// Requests the last in-process mount answered through the ring and read from the device.
uint64_t ringServed = 0;
uint64_t deviceServed = 0;

Figures MeasureInProcess(const std::string& dir, const fuse::Tuning& tuning, int files,
                         size_t mib) {
  mkdir(dir.c_str(), 0755);
  int rootFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  fuse::InPlaceMount::Options o;
  o.mountPoint = dir;
  o.rootFd = rootFd;
  o.tuning = tuning;
  std::unique_ptr<fuse::InPlaceMount> mount;
  if (fuse::InPlaceMount::Mount(o, &mount) != 0) Die("cannot mount over " + dir);
  Figures f = Measure(dir, files, mib, true, nullptr);
  ringServed = mount->ringRequests();
  deviceServed = mount->deviceRequests();
  mount->Unmount();
  close(rootFd);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) Die("run as root: it mounts");
  const int files = argc > 1 ? atoi(argv[1]) : 4000;
  const size_t mib = argc > 2 ? static_cast<size_t>(atoi(argv[2])) : 256;
  const int rounds = argc > 3 ? atoi(argv[3]) : 3;
  vlt::testing::TempDir work;
  chmod(work.path().c_str(), 0755);
  const std::string native = work.path() + "/native";
  const std::string peerSource = work.path() + "/peer-source";
  const std::string peerMount = work.path() + "/peer";
  for (const std::string& d : {native, peerSource, peerMount}) mkdir(d.c_str(), 0755);
  printf("in-place mount benchmark: %d files of %zu bytes, %zu MiB sequential, best of %d\n", files,
         kSmallFile, mib, rounds);
  // The host started below and the in-process mounts take the transport from the environment.
  const bool ring =
      fuse::RequestedTransport() == fuse::Transport::kRing && fuse::KernelOffersRing();
  printf("transport: %s (VAULTINE_FUSE_TRANSPORT=uring for io_uring)\n",
         ring ? "io_uring, one queue per CPU" : "/dev/fuse");
  RequestCounter requests;
  if (requests.ok()) {
    counter = &requests;
  } else {
    printf("no tracefs: requests are not counted\n");
  }

  // Every place under the same scheduling: free on all CPUs, then every process on one CPU
  // (requests and replies then never wait for another CPU to wake up).
  int round = 0;
  for (bool oneCpu : {false, true}) {
    RunOn(oneCpu ? std::vector<int>{0} : std::vector<int>{});
    Figures n = Rounds(rounds, [&] { return Measure(native, files, mib, false, nullptr); });
    Figures o = Rounds(rounds, [&] {
      const std::string id = std::to_string(round++);
      const std::string machine = work.path() + "/machine" + id;
      const std::string ours = work.path() + "/ours" + id;
      mkdir(machine.c_str(), 0755);
      mkdir(ours.c_str(), 0755);
      Host host(machine, ours);
      return Measure(ours, files, mib, true, [&] { host.Protect(); });
    });
    Figures p;
    std::string peerMissing;
    p = Rounds(rounds, [&] {
      Peer peer(work.path(), peerSource, peerMount);
      if (!peer.ok()) {
        peerMissing = peer.why();
        return Figures{};
      }
      return Measure(peerMount, files, mib, true, nullptr);
    });
    const bool havePeer = peerMissing.empty();
    printf("\n%s\n", oneCpu ? "every process on one CPU" : "free scheduling on all CPUs");
    if (!havePeer) printf("peer: %s; comparing with native only\n", peerMissing.c_str());
    printf("%-36s %10s %10s %8s", "", "native", "qivVlt64", "of nat.");
    if (havePeer) printf(" %10s %8s", "peer", "vs peer");
    printf("\n");
    PrintRow("create + write 4 KiB + close", "files/s", n.create, o.create, p.create, havePeer);
    PrintRow("stat", "stats/s", n.stat, o.stat, p.stat, havePeer);
    PrintRow("unlink without protection", "files/s", n.unlinkPlain, o.unlinkPlain, p.unlinkPlain,
             havePeer);
    PrintRow("protected delete (vs unlink)", "files/s", n.unlinkPlain, o.unlinkProtected,
             p.unlinkPlain, havePeer);
    PrintRow("rename over (protected on ours)", "files/s", n.renameOver, o.renameOver, p.renameOver,
             havePeer);
    PrintRow("sequential write", "MiB/s", n.write, o.write, p.write, havePeer);
    PrintRow("sequential read", "MiB/s", n.read, o.read, p.read, havePeer);
    if (counter) {
      const char* rows[] = {"create",          "stat",          "unlink", "protected delete",
                            "write (per MiB)", "read (per MiB)"};
      printf("requests per operation (fuse_request_send):\n");
      for (int i = 0; i < 6; ++i) {
        printf("  %-18s ours:%s\n", rows[i], o.requests[i].c_str());
        if (havePeer) printf("  %-18s peer:%s\n", "", p.requests[i].c_str());
      }
    }
  }
  RunOn({});

  // What each tuning choice is worth, on in-process mounts without the filter.
  const Variant variants[] = {
      {"as shipped", [](fuse::Tuning*) {}},
      {"no kernel passthrough", [](fuse::Tuning* t) { t->passthrough = false; }},
      {"writeback cache", [](fuse::Tuning* t) { t->writebackCache = true; }},
      {"splice both ways", [](fuse::Tuning* t) { t->spliceRead = t->spliceWrite = true; }},
      {"no cache timeouts", [](fuse::Tuning* t) { t->entryTimeout = t->attrTimeout = 0; }},
      {"1 s cache timeouts", [](fuse::Tuning* t) { t->entryTimeout = t->attrTimeout = 1; }},
  };
  printf(
      "\ntuning (in-process mount, no filter)   create/s     stat/s   unlink/s  write MiB/s"
      "  read MiB/s  requests via ring / device (last round)\n");
  for (const Variant& v : variants) {
    fuse::Tuning tuning;
    v.change(&tuning);
    Figures t = Rounds(rounds, [&] {
      return MeasureInProcess(work.path() + "/tune" + std::to_string(round++), tuning, files, mib);
    });
    printf("%-36s %9.0f %10.0f %10.0f %12.0f %11.0f  %llu / %llu\n", v.name, t.create, t.stat,
           t.unlinkPlain, t.write, t.read, static_cast<unsigned long long>(ringServed),
           static_cast<unsigned long long>(deviceServed));
  }
  return 0;
}
