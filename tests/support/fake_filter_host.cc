// A stand-in filter host for the loader and filter-client tests: the real message handler and
// protection state behind the real port, over a frame that attaches by name without mounting
// anything (a name attaches when it begins with "\Device\"). It announces itself under the
// service name taken from its registry-path argument, applies a stored record like a real
// host, and serves until SIGTERM. With FAKE_HOST_FAIL set it ends at once.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "driver/message_handler.h"
#include "platform/base/text.h"
#include "platform/fltlib/loader.h"
#include "platform/port/port.h"
#include "platform/registry/registry.h"

namespace {

class FakeFrame : public vlt::FilterFrame {
 public:
  void AttachVolume(vlt::WStringView name) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (vlt::StartsWithNoCase(name, u"\\Device\\")) attached_.insert(vlt::Downcase(name));
  }
  void DetachAllVolumes() override {
    std::lock_guard<std::mutex> lock(mu_);
    attached_.clear();
  }
  vlt::DWORD InstanceCount() override {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<vlt::DWORD>(attached_.size());
  }
  void ResetTables() override {}
  void TakeSlotStatistics(vlt::VOLUME_STATS*) override {}

 private:
  std::mutex mu_;
  std::set<std::u16string> attached_;
};

void LoadStoredRecord(const std::u16string& serviceKey, vlt::ProtectionState& state) {
  vlt::HKEY key;
  if (vlt::RegOpenKeyEx(vlt::HKEY_LOCAL_MACHINE, serviceKey, 0, vlt::KEY_READ, &key)) return;
  std::string bytes;
  vlt::DWORD type;
  if (vlt::RegQueryValueBytes(key, u"VaultineConfig", &type, &bytes) == 0 &&
      vlt::CheckConfigRecordBytes(bytes.data(), bytes.size()) == vlt::ConfigRecordFault::kNone) {
    vlt::VAULTINE_CONFIG record;
    std::memcpy(&record, bytes.data(), sizeof record);
    state.Apply(record);
  }
  vlt::RegCloseKey(key);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || getenv("FAKE_HOST_FAIL")) return 3;
  std::string path = argv[1];
  std::u16string name = vlt::Utf8ToUtf16(path.substr(path.find_last_of('\\') + 1));
  const std::string prefix = "\\Registry\\Machine\\";
  std::u16string serviceKey = vlt::Utf8ToUtf16(path.substr(prefix.size()));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);

  vlt::ProtectionState state;
  FakeFrame frame;
  vlt::MessageHandler handler(state, frame);
  LoadStoredRecord(serviceKey, state);
  vlt::port::ServerCallbacks cb;
  cb.message = [&](vlt::port::ConnectionId, uint32_t uid, const void* in, uint32_t inLen, bool,
                   void* out, uint32_t outLen, uint32_t* returned) {
    vlt::DWORD n = 0;
    vlt::NTSTATUS st = handler.Handle(uid == 0, in, inLen, out, outLen, &n);
    *returned = n;
    return st;
  };
  std::unique_ptr<vlt::port::PortServer> server;
  if (vlt::port::PortServer::Create(u"\\qivVaultinePort", cb, 256, &server)) return 5;
  if (vlt::AnnounceFilterLoaded(name)) return 4;
  int sig = 0;
  sigwait(&set, &sig);
  server->Close();
  vlt::AnnounceFilterUnloaded(name);
  return 0;
}
