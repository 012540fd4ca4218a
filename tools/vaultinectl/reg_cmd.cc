// vaultinectl reg import FILE | reg export KEY FILE: the registry as .reg text files.
// An export to "-" writes UTF-8 to standard output; to a file, UTF-16LE with a byte-order mark.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/base/text.h"
#include "platform/registry/regfile.h"
#include "tools/vaultinectl/command.h"

namespace vaultinectl {
namespace {

// With "-", all of standard input is read; otherwise the file is read in binary, so its bytes
// reach RegImportBytes unchanged whatever encoding they hold.
int Import(const std::string& file) {
  std::string bytes;
  if (file == "-") {
    std::stringstream ss;
    ss << std::cin.rdbuf();
    bytes = ss.str();
  } else {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Fail("cannot read " + file);
    std::stringstream ss;
    ss << in.rdbuf();
    bytes = ss.str();
  }
  std::string error;
  if (vlt::RegImportBytes(bytes, &error) != 0) return Fail(file + ": " + error);
  return 0;
}

int Export(const std::string& key, const std::string& file) {
  std::u16string text;
  vlt::LONG rc = vlt::RegExportText(vlt::Utf8ToUtf16(key), &text);
  // A result of 2 gets its own message; any other nonzero result goes through FailCode with the
  // system's text for that code.
  if (rc == 2) return Fail("no such key: " + key);
  if (rc) return FailCode("cannot export " + key, static_cast<uint32_t>(rc));
  if (file == "-") {
    std::string utf8 = vlt::Utf16ToUtf8(text);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    return 0;
  }
  // trunc replaces any earlier contents. A file that cannot be opened is only noticed at the flush
  // below, since write does nothing on a failed stream and the flush then reports failure.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::string bytes = vlt::RegFileBytes(text);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) return Fail("cannot write " + file);
  return 0;
}

int Reg(const Args& a) {
  // Argument counts must match exactly: an extra word falls through to the usage message with exit
  // 2.
  if (a.size() == 2 && a[0] == "import") return Import(a[1]);
  if (a.size() == 3 && a[0] == "export") return Export(a[1], a[2]);
  return Fail("usage: vaultinectl reg import FILE | reg export KEY FILE", 2);
}

const VaultinectlCommand kReg("reg", "reg import FILE | reg export KEY FILE  (FILE may be -)", Reg);

}  // namespace
}  // namespace vaultinectl
