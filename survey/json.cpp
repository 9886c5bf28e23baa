// SPDX-License-Identifier: ISC
// The survey's JSON: each field's writer beside its reader, so that what is
// written is what is read back, and a document of another shape is refused.

#include "json.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "utf8.h"

namespace probe_lab {

namespace {

using json = nlohmann::ordered_json;

// Its shape: a document says which it has, and one from before said none.
constexpr int format_version = 2;
constexpr size_t deepest = 64;  // far more than a survey needs, far less than the stack holds
constexpr size_t shown_at_most = 40;

// --- Bytes -------------------------------------------------------------------

// Where the first byte that is not UTF-8 stands, if one does.
std::optional<size_t> first_not_utf8(const std::string &text)
{
	// Moves on by whole sequences, so the offset returned is where a bad sequence begins, never
	// the middle of a good one.
	for (size_t at = 0; at < text.size();) {
		const size_t length = utf8_length_at(text, at);
		if (length == 0)
			return at;
		at += length;
	}
	return std::nullopt;
}

// Every byte that begins no well-formed sequence becomes U+FFFD.
std::string utf8_replaced(const std::string &text)
{
	std::string replaced;
	for (size_t at = 0; at < text.size();) {
		const size_t length = utf8_length_at(text, at);
		// Only one byte is skipped after a bad one, so good text right behind it is kept: two
		// stray bytes between "a" and "b" give two replacement characters, with both letters
		// intact.
		if (length == 0) {
			replaced += "\xef\xbf\xbd";
			++at;
		} else {
			replaced.append(text, at, length);
			at += length;
		}
	}
	return replaced;
}

// A character's place is its value, from A for 0 to / for 63. base64_encode() indexes it and
// base64_decode() searches it, so the order must not change.
constexpr std::string_view base64_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// --- Reading -----------------------------------------------------------------

// A value short enough for a one-line message.
std::string shown(const json &value)
{
	if (value.is_object())
		return "an object";
	if (value.is_array())
		return "an array";
	// Dumped as pure ASCII, with anything else escaped, so that the cut below cannot fall inside a
	// UTF-8 character. A value cut short is 43 characters long with its dots.
	std::string text = value.dump(-1, ' ', true, json::error_handler_t::replace);
	if (text.size() > shown_at_most)
		text = text.substr(0, shown_at_most) + "...";
	return text;
}

// A key as it reads in a path: .key when it is a plain word, else ["key"].
std::string path_key(const std::string &key)
{
	// The key "rows" gives .rows, while "Rows" or an empty key is quoted in brackets, so that an
	// odd key cannot be mistaken for part of the path.
	const bool plain =
	    !key.empty() && key.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
	                                          "0123456789_") == std::string::npos;
	std::string step = plain ? "." : "[";
	step += plain ? key : shown(json(key)) + "]";
	return step;
}

// A value being read, and where it stands in the document, for the message.
class place {
public:
	// The value is held by reference, so the parsed document must outlive each place made from it.
	// read_document() sees to that by keeping the document until the reader returns.
	place(const json &value, std::string path) : value_(value), path_(std::move(path)) {}

	[[noreturn]] void fail(const std::string &what) const
	{
		throw bad_json((path_.empty() ? "the document" : path_) + ": " + what);
	}
	[[noreturn]] void wants(const std::string &what) const
	{
		fail("wants " + what + ", not " + shown(value_));
	}

	const json &value() const { return value_; }

	// A field that must be there.
	place field(const char *key) const
	{
		std::optional<place> found = maybe(key);
		// The missing child has no value of its own, so the parent's stands in; only the path
		// shows in the message, as in "rows[0].name: missing".
		if (!found)
			place(value_, child_path(key)).fail("missing");
		return *found;
	}

	// A field that may be left out, but is never null for being empty.
	std::optional<place> maybe(const char *key) const
	{
		if (!value_.is_object())
			wants("an object");
		// A key that is present with null is found, not absent. The typed reader called next then
		// refuses it, unless it is whole_or_null().
		const auto at = value_.find(key);
		if (at == value_.end())
			return std::nullopt;
		return place(*at, child_path(key));
	}

	std::vector<place> items() const
	{
		if (!value_.is_array())
			wants("an array");
		std::vector<place> all;
		for (size_t i = 0; i < value_.size(); ++i)
			all.emplace_back(value_[i], path_ + "[" + std::to_string(i) + "]");
		return all;
	}

	// An object's fields, in order.
	std::vector<std::pair<std::string, place>> fields() const
	{
		if (!value_.is_object())
			wants("an object");
		// The ordered JSON type keeps the document's own order, which is how a kernel's phases
		// come back in the order they were written.
		std::vector<std::pair<std::string, place>> all;
		for (const auto &[key, value] : value_.items())
			all.emplace_back(key, place(value, child_path(key)));
		return all;
	}

	std::string text() const
	{
		if (!value_.is_string())
			wants("a string");
		return value_.get<std::string>();
	}

	bool flag() const
	{
		if (!value_.is_boolean())
			wants("true or false");
		return value_.get<bool>();
	}

	// An integer as JSON wrote it: 1.0 is a float, and refused.
	int whole(int low, int high) const
	{
		const std::string range =
		    "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
		if (value_.is_number_unsigned()) {
			// Compared while still unsigned: 18446744073709551615 would become -1 as a signed
			// number. The cast of high needs it to be zero or more, as it is in the calls here.
			if (value_.get<std::uint64_t>() > static_cast<std::uint64_t>(high))
				wants(range);
		} else if (!value_.is_number_integer()) {
			wants(range);
		}
		// By now the number fits 64 signed bits, so one comparison settles both ends of the range,
		// negative numbers included.
		const std::int64_t number = value_.get<std::int64_t>();
		if (number < low || number > high)
			wants(range);
		return static_cast<int>(number);
	}

	std::optional<int> whole_or_null(int low, int high) const
	{
		// Null is a valid answer here, but the key itself must still be there, as callers come
		// through field().
		if (value_.is_null())
			return std::nullopt;
		return whole(low, high);
	}

	double seconds() const
	{
		if (!value_.is_number() || !std::isfinite(value_.get<double>()) ||
		    value_.get<double>() < 0)
			wants("a number of seconds, finite and not negative");
		return value_.get<double>();
	}

	// One of a table's values, by the text it is written as.
	template <typename value_type, size_t count>
	value_type one_of(const std::array<value_type, count> &values,
	                  const char *(*text_of)(value_type)) const
	{
		// The texts come from the same function that the writer uses, so the two cannot drift
		// apart. The list of choices gathered on the way is used only if none matches.
		const std::string given = text();
		std::string texts;
		for (const value_type v : values) {
			if (given == text_of(v))
				return v;
			texts += (texts.empty() ? "" : ", ") + shown(json(text_of(v)));
		}
		wants("one of " + texts);
	}

	std::string bytes_base64() const
	{
		std::optional<std::string> bytes = base64_decode(text());
		if (!bytes)
			wants("base64 (RFC 4648, with padding)");
		return *bytes;
	}

private:
	std::string child_path(const std::string &key) const
	{
		// The leading dot is dropped at the top of the document: "rows" there, but
		// "kernels[0].rows" further down.
		std::string step = path_key(key);
		return path_.empty() && step[0] == '.' ? step.substr(1) : path_ + step;
	}

	const json &value_;
	std::string path_;
};

// The exact bytes of a text written by write_bytes: its base64 form wins.
std::string read_bytes(const place &from, const char *key, const std::string &base64_key)
{
	// When the base64 form is there, the readable text beside it is not looked at, since its bad
	// bytes have been replaced and are lost.
	if (const std::optional<place> exact = from.maybe(base64_key.c_str()))
		return exact->bytes_base64();
	return from.field(key).text();
}

// Text that is not UTF-8 is written readable, and exactly beside it.
void write_bytes(json &to, const char *key, const std::string &bytes)
{
	// The bytes 61 ff are written as "a" with a replacement character under the key, and as "Yf8="
	// under the key with _base64 added. Valid text gets the first key alone.
	if (valid_utf8(bytes)) {
		to[key] = bytes;
		return;
	}
	to[key] = utf8_replaced(bytes);
	to[std::string(key) + "_base64"] = base64_encode(bytes);
}

bool flag_or_false(const place &from, const char *key)
{
	// Absent means false, but a key that is present must hold true or false; anything else is
	// refused.
	const std::optional<place> found = from.maybe(key);
	return found && found->flag();
}

std::string read_text_or_empty(const place &from, const char *key)
{
	const std::optional<place> found = from.maybe(key);
	return found ? found->text() : "";
}

void write_text_unless_empty(json &to, const char *key, const std::string &text)
{
	// The counterpart of read_text_or_empty(): an empty string is left out here and comes back as
	// empty there, so nothing is lost.
	if (!text.empty())
		to[key] = text;
}

// --- What stood at the link's path ------------------------------------------

struct kind_name {
	char kind;
	const char *name;
};

// Read in both directions: name_of_kind() goes from letter to name, left_from_json() from name to
// letter. Names must therefore stay distinct, and different from the word for nothing.
constexpr std::array<kind_name, 4> kind_names = {{
    {'l', "symbolic link"},
    {'d', "directory"},
    {'f', "file"},
    {'?', "other"},
}};
constexpr const char *nothing_there = "nothing";

const char *name_of_kind(char kind)
{
	for (const kind_name &k : kind_names)
		if (k.kind == kind)
			return k.name;
	return "other";
}

json left_json(const std::optional<node> &left)
{
	// A link is written with its text and no mode, everything else with its mode and no content. A
	// file's bytes and the inode number are not written, so a node read back has neither.
	json j;
	if (!left) {
		j["kind"] = nothing_there;
	} else if (left->kind == 'l') {
		j["kind"] = name_of_kind('l');
		write_bytes(j, "target", left->content);
	} else {
		j["kind"] = name_of_kind(left->kind);
		j["mode"] = mode_text(left->mode);
	}
	return j;
}

mode_t read_mode(const place &from)
{
	const std::string text = from.text();
	// Length and digits are checked first, so stoul() can neither throw nor stop early. "0755"
	// gives 493, and the largest, "7777", gives 4095.
	if (text.size() != 4 || text.find_first_not_of("01234567") != std::string::npos)
		from.wants("a mode of four octal digits, as \"0755\"");
	return static_cast<mode_t>(std::stoul(text, nullptr, 8));
}

std::optional<node> left_from_json(const place &from)
{
	const place kind = from.field("kind");
	const std::string name = kind.text();
	// Nothing at the path is an answer of its own and reads back as an empty optional; no mode or
	// target is asked for.
	if (name == nothing_there)
		return std::nullopt;
	for (const kind_name &k : kind_names) {
		if (name != k.name)
			continue;
		node n;
		n.kind = k.kind;
		if (k.kind == 'l')
			n.content = read_bytes(from, "target", "target_base64");
		else
			n.mode = read_mode(from.field("mode"));
		return n;
	}
	std::string names = shown(json(nothing_there));
	for (const kind_name &k : kind_names)
		names += std::string(", ") + shown(json(k.name));
	// The complaint is raised on the kind field, not on its parent, so that the message shows both
	// its path and the name that was found.
	kind.wants("one of " + names);
}

// --- Runs --------------------------------------------------------------------

constexpr std::array<run_end, 5> run_ends = {run_end::answered, run_end::timed_out,
                                             run_end::output_cut, run_end::harness_failed,
                                             run_end::not_started};
// The reader accepts only what these tables list. A new value of either enum has to be added here
// as well, or a document that the writer produced would be refused.
constexpr std::array<outcome, 3> outcomes = {outcome::ran, outcome::not_run, outcome::failed};
constexpr std::array<need_kind, 10> needs = {
    need_kind::none,   need_kind::root,        need_kind::user_namespaces, need_kind::kernel,
    need_kind::share,  need_kind::fuse_device, need_kind::loop_devices,    need_kind::tool,
    need_kind::memory, need_kind::guest};

json optional_number(const std::optional<int> &number)
{
	// A missing number is written as null rather than left out, because run_from_json() asks for
	// the key and takes null as none.
	return number ? json(*number) : json();
}

json run_json(const run_record &run)
{
	json j;
	write_bytes(j, "stdout", run.out);
	write_bytes(j, "stderr", run.err);
	j["exit_status"] = optional_number(run.exit_status);
	j["signal"] = optional_number(run.signal);
	j["end"] = run_end_text(run.end);
	write_text_unless_empty(j, "trouble", run.reason);
	j["left"] = left_json(run.left);
	// Read from the bytes above, for a reader's ease; never read back.
	if (const std::optional<usual_report> usual = read_usual_report(run)) {
		// A run whose report gives errno 17 gets returned -1 with the number and its name beside
		// it; a report of success gets returned 0 and neither.
		j["mkdir"] = {{"returned", usual->errno_value == 0 ? 0 : -1}};
		if (usual->errno_value != 0) {
			j["mkdir"]["errno"] = usual->errno_value;
			j["mkdir"]["errno_name"] = error_name(usual->errno_value);
		}
	}
	return j;
}

// A document from before runs said how they ended: one that was in trouble
// did not answer.
run_end end_from_json(const place &from, const run_record &run)
{
	if (const std::optional<place> end = from.maybe("end"))
		return end->one_of(run_ends, run_end_text);
	return run.reason.empty() ? run_end::answered : run_end::harness_failed;
}

run_record run_from_json(const place &from)
{
	run_record run;
	run.out = read_bytes(from, "stdout", "stdout_base64");
	run.err = read_bytes(from, "stderr", "stderr_base64");
	run.exit_status = from.field("exit_status").whole_or_null(0, 255);
	run.signal = from.field("signal").whole_or_null(1, 64);
	run.reason = read_text_or_empty(from, "trouble");
	// Must come after the reason is read: for a document without an end field, end_from_json()
	// decides by whether run.reason is empty.
	run.end = end_from_json(from, run);
	run.left = left_from_json(from.field("left"));
	// The checks that need several fields come last, when all are read. They are raised on the run
	// itself, as no single field is to blame.
	if (run.exit_status && run.signal)
		from.fail("both an exit status and a signal, where a process ends one way");
	if (run.end == run_end::answered && !run.exit_status && !run.signal)
		from.fail("answered, but with neither an exit status nor a signal");
	return run;
}

// --- Rows --------------------------------------------------------------------

json tool_json(const tool_used &t)
{
	// A braced list whose items are all pairs led by a string becomes a JSON object, not an array.
	return {{"program", t.program}, {"package", t.package}, {"version", t.version}};
}

tool_used tool_from_json(const place &from)
{
	return {from.field("program").text(), from.field("package").text(),
	        from.field("version").text()};
}

json row_json(const row &r)
{
	json j;
	j["name"] = r.name;
	j["kernel_file_system"] = r.kernel_file_system;
	j["outcome"] = outcome_text(r.result);
	write_text_unless_empty(j, "reason", r.reason);
	// No need is shown by leaving the key out, and no kernel fault likewise. The reader starts
	// from the row's defaults and changes them only where a key is found.
	if (r.need != need_kind::none)
		j["need"] = need_text(r.need);
	write_text_unless_empty(j, "lacks", r.lacks);
	if (r.kernel_fault)
		j["kernel_fault"] = true;
	// Set to an array even when there are no tools, since an untouched value would be written as
	// null and the reader wants an array.
	j["tools"] = json::array();
	for (const tool_used &t : r.tools)
		j["tools"].push_back(tool_json(t));
	j["runs"] = json::array();
	for (const run_record &run : r.runs)
		j["runs"].push_back(run_json(run));
	j["seconds"] = {
	    {"make", r.make_seconds}, {"run", r.run_seconds}, {"tear_down", r.tear_down_seconds}};
	return j;
}

// What a row says of the other kernels is worked out again, never read.
row row_from_json(const place &from)
{
	row r;
	r.name = from.field("name").text();
	r.kernel_file_system = from.field("kernel_file_system").text();
	r.result = from.field("outcome").one_of(outcomes, outcome_text);
	r.reason = read_text_or_empty(from, "reason");
	r.lacks = read_text_or_empty(from, "lacks");
	// Before a row said what it needed, it said only what its kernel lacked.
	if (const std::optional<place> need = from.maybe("need"))
		r.need = need->one_of(needs, need_text);
	else if (!r.lacks.empty())
		r.need = need_kind::kernel;
	r.kernel_fault = flag_or_false(from, "kernel_fault");
	for (const place &t : from.field("tools").items())
		r.tools.push_back(tool_from_json(t));
	// Kept as a place of its own so that a row which ran without runs is reported at the path of
	// its runs.
	const place runs = from.field("runs");
	for (const place &run : runs.items())
		r.runs.push_back(run_from_json(run));
	// Its answer is its runs'.
	if (r.result == outcome::ran && r.runs.empty())
		runs.fail("a row that ran has its runs, not none");
	const place seconds = from.field("seconds");
	r.make_seconds = seconds.field("make").seconds();
	r.run_seconds = seconds.field("run").seconds();
	r.tear_down_seconds = seconds.field("tear_down").seconds();
	return r;
}

// --- What one survey found ----------------------------------------------------

// Without its rows, where the document is written a row at a time.
void add_findings(json &j, const findings &found, bool with_rows = true)
{
	j["survey"] = {{"program", found.program}, {"version", found.program_version}};
	write_text_unless_empty(j, "host", found.host_name);
	write_text_unless_empty(j, "made", found.made);
	j["kernel"] = {{"sysname", found.kernel.sysname},
	               {"release", found.kernel.release},
	               {"version", found.kernel.version},
	               {"machine", found.kernel.machine}};
	j["probe"] = found.probe;
	j["link_path"] = found.link_path;
	// Set even without rows: the ordered object fixes a key's position at its first insertion, so
	// the marker that write_survey_json() assigns later stays between link_path and what follows.
	j["rows"] = json::array();
	if (with_rows)
		for (const row &r : found.rows)
			j["rows"].push_back(row_json(r));
	if (!found.cut_short_by.empty())
		j["cut_short"] = {{"signal", found.cut_short_by},
		                  {"not_reached", found.not_reached}};
}

findings findings_from_json(const place &from)
{
	findings found;
	const place survey = from.field("survey");
	found.program = survey.field("program").text();
	found.program_version = survey.field("version").text();
	found.host_name = read_text_or_empty(from, "host");
	found.made = read_text_or_empty(from, "made");
	const place kernel = from.field("kernel");
	found.kernel = {kernel.field("sysname").text(), kernel.field("release").text(),
	                kernel.field("version").text(), kernel.field("machine").text()};
	found.probe = from.field("probe").text();
	found.link_path = from.field("link_path").text();
	const std::vector<place> rows = from.field("rows").items();
	// Each row is compared with those before it, so a repeated name is reported on the later row
	// together with the index of the first.
	for (size_t i = 0; i < rows.size(); ++i) {
		found.rows.push_back(row_from_json(rows[i]));
		// A table has one line a name: a second would be lost from it.
		for (size_t first = 0; first < i; ++first)
			if (found.rows[first].name == found.rows[i].name)
				rows[i].field("name").fail(shown(json(found.rows[i].name)) +
				                           ", as rows[" + std::to_string(first) +
				                           "] is named already");
	}
	// The cut_short object is there only when a signal ended the survey early. Once present, it
	// must have both the signal and the list of names not reached.
	if (const std::optional<place> cut = from.maybe("cut_short")) {
		found.cut_short_by = cut->field("signal").text();
		for (const place &name : cut->field("not_reached").items())
			found.not_reached.push_back(name.text());
	}
	return found;
}

// --- Other kernels -----------------------------------------------------------

json kernel_json(const kernel_column &k, bool with_rows = true)
{
	json j;
	j["source"] = k.source;
	write_text_unless_empty(j, "label", k.label);
	j["release"] = k.release;
	j["guest"] = k.guest;
	j["outcome"] = outcome_text(k.result);
	write_text_unless_empty(j, "reason", k.reason);
	write_text_unless_empty(j, "note", k.note);
	j["from_cache"] = k.from_cache;
	j["from_snapshot"] = k.from_snapshot;
	write_text_unless_empty(j, "accel", k.accel);
	write_text_unless_empty(j, "accel_reason", k.accel_reason);
	// An object from the start, so that a column without phases is written as {} and not as null.
	j["seconds"] = json::object();
	for (const auto &[phase, seconds] : k.seconds)
		j["seconds"][phase] = seconds;
	// The findings go into the column's own object, beside source and release, not under a key of
	// their own. Their keys and the column's must therefore never coincide.
	if (k.result == outcome::ran)
		add_findings(j, k.found, with_rows);
	return j;
}

// A survey folded in has no cache, snapshot or phases to tell of.
kernel_column kernel_from_json(const place &from)
{
	kernel_column k;
	k.source = from.field("source").text();
	k.label = read_text_or_empty(from, "label");
	k.release = from.field("release").text();
	// Before a folded survey of a machine was told apart, all were guests.
	if (const std::optional<place> guest = from.maybe("guest"))
		k.guest = guest->flag();
	k.result = from.field("outcome").one_of(outcomes, outcome_text);
	k.reason = read_text_or_empty(from, "reason");
	k.note = read_text_or_empty(from, "note");
	k.from_cache = flag_or_false(from, "from_cache");
	k.from_snapshot = flag_or_false(from, "from_snapshot");
	k.accel = read_text_or_empty(from, "accel");
	k.accel_reason = read_text_or_empty(from, "accel_reason");
	if (const std::optional<place> seconds = from.maybe("seconds"))
		for (const auto &[phase, value] : seconds->fields())
			k.seconds.emplace_back(phase, value.seconds());
	// Reads from the same object as the column's fields. A kernel that did not run has no
	// findings, and none are asked for.
	if (k.result == outcome::ran)
		k.found = findings_from_json(from);
	return k;
}

// --- What is worked out on the results ---------------------------------------

json answers_json(const std::string &release, const std::vector<row> &rows)
{
	// An empty array first, so that a survey without rows still gives a list of answers.
	json answers = json::array();
	for (const answer_group &group : summarize(rows)) {
		json one = {{"answer", group.answer}, {"rows", group.rows}};
		if (!group.details.empty())
			one["details"] = group.details;
		answers.push_back(one);
	}
	return {{"release", release}, {"answers", answers}};
}

json summary_json(const survey_result &result)
{
	json summary = json::array();
	// This machine comes first, then each kernel that ran, in column order. The summary is for
	// those who read the document; survey_from_json() does not look at it.
	summary.push_back(answers_json(result.host.kernel.release, result.host.rows));
	for (const kernel_column &k : result.kernels)
		if (k.result == outcome::ran)
			summary.push_back(answers_json(k.release, k.found.rows));
	return summary;
}

// --- The document ------------------------------------------------------------

// Refused before the parser sees it, which would recurse once a level.
void check_depth(const std::string &text)
{
	size_t depth = 0;
	bool in_string = false;
	for (size_t at = 0; at < text.size(); ++at) {
		const char c = text[at];
		if (in_string) {
			// The byte after a backslash is skipped, so an escaped quote does not end the string.
			// Brackets inside a string are not counted.
			if (c == '\\')
				++at;
			else if (c == '"')
				in_string = false;
		} else if (c == '"') {
			in_string = true;
		} else if (c == '[' || c == '{') {
			// The 64th open bracket still passes and the 65th is refused, with its byte counted
			// from 1.
			if (++depth > deepest)
				throw bad_json("not JSON for a survey: nested more than " +
				               std::to_string(deepest) + " deep at byte " +
				               std::to_string(at + 1));
		} else if ((c == ']' || c == '}') && depth > 0) {
			--depth;
		}
	}
}

json parse(const std::string &text)
{
	if (text.find_first_not_of(" \t\r\n") == std::string::npos)
		throw bad_json("not JSON: the text is empty");
	// Checked ahead of the parser so that the message can name the byte; the offset counts from 0
	// and the message from 1.
	if (const std::optional<size_t> at = first_not_utf8(text))
		throw bad_json("not JSON: byte " + std::to_string(*at + 1) + " is not UTF-8");
	check_depth(text);
	try {
		return json::parse(text);
	} catch (const json::parse_error &e) {
		throw bad_json("not JSON: a syntax error at byte " + std::to_string(e.byte));
	} catch (const json::out_of_range &) {
		throw bad_json("not JSON: a number too large to hold");
	} catch (const json::exception &) {
		throw bad_json("not JSON");
	}
}

// What the reader missed is still said in a line of ours.
template <typename result_type>
result_type read_document(const std::string &text, result_type (*read)(const place &))
{
	// Held in a local for as long as read() works on it, as every place refers into it. The
	// results hold copies and outlive it.
	const json doc = parse(text);
	try {
		return read(place(doc, ""));
	} catch (const json::exception &) {
		throw bad_json("the document: not the JSON of a survey");
	}
}

survey_result survey_from_json(const place &from)
{
	// A document without a format is accepted. One that says 3 is refused before anything else is
	// read, with a message that gives the range 1 to 2.
	if (const std::optional<place> format = from.maybe("format"))
		(void)format->whole(1, format_version);
	survey_result result;
	result.host_label = read_text_or_empty(from, "label");
	result.host = findings_from_json(from);
	if (const std::optional<place> kernels = from.maybe("kernels")) {
		// It is the key that counts, not its contents: an empty list of kernels still marks a
		// survey made with kernels, and is written out again as one.
		result.with_kernels = true;
		for (const place &k : kernels->items())
			result.kernels.push_back(kernel_from_json(k));
	}
	return result;
}

}  // namespace

namespace {

// Where a findings' rows go, in the document as first dumped: a string no
// text of a survey's can hold, as a key's whole value.
std::string rows_marker(size_t which)
{
	// The number is an index into the list of row vectors that write_survey_json() builds
	// alongside the markers.
	return "\x01rows " + std::to_string(which) + "\x01";
}

std::string dumped(const json &value)
{
	// The bytes that matter went exactly as base64; any other text not
	// UTF-8 is marked, not fatal.
	return value.dump(2, ' ', false, json::error_handler_t::replace);
}

// The rows of a findings, as dump(2) would have put them at indent.
void write_rows(std::ostream &out, const std::vector<row> &rows, const std::string &indent,
                const survey_result *marked)
{
	// An empty array is dumped as [] on one line, so it is written that way here too.
	if (rows.empty()) {
		out << "[]";
		return;
	}
	const std::string inner = indent + "  ";
	out << "[\n";
	for (size_t i = 0; i < rows.size(); ++i) {
		json one = row_json(rows[i]);
		// Only rows of the host in a survey with kernels get this key, as write_survey_json()
		// passes marked for those alone. The reader ignores it.
		if (marked != nullptr)
			one["differs"] = differs(*marked, rows[i].name);
		std::string text = dumped(one);
		// Each line after the first is moved in by the inner indent, and the search resumes behind
		// what was inserted. A newline within a string is escaped in JSON, so every one found here
		// is layout.
		for (size_t at = text.find('\n'); at != std::string::npos;
		     at = text.find('\n', at + 1 + inner.size()))
			text.insert(at + 1, inner);
		out << inner << text << (i + 1 < rows.size() ? ",\n" : "\n");
	}
	out << indent << "]";
}

}  // namespace

void write_survey_json(std::ostream &out, const survey_result &result)
{
	// The document without its rows, each findings' in their place one row
	// at a time: what the probe wrote is never held twice over.
	json doc;
	doc["format"] = format_version;
	write_text_unless_empty(doc, "label", result.host_label);
	add_findings(doc, result.host, false);
	doc["rows"] = rows_marker(0);
	// Pointers, not copies: result stays as it is throughout the call. Index 0 is the host, in
	// line with the marker set just above.
	std::vector<const std::vector<row> *> rows = {&result.host.rows};
	if (result.with_kernels) {
		doc["kernels"] = json::array();
		for (const kernel_column &k : result.kernels) {
			json column = kernel_json(k, false);
			if (k.result == outcome::ran) {
				// The size before the push is the index that this kernel's rows are about to get,
				// so the two lines must stay in this order.
				column["rows"] = rows_marker(rows.size());
				rows.push_back(&k.found.rows);
			}
			doc["kernels"].push_back(column);
		}
	}
	doc["summary"] = summary_json(result);
	if (result.with_kernels)
		doc["differs"] = rows_that_differ(result);
	const std::string text = dumped(doc);
	// The marker as dump() writes it, with its control character escaped. The match cannot fall
	// inside a string value, where the quotes around rows would have backslashes before them.
	const std::string lead = "\"rows\": \"\\u0001rows ";
	size_t from = 0;
	for (size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, from)) {
		// What lies between the start of the line and the key is its indent: two spaces for the
		// host's rows, six for those of a kernel. write_rows() lines up its closing bracket with
		// it.
		const size_t line = text.rfind('\n', at) + 1;
		const size_t number = at + lead.size();
		// stoul() stops at the backslash of the closing control character, so only the digits are
		// read.
		const size_t which = std::stoul(text.substr(number));
		out.write(text.data() + from, static_cast<std::streamsize>(at - from));
		out << "\"rows\": ";
		write_rows(out, *rows.at(which), text.substr(line, at - line),
		           which == 0 && result.with_kernels ? &result : nullptr);
		// Goes on just past the marker's closing quote, so a comma that follows is copied with the
		// next stretch of text.
		from = text.find('"', number) + 1;
	}
	out.write(text.data() + from, static_cast<std::streamsize>(text.size() - from));
	out << "\n";
}

std::string survey_json_text(const survey_result &result)
{
	std::ostringstream text;
	write_survey_json(text, result);
	return text.str();
}

survey_result survey_from_json_text(const std::string &text)
{
	return read_document(text, survey_from_json);
}

findings findings_from_json_text(const std::string &text)
{
	return read_document(text, findings_from_json);
}

std::string row_json_line(const row &r)
{
	// Without an indent the dump has no line breaks, and those inside texts are escaped, so a row
	// is exactly one line. The caller adds the newline if it wants one.
	return row_json(r).dump(-1, ' ', false, json::error_handler_t::replace);
}

row row_from_json_line(const std::string &text)
{
	return read_document(text, row_from_json);
}

std::string kernel_json_line(const kernel_column &k)
{
	// Carries all the rows, unlike the columns in write_survey_json(), since this line is all that
	// a guest's process sends back.
	return kernel_json(k).dump(-1, ' ', false, json::error_handler_t::replace);
}

kernel_column kernel_from_json_line(const std::string &text)
{
	return read_document(text, kernel_from_json);
}

std::string base64_encode(const std::string &bytes)
{
	std::string text;
	// Rounded up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
	text.reserve((bytes.size() + 2) / 3 * 4);
	for (size_t at = 0; at < bytes.size(); at += 3) {
		const size_t count = std::min<size_t>(3, bytes.size() - at);
		std::uint32_t group = 0;
		// A short last group is filled with zero bits, the very bits that base64_decode() insists
		// on.
		for (size_t i = 0; i < 3; ++i)
			group = group << 8 |
			        (i < count ? static_cast<unsigned char>(bytes[at + i]) : 0U);
		// One byte gives two characters and two signs of padding: "M" is 4d, the group is 4d0000,
		// and the text is "TQ==". Two bytes give three characters and one.
		for (size_t i = 0; i < 4; ++i)
			text += i <= count ? base64_alphabet[group >> (18 - 6 * i) & 0x3f] : '=';
	}
	return text;
}

std::optional<std::string> base64_decode(const std::string &text)
{
	// Empty text passes and decodes to no bytes, which is a valid result and not the failure that
	// nullopt stands for.
	if (text.size() % 4 != 0)
		return std::nullopt;
	std::string bytes;
	bytes.reserve(text.size() / 4 * 3);
	for (size_t at = 0; at < text.size(); at += 4) {
		const bool last = at + 4 == text.size();
		size_t padding = 0;
		std::uint32_t group = 0;
		for (size_t i = 0; i < 4; ++i) {
			const char c = text[at + i];
			const size_t value = base64_alphabet.find(c);
			// Padding counts only in the last two places of the last group. Anywhere else "=" is
			// not in the alphabet and is refused, as is a letter after padding.
			if (c == '=' && last && i >= 2) {
				++padding;
			} else if (value == std::string_view::npos || padding > 0) {
				return std::nullopt;
			}
			group = group << 6 | (value == std::string_view::npos ? 0U : value);
		}
		// Bits the padding leaves over must be zero, so that one text means one thing.
		if ((padding == 1 && (group & 0xff) != 0) ||
		    (padding == 2 && (group & 0xffff) != 0))
			return std::nullopt;
		// One byte fewer for each sign of padding. "TQ==" gives the group 4d0000 and the single
		// byte 4d, while "TR==" gives 4d1000 and was refused above for its leftover bits.
		for (size_t i = 0; i < 3 - padding; ++i)
			bytes += static_cast<char>(group >> (16 - 8 * i) & 0xff);
	}
	return bytes;
}

}  // namespace probe_lab
