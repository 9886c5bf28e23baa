// SPDX-License-Identifier: ISC
// The steps that the table's rows are made of, each from the words that
// differ between rows; for the table's own files.

#pragma once

#include <string>
#include <vector>

#include "step.h"

namespace probe_lab::steps {

step lay_out(const std::string &dir);
step lay_out_linked(const std::string &dir);
step make_dirs(std::vector<std::string> dirs);
step sparse_file(const std::string &path, int mib);
step run(std::vector<std::string> argv);
// A tmpfs is bounded by scratch_room_mib.
step mount(const std::string &type, const std::string &options);
step remount_read_only();
step mount_loop(const std::string &type);
step attach_loop();
// A sparse image of mib MiB that mkfs (given the image last) fills, mounted
// on a loop device and laid out.
std::vector<step> image_of(int mib, std::vector<std::string> mkfs, const std::string &type);
step serve(std::vector<std::string> argv);
step daemon(int port, std::vector<std::string> argv);

}  // namespace probe_lab::steps
