// vaultinectl config show | config set: the stored protection rules in words, and changes to
// them built as the Control Center builds them.
#pragma once

#include "tools/vaultinectl/command.h"

namespace vaultinectl {

// config show: anybody may read the stored record and volume list.
int ConfigShow(const Args& args);
// config set OPTION VALUE ...: needs an administrator. REQUIRES: args[0] == "set".
int ConfigSet(const Args& args);

inline constexpr char kConfigSetUsage[] =
    "config set [--include MASKS] [--exclude MASKS] [--bin NAME] [--min-size BYTES] "
    "[--max-size BYTES] [--keep-structure on|off] [--separators CHARS] "
    "[--protect-new-volumes on|off]";

}  // namespace vaultinectl
