// SPDX-License-Identifier: ISC
// What a guest's console says, for the reasons the survey gives: its last
// lines, and the first lines of its kernel's first oops or panic.

#pragma once

#include <string>
#include <vector>

namespace probe_lab {

// The console file's bytes; empty where there is none.
std::string console_text(const std::string &path);

// The lines, without the escapes and carriage returns that a terminal
// would have swallowed.
std::vector<std::string> console_lines(const std::string &text);

// The last few lines, joined by " / "; "(nothing)" where there are none.
std::string console_tail(const std::string &text);

// The kernel's first oops or panic: its first line and those that say
// where, in what and in which code, joined by " / ", without the times;
// empty if there was none.
std::string first_oops(const std::string &text);

// Whether that text tells of a panic rather than an oops.
bool is_panic(const std::string &oops);

}  // namespace probe_lab
