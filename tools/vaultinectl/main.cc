// vaultinectl: administration of a Vaultine machine (registry, volumes, filter, boot).
#include <cstdio>
#include <map>
#include <string>

#include "tools/vaultinectl/command.h"

namespace vaultinectl {
namespace {

struct Entry {
  std::string usage;
  Handler handler;
};

std::map<std::string, Entry>& Table() {
  static std::map<std::string, Entry> table;
  return table;
}

void Usage() {
  std::fprintf(stderr, "usage:\n");
  for (const auto& [group, e] : Table())
    std::fprintf(stderr, "  vaultinectl %s\n", e.usage.c_str());
}

}  // namespace

VaultinectlCommand::VaultinectlCommand(const char* group, const char* usage, Handler handler) {
  Table()[group] = Entry{usage, std::move(handler)};
}

int Fail(const std::string& message, int code) {
  std::fprintf(stderr, "vaultinectl: %s\n", message.c_str());
  return code;
}

}  // namespace vaultinectl

int main(int argc, char** argv) {
  using namespace vaultinectl;
  if (argc < 2) {
    Usage();
    return 2;
  }
  auto it = Table().find(argv[1]);
  if (it == Table().end()) {
    Usage();
    return 2;
  }
  Args args(argv + 2, argv + argc);
  return it->second.handler(args);
}
