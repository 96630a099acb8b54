#pragma once
// The one downloader of the blueprint runs: one URL into one file, with progress lines in the
// run's log ("  25% of 6.9 kB" at each quarter when the size is announced, none when it isn't,
// and "  6.9 kB downloaded" at the end), through a temporary file beside the destination that is
// renamed into place only when it is complete and matches the checksum its publisher gives
// beside it. Each download has a temporary file of its own ("<name>.<pid>-<n>.part", so that
// composer.phar and composer.zip, or two downloads of one name, never share one), and every way
// a download can fail removes it.
//
// Downloaded code is never kept unchecked: the published digest (sha256, sha512 or sha1, read
// from its own URL) is compared with the received bytes before the rename. A mismatch deletes the
// temporary file and fails with "The downloaded {} doesn't match its published checksum. Try
// again.". The digest a download was checked against is recorded beside the file it made
// ("<name>.<kind>", as sha256sum writes it), and a file kept from an earlier download is compared
// with that record before it is used again, so a kept tool works offline. A kept file without a
// record is compared with its published digest, fetched again, and then gets its record.
//
// The download runs on the HTTP client's asynchronous path: no thread waits on the transfer, and
// only the writes of the file go to the blocking pool. The connection must be made within the
// client's connect limit (20 s); the transfer itself has no limit of time, as a whole or between
// reads. A stop of the run (a quit, its environment removed) ends the transfer at once and
// removes the temporary file.
//
// Runs that need the same file (two Laravel runs fetching composer.phar) are taken one at a time
// per destination: the lock is held over the look at a kept file, the download, the check and the
// rename, so that a second run finds the first one's verified file instead of downloading it again.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "blueprints/runs.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::blueprints {

inline constexpr std::string_view kToolUserAgent = "Quarvo/0.1";

enum class DigestKind { Sha1, Sha256, Sha512 };

// Where a download's published digest is and how it is computed.
struct PublishedChecksum {
  DigestKind kind = DigestKind::Sha256;
  std::string url;
};

// The digest of a file's bytes as lower-case hex, or the system's error text.
Result<std::string> file_digest(const std::filesystem::path& file, DigestKind kind);
// The digest in the text of a published checksum file: its first word, lower-cased, when it is
// hex of the digest's length; none otherwise.
std::optional<std::string> parse_published_digest(std::string_view text, DigestKind kind);

// A size as the progress lines print it: bytes under 1 kB, then kB under 1 MB, then MB, with one
// decimal ("512 B", "6.9 kB", "25.3 MB"; 1000 bytes to the kB, as downloads are sized).
std::string download_size_text(uint64_t bytes);

// A temporary name for one download, new at every call: beside the destination, its name
// followed by ".", the process id, "-", a number of this process's own and ".part". (The start-up
// removes the "*.part" files that downloads cut short by the program's end leave in the tools'
// folder; the downloads folder is emptied whole.)
std::filesystem::path part_path(const std::filesystem::path& destination);

// Where the digest a download of `destination` was checked against is kept: beside it, its name
// followed by ".sha1", ".sha256" or ".sha512".
std::filesystem::path digest_record_path(const std::filesystem::path& destination, DigestKind kind);

// The lock of one destination, held while its guard lives.
class DestinationLock {
 public:
  static runtime::Task<DestinationLock> acquire(std::filesystem::path destination);
  DestinationLock(DestinationLock&&) noexcept = default;
  DestinationLock& operator=(DestinationLock&&) noexcept = default;
  ~DestinationLock();

 private:
  struct Held;
  explicit DestinationLock(std::shared_ptr<Held> held) : held_(std::move(held)) {}
  std::shared_ptr<Held> held_;
};

// True when the file exists and its bytes match the digest recorded beside it at its download
// (no network is asked). Without a record, its bytes are compared with the published digest,
// fetched again, and a match is recorded. False when the file is missing or can't be read, its
// bytes don't match, or (without a record) the digest can't be fetched. The caller holds the
// destination's lock.
runtime::Task<bool> kept_file_verified(std::filesystem::path file, PublishedChecksum checksum);

// Downloads with the destination's lock already held by the caller.
runtime::Task<Status> download_tool_file_locked(RunContext run, std::string url,
                                                std::filesystem::path destination,
                                                std::optional<PublishedChecksum> checksum);
// Takes the destination's lock, then downloads.
runtime::Task<Status> download_tool_file(RunContext run, std::string url, std::filesystem::path destination,
                                         std::optional<PublishedChecksum> checksum);

namespace testing {
// Called with every piece a download receives, before its progress is counted; none to stop. A
// test makes a download fail in the middle by throwing from it.
void set_download_piece_hook(std::function<void(std::string_view piece)> hook);
}  // namespace testing

}  // namespace quarvo::blueprints
