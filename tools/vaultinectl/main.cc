// vaultinectl: administration of a Vaultine machine (registry, volumes, filter, boot).
#include <cctype>
#include <cstdio>
#include <map>
#include <string>

#include "platform/base/text.h"
#include "platform/files/errors.h"
#include "tools/vaultinectl/command.h"
#include "vaultine_version.h"

namespace vaultinectl {
namespace {

// One registered command: the one-line usage printed by both help texts, and the function main
// hands the remaining arguments to.
struct Entry {
  std::string usage;
  Handler handler;
};

// A function-local static, so the VaultinectlCommand objects defined at namespace scope in the
// other files can register during static initialisation whatever order those files start in. The
// map keeps commands sorted by group name, which is the order Usage lists them in.
std::map<std::string, Entry>& Table() {
  static std::map<std::string, Entry> table;
  return table;
}

void Usage(std::FILE* out) {
  std::fprintf(out,
               "Usage: vaultinectl COMMAND [ARGUMENTS...]\n"
               "Administers the Vaultine deletion protection of this machine (VAULTINE_ROOT,\n"
               "default /var/lib/vaultine).\n\n"
               "Commands:\n");
  for (const auto& [group, e] : Table()) std::fprintf(out, "  vaultinectl %s\n", e.usage.c_str());
  std::fprintf(out,
               "\n  vaultinectl COMMAND --help   the usage of one command\n"
               "  vaultinectl --version        the release of this program\n\n"
               "Exit status: 0 success, 1 refused or failed, 2 bad usage.\n"
               "See vaultinectl(8).\n");
}

bool IsHelp(const std::string& arg) {
  return arg == "--help" || arg == "-h" || arg == "help";
}

}  // namespace

// Registering the same group twice keeps the later entry, since operator[] overwrites.
VaultinectlCommand::VaultinectlCommand(const char* group, const char* usage, Handler handler) {
  Table()[group] = Entry{usage, std::move(handler)};
}

int Fail(const std::string& message, int code) {
  std::fprintf(stderr, "vaultinectl: %s\n", message.c_str());
  return code;
}

// Empty when FormatSystemMessage fails, which FailCode then treats as no reason. Trailing
// newlines, full stops and spaces are cut so the text fits inside a sentence, e.g. "Access is
// denied.\r\n" becomes "access is denied".
std::string ErrorReason(uint32_t code) {
  std::u16string text;
  if (vlt::FormatSystemMessage(code, &text) != 0) return "";
  std::string reason = vlt::Utf16ToUtf8(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == '.' || reason.back() == ' '))
    reason.pop_back();
  // The middle of a sentence: the first word in lower case, unless it is a name ("Windows").
  if (reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[0])) &&
      std::islower(static_cast<unsigned char>(reason[1])))
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

// Codes with the top bit set print as eight hex digits, e.g. 2147942405 as "0x80070005"; others
// print in decimal, 5 as "error 5".
std::string ErrorCodeText(uint32_t code) {
  char text[24];
  if (code & 0x80000000u)
    std::snprintf(text, sizeof text, "0x%08X", code);
  else
    std::snprintf(text, sizeof text, "error %u", code);
  return text;
}

// A caller's why takes the place of the system text, e.g. FailCode("cannot load x", 0x800700B7,
// "it is already loaded") prints "vaultinectl: cannot load x: it is already loaded (0x800700B7)"
// and returns exit.
int FailCode(const std::string& what, uint32_t code, const std::string& why, int exit) {
  const std::string reason = why.empty() ? ErrorReason(code) : why;
  return Fail(what + (reason.empty() ? "" : ": " + reason) + " (" + ErrorCodeText(code) + ")",
              exit);
}

}  // namespace vaultinectl

int main(int argc, char** argv) {
  using namespace vaultinectl;
  // No command at all is bad usage: the command list goes to standard error with exit 2.
  if (argc < 2) {
    Usage(stderr);
    return 2;
  }
  const std::string group = argv[1];
  if (IsHelp(group)) {
    Usage(stdout);
    return 0;
  }
  if (group == "--version" || group == "-V") {
    PrintVaultineVersion("vaultinectl");
    return 0;
  }
  auto it = Table().find(group);
  if (it == Table().end()) {
    std::fprintf(stderr, "vaultinectl: unknown command \"%s\"\nTry \"vaultinectl --help\".\n",
                 group.c_str());
    return 2;
  }
  // The handler sees only the words after the command name, so its args[0] is the first of those.
  Args args(argv + 2, argv + argc);
  // Only a lone --help or -h is answered here; the word help, or --help among other words, reaches
  // the handler itself.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::printf("Usage: vaultinectl %s\n", it->second.usage.c_str());
    return 0;
  }
  return it->second.handler(args);
}
