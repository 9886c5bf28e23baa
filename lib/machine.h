// SPDX-License-Identifier: ISC
// What this machine has for the rows.

#pragma once

#include <string>

namespace probe_lab {

struct file_system;

// Whether the running kernel can mount this type: built in, loaded, or a
// module of its own that mount(2) would load.
bool running_kernel_has(const std::string &type);

// The first of the row's file system and modules that the running kernel
// lacks, or empty.
std::string missing_from_running_kernel(const file_system &fs);

// Whether the survey's user may make a user namespace of its own.
bool user_namespaces_allowed();

// Whether a share of this type and tag is this machine's.
bool has_share(const std::string &type, const std::string &tag);

// MemTotal, or as much as any row wants where it cannot be read.
long memory_mib();

}  // namespace probe_lab
