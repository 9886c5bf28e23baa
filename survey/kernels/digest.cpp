// SPDX-License-Identifier: ISC
// Files' digests, with libxxhash's XXH3, which reads a saved guest of a
// few hundred megabytes in a few tens of milliseconds.
#include "digest.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include "system.h"

namespace probe_lab {

namespace {

// Describes content as a size and a 64-bit hash in one text, whether it is read from a file in
// pieces or lies in memory. Both ways end in the same format, so digest_damage can compare whole
// texts and split them at the space only to say what differs. An empty text means that the file
// could not be read.
std::string digest_text(unsigned long long size, XXH64_hash_t hash)
{
	char text[48];
	(void)std::snprintf(text, sizeof text, "%llu %016" PRIx64, size,
	                    static_cast<uint64_t>(hash));
	return text;
}

}  // namespace

std::string file_digest(const std::string &path)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return {};
	const std::unique_ptr<XXH3_state_t, XXH_errorcode (*)(XXH3_state_t *)> state(
	    XXH3_createState(), XXH3_freeState);
	std::vector<char> buffer(1 << 20);
	unsigned long long size = 0;
	bool whole = state != nullptr && XXH3_64bits_reset(state.get()) == XXH_OK;
	for (ssize_t got = 0; whole && (got = read(fd, buffer.data(), buffer.size())) != 0;) {
		if (got < 0 && errno == EINTR)
			continue;
		whole = got > 0 && XXH3_64bits_update(state.get(), buffer.data(),
		                                      static_cast<size_t>(got)) == XXH_OK;
		// A failed read leaves got at -1, which the cast would turn into a huge size.
		size += static_cast<unsigned long long>(std::max<ssize_t>(got, 0));
	}
	close(fd);
	if (!whole)
		return {};
	return digest_text(size, XXH3_64bits_digest(state.get()));
}

std::string bytes_digest(const std::string &bytes)
{
	// The one-shot call gives the same hash as the streamed one for equal bytes.
	return digest_text(bytes.size(), XXH3_64bits(bytes.data(), bytes.size()));
}

std::string digest_damage(const std::string &path, const std::string &sealed)
{
	const std::string now = file_digest(path);
	if (now == sealed)
		return {};
	if (now.empty())
		return error_text(errno);
	const std::string size = now.substr(0, now.find(' '));
	const std::string was = sealed.substr(0, sealed.find(' '));
	if (size != was)
		return size + " bytes, not " + was;
	// The sizes agree here, so only the hashes differ.
	return "not the bytes it was made with";
}

}  // namespace probe_lab
