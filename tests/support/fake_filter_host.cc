// A stand-in filter host for loader tests: announces itself under the service name taken from
// its registry-path argument and waits for SIGTERM. With FAKE_HOST_FAIL set it ends at once.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/base/text.h"
#include "platform/fltlib/loader.h"

int main(int argc, char** argv) {
  if (argc != 2 || getenv("FAKE_HOST_FAIL")) return 3;
  std::string path = argv[1];
  std::u16string name = vlt::Utf8ToUtf16(path.substr(path.find_last_of('\\') + 1));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  if (vlt::AnnounceFilterLoaded(name)) return 4;
  int sig = 0;
  sigwait(&set, &sig);
  vlt::AnnounceFilterUnloaded(name);
  return 0;
}
