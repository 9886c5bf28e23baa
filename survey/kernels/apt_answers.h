// SPDX-License-Identifier: ISC
// apt-cache's answers kept beside the kernel cache: where apt keeps no
// binary cache of its lists, each question has it read them all again, a
// second or more, and a survey asks two or three.

#pragma once

#include <string>
#include <vector>

namespace probe_lab {

// From now on apt-cache is asked through the file at path: an answer kept
// there serves while apt's lists, its configuration, the packages installed
// and the apt-cache program are as they were when it was kept; else apt
// is asked, and what it answered without fault kept.
void keep_apt_answers_in(const std::string &path);

// What the answers kept for apt as it is now are keyed on: a line for
// each file that apt reads its answers from, with its size and times;
// empty where apt-config cannot say where those are.
std::string apt_state();

}  // namespace probe_lab
