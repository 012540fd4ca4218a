// Where this machine's state lives.
//
// All machine-wide state (the HKEY_LOCAL_MACHINE hive, port sockets, the volume table's
// directories) lives below one root directory, VAULTINE_ROOT (default /var/lib/vaultine), so that
// tests run any number of isolated machines side by side. Per-user state lives in the user's
// own configuration directory (XDG_CONFIG_HOME, else ~/.config) below "vaultine".
// The values are read from the environment on every call, so a process that changes the
// environment (a test) sees the new machine at once.
#pragma once

#include <string>

namespace vlt {

inline constexpr const char* kDefaultVaultineRoot = "/var/lib/vaultine";

// The machine root: $VAULTINE_ROOT, or the default when unset or empty. No trailing slash.
std::string VaultineRoot();

// The effective user's configuration directory for this system: $XDG_CONFIG_HOME/vaultine,
// else $HOME/.config/vaultine, else the passwd entry's home. Not created here.
std::string UserConfigDir();

// Creates a directory and its missing parents with the given mode for new folders. Returns 0 or
// an errno value.
int MakeDirs(const std::string& path, unsigned mode);

}  // namespace vlt
