// Loading and unloading filters by their service name.
//
// A filter is a host program (the service key's "ImagePath") started with the registry path of
// its service key ("\Registry\Machine\SYSTEM\CurrentControlSet\Services\NAME") as its one
// argument. The host announces that its entry point has run and its port is up by writing its
// pid to VAULTINE_ROOT/run/filters/NAME.pid (written whole, by rename); it removes the file
// when it unloads. A filter is loaded while that file names a live process running the host
// program. The host's standard output and error go to VAULTINE_ROOT/log/NAME.log.
//
// Results are HRESULTs: 0x80070522 without administrator rights, 0x80070002 without a
// service key or image path, 0x800700B7 when the filter is already loaded, 0x801F0013 when it
// is not loaded (unload, create). Thread-safe; not meant for concurrent loads of one filter.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/handles.h"
#include "platform/base/wintypes.h"

namespace vlt {

inline constexpr HRESULT kFilterNotFound = static_cast<HRESULT>(0x801F0013);

// The pid file a host writes when loaded, and the registry path it is started with.
std::string FilterPidFile(std::u16string_view filterName);
std::u16string FilterRegistryPath(std::u16string_view filterName);

// Called by a host once it is ready: writes the pid file. Returns 0 or an errno value.
int AnnounceFilterLoaded(std::u16string_view filterName);
// Called by a host when it unloads: removes the pid file if it names this process.
void AnnounceFilterUnloaded(std::u16string_view filterName);

// The pid of the loaded host, or 0.
int LoadedFilterPid(std::u16string_view filterName);

// Starts the host and waits (at most 20 s) until it announces itself.
[[nodiscard]] HRESULT FilterLoad(std::u16string_view filterName);
// Asks the host to unload (SIGTERM) and waits until it has ended (forced after 30 s).
[[nodiscard]] HRESULT FilterUnload(std::u16string_view filterName);
// A handle to a loaded filter (closed with CloseHandle).
[[nodiscard]] HRESULT FilterCreate(std::u16string_view filterName, HANDLE* filter);

}  // namespace vlt
