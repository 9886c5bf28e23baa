// SPDX-License-Identifier: ISC
// A survey run: the rows made here and the guests booted beside them, into
// one result.

#pragma once

#include "cli.h"
#include "results.h"

namespace probe_lab {

// Exits 2 for a probe that cannot be run; a stop signal ends the run early,
// with the rows answered before it, and leaves the caller to go as it
// would have.
survey_result run_survey(options chosen);

// What the row lacks where this survey runs: what unmet_need_of says, and
// that a row whose server is the whole machine's runs in guests only.
unmet_need unmet_need_here(const file_system &fs);
// Its reason, or empty.
std::string why_not_here(const file_system &fs);

}  // namespace probe_lab
