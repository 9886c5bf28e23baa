// SPDX-License-Identifier: ISC
// The guest's initramfs: the kernel's modules that the guest loads, 9p's and
// the rows' file systems', with the lists to load them by; and each run's
// own part, the first process, after them.

#pragma once

#include <string>
#include <vector>

namespace probe_lab {

// Whether the kernel at root has the modules that mount the host's root.
bool has_9p(const std::string &root, const std::string &release);

// The modules for 9p and for row_modules, at path, asked of modprobe and
// unpacked on every processor. Empty, or what broke.
std::string write_initramfs(const std::string &root, const std::string &release,
                            const std::vector<std::string> &row_modules, const std::string &path);

// The modules' initramfs and then the first process, init's bytes, at path;
// work holds what is made on the way. Empty, or what broke.
std::string write_guest_initramfs(const std::string &modules, const std::string &init,
                                  const std::string &work, const std::string &path);

}  // namespace probe_lab
