// SPDX-License-Identifier: ISC
// The table of file systems: what each entry declares that it needs agrees
// with what its steps do, since nothing guesses it from them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "file_systems.h"

namespace probe_lab {

// A row that fails is named, not dumped byte by byte: by the printer
// beside the probe's tests, in the same binary.
void PrintTo(const file_system &fs, std::ostream *os);

namespace {

bool holds(const std::vector<std::string> &list, const std::string &word)
{
	return std::find(list.begin(), list.end(), word) != list.end();
}

// A step that runs a script of the table's own: "sh -c <script> ...".
bool is_script(const step &s)
{
	return s.action == verb::run && s.arguments.size() > 2 && s.arguments[0] == "sh" &&
	       s.arguments[1] == "-c";
}

// The program that a step runs, or empty.
std::string program_of(const step &s)
{
	switch (s.action) {
	case verb::run:
	case verb::serve:
	case verb::serve_daemonizing:
		return s.arguments.at(0);
	case verb::daemon:
		return s.arguments.at(1);
	case verb::mount_loop:
		return "mount";
	default:
		return {};
	}
}

// Whether the script names the program as a word of its own.
bool names(const std::string &script, const std::string &program)
{
	const auto word_char = [](char c) {
		return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' ||
		       c == '-';
	};
	for (size_t at = script.find(program); at != std::string::npos;
	     at = script.find(program, at + 1)) {
		const size_t end = at + program.size();
		if ((at == 0 || !word_char(script[at - 1])) &&
		    (end == script.size() || !word_char(script[end])))
			return true;
	}
	return false;
}

// The steps that make the row: its shared server's, made for it alone,
// then its own.
std::vector<step> steps_of(const file_system &fs)
{
	std::vector<step> all;
	if (const shared_server *server = find_shared_server(fs.shared); server != nullptr)
		all = server->holding({fs.name}).steps;
	all.insert(all.end(), fs.steps.begin(), fs.steps.end());
	return all;
}

class file_system_entry : public testing::TestWithParam<file_system> {};

// Each program it runs is declared, as the first run of it comes; each
// declared one is run, by a step or by the row's script, and Debian's
// package for it is known.
TEST_P(file_system_entry, declares_the_tools_that_its_steps_run)
{
	const file_system &fs = GetParam();
	std::vector<std::string> run;
	std::string scripts;
	for (const step &s : steps_of(fs)) {
		if (is_script(s))
			scripts += s.arguments.at(2) + "\n";
		if (const std::string program = program_of(s);
		    !program.empty() && !holds(run, program))
			run.push_back(program);
	}
	for (const std::string &program : run)
		EXPECT_TRUE(holds(fs.tools, program)) << fs.name << " runs " << program;
	std::vector<std::string> in_order;
	for (const std::string &program : fs.tools)
		if (holds(run, program))
			in_order.push_back(program);
	EXPECT_EQ(in_order, run) << fs.name << ": not in the order that they first run";
	for (const std::string &program : fs.tools) {
		EXPECT_EQ(std::count(fs.tools.begin(), fs.tools.end(), program), 1) << program;
		EXPECT_TRUE(holds(run, program) || names(scripts, program))
		    << fs.name << " declares " << program << ", which none of its steps runs";
		const auto &table = tools();
		const auto known = std::find_if(table.begin(), table.end(), [&](const tool &t) {
			return t.program == program;
		});
		ASSERT_NE(known, table.end()) << program << " is not in tools()";
		EXPECT_NE(known->package, "") << program;
	}
}

// Its servers are what its daemon steps start; loop devices are a module
// that a guest loads by hand; a FUSE row is of the FUSE group.
TEST_P(file_system_entry, declares_the_servers_and_modules_that_its_steps_want)
{
	const file_system &fs = GetParam();
	std::vector<std::string> daemons;
	bool loop = false;
	for (const step &s : steps_of(fs)) {
		if (s.action == verb::daemon)
			daemons.push_back(s.arguments.at(1));
		loop = loop || s.action == verb::mount_loop || s.action == verb::attach_loop;
	}
	EXPECT_EQ(fs.servers, daemons) << fs.name;
	EXPECT_EQ(holds(fs.guest_modules, "loop"), loop) << fs.name;
	EXPECT_EQ(fs.group == row_group::fuse, fs.kernel == "fuse") << fs.name;
	EXPECT_FALSE(fs.machine_wide && fs.servers.empty()) << fs.name;
	// A shared server's scratch lies beside the rows' directories.
	EXPECT_TRUE(fs.shared.empty() || find_shared_server(fs.shared) != nullptr) << fs.name;
	EXPECT_EQ(find_shared_server(fs.name), nullptr) << fs.name << " is a shared server's name";
	EXPECT_FALSE(fs.machine_wide && !fs.shared.empty()) << fs.name;
}

// Each step is named on one line, by the words that start it, however long
// its script.
TEST_P(file_system_entry, names_each_step_on_one_line)
{
	const file_system &fs = GetParam();
	for (const step &s : fs.steps) {
		const std::string words = first_words(s);
		EXPECT_EQ(words.find('\n'), std::string::npos) << fs.name << ": " << words;
		EXPECT_FALSE(words.empty()) << fs.name;
		if (!s.arguments.empty()) {
			const std::string &first = s.arguments[0];
			EXPECT_EQ(words.rfind(first.substr(0, first.find('\n')), 0), 0U)
			    << fs.name << ": " << words;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(table, file_system_entry, testing::ValuesIn(file_systems()),
                         [](const testing::TestParamInfo<file_system> &info) {
	                         return info.param.name;
                         });

}  // namespace
}  // namespace probe_lab
