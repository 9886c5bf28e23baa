// SPDX-License-Identifier: ISC
// Unit tests of the survey's JSON: what is written reads back byte for byte,
// and a document of any other shape is refused in one line saying where.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json.h"
#include "results.h"
#include "results_hand_made.h"

namespace {

using namespace probe_lab;
using json = nlohmann::ordered_json;
using testing::HasSubstr;

// Holds the survey's JSON to two promises: what survey_json_text writes, survey_from_json_text
// reads back the same, and a malformed document ends in a bad_json whose single line names the
// place. Builders make a row, then findings, then a survey with two guests; the tests compare the
// text after a round trip or look into the parsed document for the keys that are present. The
// refusals run from one table, where most entries change a good document in one spot. Base64 is
// also tested on its own, since bytes that are not UTF-8 depend on it.
constexpr const char *eexist_report =
    "output -1\nerror code 17\nError description is : File exists\n";

// Fills the fields so that a loss would show: one tool has a version and one has none, and the two
// runs leave a link and a directory.
row usual_row(const std::string &name)
{
	row r;
	r.name = name;
	r.kernel_file_system = name;
	r.tools = {{"mkfs.ext4", "e2fsprogs", "1.47.0"}, {"mount", "mount", ""}};
	r.runs = {hand_made::usual_run(EEXIST), hand_made::usual_run(EEXIST)};
	r.runs[1].left = node{'d', 0755, "", 0};
	r.make_seconds = 0.125;
	// A third has no exact binary or decimal form, so it reads back equal only if the writer gives
	// enough digits; 0.125 and 2 would survive with few.
	r.run_seconds = 1.0 / 3;
	r.tear_down_seconds = 2;
	return r;
}

// Gives a tmpfs row that ran and an ext4 row that did not, so one document has both outcomes. The
// second starts as a full row, so its runs are cleared to match its result.
findings usual_findings(const std::string &release)
{
	findings found;
	found.program_version = "1.0.0";
	found.kernel = {"Linux", release, "#1 SMP", "x86_64"};
	found.probe = "/usr/bin/link_dir_probe";
	found.rows = {usual_row("tmpfs"), usual_row("ext4")};
	found.rows[1].result = outcome::not_run;
	found.rows[1].reason = "needs root; {[{[ brackets in a string are not nesting";
	found.rows[1].runs.clear();
	return found;
}

// The host and two guests: one that ran and answered tmpfs otherwise, one not run.
survey_result survey_with_guests()
{
	survey_result result;
	result.host = usual_findings("6.1.0-9-amd64");
	result.with_kernels = true;
	kernel_column ran;
	ran.source = "6.12";
	ran.release = "6.12.0-1-amd64";
	ran.from_cache = true;
	ran.accel = "tcg";
	ran.accel_reason = "no /dev/kvm";
	ran.seconds = {{"fetch", 1.5}, {"boot", 20}};
	ran.found = usual_findings("6.12.0-1-amd64");
	// Makes the guest's first tmpfs run a success where the host's failed with EEXIST. That is
	// what puts tmpfs in differs; ext4 ran on neither side and stays out.
	ran.found.rows[0].runs[0].out = "output 0\n";
	ran.found.rows[0].runs[0].left = node{'d', 0755, "", 0};
	ran.found.rows[1].reason = kernel_lacks("ext4");
	ran.found.rows[1].need = need_kind::kernel;
	ran.found.rows[1].lacks = "ext4";
	// Its found is left as constructed: a guest that was not run has no rows to write, and the
	// reader must not ask for them.
	kernel_column not_run;
	not_run.source = "5.10";
	not_run.result = outcome::not_run;
	not_run.reason = "not in the archive";
	not_run.note = "not cached: first use";
	result.kernels = {ran, not_run};
	return result;
}

// Equal text shows that reading lost nothing that the writer puts down. A field that the writer
// itself forgot would still pass, so the checks of single fields in the tests are needed beside
// it.
std::string written_and_read_again(const std::string &text)
{
	return survey_json_text(survey_from_json_text(text));
}

TEST(results_json, a_usual_survey_reads_back_as_written)
{
	survey_result result;
	result.host = usual_findings("6.1.0-9-amd64");
	const std::string text = survey_json_text(result);
	ASSERT_EQ(text.back(), '\n');
	EXPECT_EQ(written_and_read_again(text), text);

	const json doc = json::parse(text);
	// A survey without guests leaves these keys out altogether, rather than giving them as null or
	// empty.
	EXPECT_FALSE(doc.contains("kernels"));
	EXPECT_FALSE(doc.contains("differs"));
	EXPECT_FALSE(doc["rows"][0].contains("differs"));
	// An ordered_json object compares its members in order, so this also fixes kind before mode.
	EXPECT_EQ(doc["rows"][0]["runs"][1]["left"],
	          json({{"kind", "directory"}, {"mode", "0755"}}));
	// The second piece has a delimiter of its own, x, because the parenthesis and quote after 17
	// would end a plain raw string.
	const char *summary = R"([{"release": "6.1.0-9-amd64", "answers": [)"
	                      R"x({"answer": "EEXIST (17)", "rows": ["tmpfs"]},)x"
	                      R"({"answer": "not run", "rows": ["ext4"]}]}])";
	EXPECT_EQ(doc["summary"], json::parse(summary));

	const survey_result read = survey_from_json_text(text);
	ASSERT_EQ(read.host.rows.size(), 2U);
	const run_record &run = read.host.rows[0].runs[0];
	EXPECT_EQ(run.out, eexist_report);
	EXPECT_EQ(run.exit_status, 0);
	EXPECT_EQ(run.signal, std::nullopt);
	EXPECT_EQ(run.end, run_end::answered);
	EXPECT_EQ(run.left, hand_made::usual_run(EEXIST).left);
	EXPECT_EQ(read.host.rows[0].run_seconds, 1.0 / 3);
	EXPECT_EQ(read.host.rows[1].reason, result.host.rows[1].reason);
	EXPECT_FALSE(read.with_kernels);
}

// Text that is not UTF-8 is written twice: once readable, with replacement characters, and once in
// base64, from which the exact bytes are read back.
TEST(results_json, bytes_that_are_not_utf8_survive_byte_for_byte)
{
	survey_result result;
	result.host = usual_findings("6.1.0-9-amd64");
	run_record &run = result.host.rows[0].runs[0];
	// The length is given since a plain literal would stop at the NUL: 10 bytes up to the newline,
	// 2 that are not UTF-8, the NUL, and 11 of text make 24.
	run.out = std::string("output -1\n\xff\xfe\0 no newline", 24);
	run.err = std::string("\x80\0\xc3", 3);
	run.left = node{'l', 0, "new_\xe9t\xe9", 0};
	run_record &valid = result.host.rows[0].runs[1];
	// Held in an array so that sizeof counts past the leading NUL; the 1 taken off is the
	// terminator. NUL, 01, tab and escape are valid UTF-8, so JSON's own escapes carry them and no
	// base64 is written.
	const char control_and_accent[] = "\0\x01\t\x1b[0m caf\xc3\xa9";
	valid.out = std::string(control_and_accent, sizeof control_and_accent - 1);

	const std::string text = survey_json_text(result);
	const json doc = json::parse(text);
	const json &odd = doc["rows"][0]["runs"][0];
	// Each of the two bad bytes becomes U+FFFD, three bytes long, so the length is 24 - 2 + 6 =
	// 28.
	EXPECT_EQ(odd["stdout"],
	          std::string("output -1\n\xef\xbf\xbd\xef\xbf\xbd\0 no newline", 28));
	EXPECT_EQ(odd["stdout_base64"], base64_encode(run.out));
	EXPECT_TRUE(odd.contains("stderr_base64"));
	EXPECT_EQ(odd["left"]["target_base64"], base64_encode(run.left->content));
	EXPECT_FALSE(doc["rows"][0]["runs"][1].contains("stdout_base64"));

	const run_record read = survey_from_json_text(text).host.rows[0].runs[0];
	EXPECT_EQ(read.out, run.out);
	EXPECT_EQ(read.err, run.err);
	EXPECT_EQ(read.left, run.left);
	EXPECT_EQ(survey_from_json_text(text).host.rows[0].runs[1].out, valid.out);
}

TEST(results_json, every_end_of_a_run_reads_back)
{
	for (const run_end end : {run_end::answered, run_end::timed_out, run_end::output_cut,
	                          run_end::harness_failed, run_end::not_started}) {
		survey_result result;
		result.host = usual_findings("6.1.0-9-amd64");
		run_record &run = result.host.rows[0].runs[0];
		run.end = end;
		// The usual run's exit status of 0 has to go: beside the signal 9 of a timed-out run, the
		// reader would refuse it as having both. The other ends keep neither, which is refused for
		// an answered run alone.
		if (end != run_end::answered) {
			run.exit_status = std::nullopt;
			run.signal =
			    end == run_end::timed_out ? std::optional<int>(9) : std::nullopt;
			run.reason = "why it did not answer";
			run.left = std::nullopt;
		}
		const run_record read =
		    survey_from_json_text(survey_json_text(result)).host.rows[0].runs[0];
		EXPECT_EQ(read.end, end) << run_end_text(end);
		EXPECT_EQ(read.signal, run.signal) << run_end_text(end);
		EXPECT_EQ(read.reason, run.reason) << run_end_text(end);
		EXPECT_EQ(read.left, run.left) << run_end_text(end);
	}
}

TEST(results_json, guests_with_and_without_findings_read_back)
{
	const survey_result result = survey_with_guests();
	const std::string text = survey_json_text(result);
	EXPECT_EQ(written_and_read_again(text), text);

	const json doc = json::parse(text);
	EXPECT_EQ(doc["differs"], json({"tmpfs"}));
	// With guests asked for, a row says true or false here; without them the key is absent.
	EXPECT_EQ(doc["rows"][0]["differs"], true);
	EXPECT_EQ(doc["rows"][1]["differs"], false);
	EXPECT_EQ(doc["summary"].size(), 2U);  // the guest not run has no answers
	// Index 1 is the guest that ran, after the host. Its first answer is the tmpfs directory, and
	// details holds that directory's mode.
	EXPECT_EQ(doc["summary"][1]["answers"][0]["details"], json({"0755"}));
	EXPECT_EQ(doc["kernels"][0]["seconds"], json({{"fetch", 1.5}, {"boot", 20.0}}));
	EXPECT_EQ(doc["kernels"][0]["rows"].size(), 2U);
	EXPECT_EQ(doc["kernels"][0]["rows"][1]["lacks"], "ext4");
	EXPECT_FALSE(doc["kernels"][0]["rows"][0].contains("lacks"));
	EXPECT_FALSE(doc["kernels"][1].contains("rows"));
	EXPECT_FALSE(doc["kernels"][1].contains("accel"));

	const survey_result read = survey_from_json_text(text);
	ASSERT_EQ(read.kernels.size(), 2U);
	EXPECT_TRUE(read.with_kernels);
	EXPECT_EQ(read.kernels[0].seconds, result.kernels[0].seconds);
	EXPECT_EQ(read.kernels[0].found.kernel.release, "6.12.0-1-amd64");
	EXPECT_EQ(read.kernels[0].found.rows[0].runs[0].out, "output 0\n");
	EXPECT_EQ(read.kernels[1].note, "not cached: first use");
	EXPECT_TRUE(read.kernels[1].found.rows.empty());
}

// An empty array and a missing key mean different things: with_kernels reads back true for the
// first and false for the second, though neither has a column.
TEST(results_json, no_guests_asked_for_and_none_named_are_told_apart)
{
	survey_result result;
	result.host = usual_findings("6.1.0-9-amd64");
	result.with_kernels = true;
	const std::string text = survey_json_text(result);
	EXPECT_EQ(json::parse(text)["kernels"], json::array());
	EXPECT_TRUE(survey_from_json_text(text).with_kernels);
}

// findings_from_json_text takes a whole survey document and gives back its host part, so what a
// guest writes needs no format of its own.
TEST(results_json, a_guest_reads_its_own_document)
{
	survey_result guest;
	guest.host = usual_findings("6.12.0-1-amd64");
	const findings found = findings_from_json_text(survey_json_text(guest));
	EXPECT_EQ(found.kernel.release, "6.12.0-1-amd64");
	EXPECT_EQ(found.probe, guest.host.probe);
	EXPECT_EQ(found.rows.size(), 2U);
}

// Written before runs said how they ended, or a survey folded in by hand.
TEST(results_json, older_documents_still_read)
{
	json doc = json::parse(survey_json_text(survey_with_guests()));
	// With no end and no trouble, the run is taken to have answered; its exit status of 0 is still
	// there.
	doc["rows"][0]["runs"][0].erase("end");
	// With no end but a trouble, the run is taken as harness_failed, which also makes the two
	// nulls acceptable: an answered run would be refused for them.
	doc["rows"][0]["runs"][1] = {{"stdout", ""},
	                             {"stderr", ""},
	                             {"exit_status", nullptr},
	                             {"signal", nullptr},
	                             {"trouble", "fork: No memory"},
	                             {"left", {{"kind", "nothing"}}}};
	for (const char *key : {"from_cache", "from_snapshot", "seconds"})
		doc["kernels"][0].erase(key);
	const survey_result read = survey_from_json_text(doc.dump());
	EXPECT_EQ(read.host.rows[0].runs[0].end, run_end::answered);
	EXPECT_EQ(read.host.rows[0].runs[1].end, run_end::harness_failed);
	EXPECT_FALSE(read.kernels[0].from_cache);
}

struct base64_case {
	const char *bytes;
	const char *text;
};

// RFC 4648's own examples.
const base64_case base64_cases[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(results_json, base64_as_rfc_4648_has_it)
{
	for (const base64_case &c : base64_cases) {
		EXPECT_EQ(base64_encode(c.bytes), c.text);
		EXPECT_EQ(base64_decode(c.text), c.bytes);
	}
	EXPECT_EQ(base64_decode(base64_encode(std::string("\0\xff\x80", 3))),
	          std::string("\0\xff\x80", 3));
	// Zh== and Zm9= have the right length but leave non-zero bits that belong to no byte: h is 33,
	// 100001, and its last four bits are not zero. Accepting them would let two texts stand for
	// one value, as Zh== would give f just like Zg==. The others have missing or misplaced
	// padding, data after it, or characters outside the alphabet.
	for (const char *bad :
	     {"Zg=", "Zg", "Zh==", "Zm9=", "Z===", "====", "Zg==Zg==", "Zm9v!A==", "Zm 9", "=Zg="})
		EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

// --- Documents of the wrong shape ---------------------------------------------

struct bad_document {
	const char *name;
	const char *text;              // as it stands, or else
	void (*edit)(json &document);  // a change to a good one
	const char *message;
};

// Bytes are counted from 1: the cut text is 10 bytes long, so its error is at 11, and the stray ff
// follows 11 others and is byte 12. Edits of a mode go to runs[1], which left a directory; runs[0]
// left a link. That first run has exit status 0, so adding a signal gives both, and nulling the
// status gives neither. The number 493 is 0755 in decimal (448 + 40 + 5) and is refused for its
// type. -99999999999 does not fit 32 bits and must be shown whole, not wrapped.
const bad_document bad_documents[] = {
    {"empty", "", nullptr, "not JSON: the text is empty"},
    {"blank", " \n", nullptr, "not JSON: the text is empty"},
    {"cut_short", R"({"rows": [)", nullptr, "not JSON: a syntax error at byte 11"},
    {"trailing_text", "{} {}", nullptr, "not JSON: a syntax error at byte 4"},
    {"not_utf8", "{\"probe\": \"\xff\"}", nullptr, "not JSON: byte 12 is not UTF-8"},
    {"huge_number", R"({"n": 1e400})", nullptr, "not JSON: a number too large to hold"},
    {"an_array", "[]", nullptr, "the document: wants an object, not an array"},
    {"a_string", R"("rows")", nullptr, R"(the document: wants an object, not "rows")"},
    {"nested_too_deep", nullptr, nullptr,
     "not JSON for a survey: nested more than 64 deep at byte 65"},
    {"no_rows", nullptr, [](json &d) { d.erase("rows"); }, "rows: missing"},
    {"rows_an_object", nullptr, [](json &d) { d["rows"] = json::object(); },
     "rows: wants an array, not an object"},
    {"null_row", nullptr, [](json &d) { d["rows"][1] = nullptr; },
     "rows[1]: wants an object, not null"},
    {"null_name", nullptr, [](json &d) { d["rows"][0]["name"] = nullptr; },
     "rows[0].name: wants a string, not null"},
    {"number_for_probe", nullptr, [](json &d) { d["probe"] = 5; }, "probe: wants a string, not 5"},
    {"no_survey_version", nullptr, [](json &d) { d["survey"].erase("version"); },
     "survey.version: missing"},
    {"string_exit_status", nullptr, [](json &d) { d["rows"][0]["runs"][0]["exit_status"] = "0"; },
     R"(rows[0].runs[0].exit_status: wants a whole number from 0 to 255, not "0")"},
    {"fractional_exit_status", nullptr,
     [](json &d) { d["rows"][0]["runs"][0]["exit_status"] = 1.5; },
     "rows[0].runs[0].exit_status: wants a whole number from 0 to 255, not 1.5"},
    {"float_exit_status", nullptr, [](json &d) { d["rows"][0]["runs"][0]["exit_status"] = 1.0; },
     "rows[0].runs[0].exit_status: wants a whole number from 0 to 255, not 1.0"},
    {"negative_exit_status", nullptr, [](json &d) { d["rows"][0]["runs"][0]["exit_status"] = -1; },
     "exit_status: wants a whole number from 0 to 255, not -1"},
    {"far_negative_exit_status", nullptr,
     [](json &d) { d["rows"][0]["runs"][0]["exit_status"] = -99999999999; },
     "exit_status: wants a whole number from 0 to 255, not -99999999999"},
    {"exit_status_256", nullptr, [](json &d) { d["rows"][0]["runs"][0]["exit_status"] = 256; },
     "exit_status: wants a whole number from 0 to 255, not 256"},
    {"no_exit_status", nullptr, [](json &d) { d["rows"][0]["runs"][0].erase("exit_status"); },
     "rows[0].runs[0].exit_status: missing"},
    {"signal_99999", nullptr, [](json &d) { d["rows"][0]["runs"][0]["signal"] = 99999; },
     "rows[0].runs[0].signal: wants a whole number from 1 to 64, not 99999"},
    {"signal_0", nullptr, [](json &d) { d["rows"][0]["runs"][0]["signal"] = 0; },
     "signal: wants a whole number from 1 to 64, not 0"},
    {"exit_status_and_signal", nullptr, [](json &d) { d["rows"][0]["runs"][0]["signal"] = 9; },
     "rows[0].runs[0]: both an exit status and a signal"},
    {"answered_with_neither", nullptr,
     [](json &d) { d["rows"][0]["runs"][0]["exit_status"] = nullptr; },
     "rows[0].runs[0]: answered, but with neither an exit status nor a signal"},
    {"unknown_end", nullptr, [](json &d) { d["rows"][0]["runs"][0]["end"] = "finished"; },
     R"(rows[0].runs[0].end: wants one of "answered", "timed out", "output cut", "harness failed", "not started", not "finished")"},
    {"unknown_outcome", nullptr, [](json &d) { d["rows"][0]["outcome"] = "skipped"; },
     R"(rows[0].outcome: wants one of "ran", "not run", "failed", not "skipped")"},
    {"unknown_kind", nullptr, [](json &d) { d["rows"][0]["runs"][0]["left"]["kind"] = "socket"; },
     R"(rows[0].runs[0].left.kind: wants one of "nothing", "symbolic link", "directory", "file", "other", not "socket")"},
    {"mode_9999", nullptr, [](json &d) { d["rows"][0]["runs"][1]["left"]["mode"] = "9999"; },
     R"(rows[0].runs[1].left.mode: wants a mode of four octal digits, as "0755", not "9999")"},
    {"mode_of_three_digits", nullptr,
     [](json &d) { d["rows"][0]["runs"][1]["left"]["mode"] = "755"; },
     R"(left.mode: wants a mode of four octal digits, as "0755", not "755")"},
    {"mode_a_number", nullptr, [](json &d) { d["rows"][0]["runs"][1]["left"]["mode"] = 493; },
     "rows[0].runs[1].left.mode: wants a string, not 493"},
    {"no_link_target", nullptr, [](json &d) { d["rows"][0]["runs"][0]["left"].erase("target"); },
     "rows[0].runs[0].left.target: missing"},
    {"bad_base64", nullptr, [](json &d) { d["rows"][0]["runs"][0]["stdout_base64"] = "@@@@"; },
     R"(rows[0].runs[0].stdout_base64: wants base64 (RFC 4648, with padding), not "@@@@")"},
    {"negative_seconds", nullptr, [](json &d) { d["rows"][0]["seconds"]["make"] = -0.5; },
     "rows[0].seconds.make: wants a number of seconds, finite and not negative, not -0.5"},
    {"string_seconds", nullptr, [](json &d) { d["rows"][0]["seconds"]["run"] = "1"; },
     R"(rows[0].seconds.run: wants a number of seconds, finite and not negative, not "1")"},
    {"no_tear_down_seconds", nullptr, [](json &d) { d["rows"][0]["seconds"].erase("tear_down"); },
     "rows[0].seconds.tear_down: missing"},
    {"null_tool", nullptr, [](json &d) { d["rows"][0]["tools"][1] = nullptr; },
     "rows[0].tools[1]: wants an object, not null"},
    {"null_kernels", nullptr, [](json &d) { d["kernels"] = nullptr; },
     "kernels: wants an array, not null"},
    {"from_cache_a_word", nullptr, [](json &d) { d["kernels"][0]["from_cache"] = "yes"; },
     R"(kernels[0].from_cache: wants true or false, not "yes")"},
    {"from_snapshot_a_number", nullptr, [](json &d) { d["kernels"][0]["from_snapshot"] = 1; },
     "kernels[0].from_snapshot: wants true or false, not 1"},
    {"guest_without_rows", nullptr, [](json &d) { d["kernels"][0].erase("rows"); },
     "kernels[0].rows: missing"},
    {"guest_phase_negative", nullptr, [](json &d) { d["kernels"][0]["seconds"]["boot"] = -1; },
     "kernels[0].seconds.boot: wants a number of seconds, finite and not negative, not -1"},
    {"guest_row_bad", nullptr, [](json &d) { d["kernels"][0]["rows"][0]["runs"] = 3; },
     "kernels[0].rows[0].runs: wants an array, not 3"},
};

class results_json_bad : public testing::TestWithParam<bad_document> {};

// Picks the document's source in a fixed order: the literal text, else deep nesting when there is
// no edit either, else a good survey with guests, changed and dumped.
std::string bad_text(const bad_document &bad)
{
	if (bad.text != nullptr)
		return bad.text;
	// The 65th opening bracket is the first beyond the limit of 64, hence byte 65 in the expected
	// message.
	if (bad.edit == nullptr)  // deeper than any stack would hold, were it parsed as it nests
		return std::string(100'000, '[') + std::string(100'000, ']');
	json doc = json::parse(survey_json_text(survey_with_guests()));
	bad.edit(doc);
	return doc.dump();
}

TEST_P(results_json_bad, is_refused_in_one_line_saying_where)
{
	try {
		(void)survey_from_json_text(bad_text(GetParam()));
		// Reached only if nothing was thrown; an exception of another type is not caught here, and
		// googletest fails the test for it.
		ADD_FAILURE() << "read";
	} catch (const bad_json &e) {
		const std::string message = e.what();
		EXPECT_THAT(message, HasSubstr(GetParam().message));
		EXPECT_EQ(message.find('\n'), std::string::npos) << message;
		EXPECT_EQ(message.find("json.exception"), std::string::npos) << message;
	}
}

INSTANTIATE_TEST_SUITE_P(results_json, results_json_bad, testing::ValuesIn(bad_documents),
                         [](const testing::TestParamInfo<bad_document> &info) {
	                         return std::string(info.param.name);
                         });

TEST(results_json, a_long_value_is_shown_cut_short)
{
	json doc = json::parse(survey_json_text(survey_with_guests()));
	doc["rows"][0]["seconds"] = std::string(1000, 'y');
	try {
		(void)survey_from_json_text(doc.dump());
		ADD_FAILURE() << "read";
	} catch (const bad_json &e) {
		// Forty characters are shown, the opening quote and 39 of the 1000 letters, then the dots
		// with no closing quote. The whole message is compared, so a change to that length fails
		// here.
		EXPECT_EQ(std::string(e.what()), "rows[0].seconds: wants an object, not \"" +
		                                     std::string(39, 'y') + "...");
	}
}

}  // namespace
