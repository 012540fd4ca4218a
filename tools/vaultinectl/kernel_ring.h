// Switching the kernel's FUSE over io_uring on, for the in-place mounts' requests.
#pragma once

namespace vaultinectl {

// Switches the fuse module's enable_uring parameter on where the kernel has it and it is off,
// and says so on standard output (the boot unit's output goes to the system log); a failure is
// said on standard error and leaves the mounts on /dev/fuse. Nothing is said where the kernel
// has no such parameter or it is already on. The kernel forgets the setting at shutdown, so
// both setup and the boot step call this.
void SwitchKernelRingOn();

}  // namespace vaultinectl
