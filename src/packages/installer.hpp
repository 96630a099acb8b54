#pragma once
// Installing a catalogue package: download the entry's archive into the downloads folder with
// progress events, unpack it into a staging folder beside the package folders, place its
// executable, swap the staging folder in as the package folder and record the installed row.
//
// What it keeps from going wrong:
//  - An id that can't name a folder of its own (empty, ".", "..", a separator, ":") is refused
//    before any path is built; the download file is named from the id alone.
//  - Only https is downloaded, redirects included, with the server's certificate verified.
//  - A second install of an id while one runs is refused (or, through install_or_join, waits for
//    the first); the first keeps every file it uses.
//  - The previous package folder is moved aside, not deleted, until the new one is in place, and
//    put back when the swap fails: an install that fails leaves an earlier installation as it
//    was.
//  - Every failure after the first event removes the download file and the staging folder.
//  - The download holds no thread: the request runs on the HTTP client's driver and only the
//    writes of the file run on the blocking pool, so slow downloads never hold up other blocking
//    work. Its connection must be made within the client's connect limit (20 s); the transfer
//    has no limit of time, as a whole or between reads.
//  - A stop of the install's task (a quit) ends its download at once: the request is ended, the
//    partial file removed, ("error", 0, 0, "The download was stopped.") sent, and the task ends
//    as stopped.
//
// Events "ev:installProgress" ({catalogId, phase, received, total[, error]}): ("downloading",
// 0, 0) before the request; ("downloading", received, total) after the first chunk and then at
// most every 100 ms; a last ("downloading", received, total or received) when the file is
// closed; ("extracting", 0, 0); then ("done", 0, 0) or ("error", 0, 0, message). An install
// refused before the request sends none.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "packages/entries.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::packages {

inline constexpr std::string_view kInstallProgressEvent = "ev:installProgress";
inline constexpr std::string_view kDownloadUserAgent = "Quarvo/0.1";
// A PEM file of certificate authorities trusted for downloads besides the system's.
inline constexpr std::string_view kExtraCaVariable = "QUARVO_EXTRA_CA_FILE";

// The payload of one progress event (compact JSON, keys in their fixed order).
std::string install_progress_payload(std::string_view catalog_id, std::string_view phase,
                                     uint64_t received, uint64_t total,
                                     std::optional<std::string_view> error);
// Sends one progress event to every window; dropped while there is no application handle.
void emit_install_progress(std::string_view catalog_id, std::string_view phase, uint64_t received,
                           uint64_t total, std::optional<std::string_view> error = std::nullopt);

// Creates the staging folder with its parents, then unpacks: "tar.gz" as gzip-compressed tar,
// every other kind as ZIP. Blocking.
Status extract_archive_task(const std::filesystem::path& archive, std::string_view kind,
                            const std::filesystem::path& staging, uint32_t strip);

// Writes a response's body into `file` (created afresh, an existing one truncated) as it arrives:
// each piece is written on the blocking pool, then handed to `on_piece` on the task's own strand
// (it must be quick). The failure sentence ("Download failed: {}" for a body that broke off, the
// system's text for the file), or nothing once the body is in the file whole and the file is
// closed. A stop of the task ends the transfer at once: the wait throws operation_aborted, with
// the file closed, and the caller removes it. Holds no thread while it waits.
runtime::Task<Status> save_body(net::BodyStream body, std::filesystem::path file,
                                std::function<void(std::string_view piece)> on_piece);

// The whole pipeline for one catalogue id; the new installed row, or the failure sentence.
runtime::Task<Result<InstalledPackage>> install_package(std::string catalog_id);

// For work that needs the package rather than an install of its own (a blueprint run's packages
// step, the PHP that serves phpMyAdmin): install_package, except that while another install of
// the id runs it waits for that one and answers the row it installed. When that one installed
// nothing, it installs for itself.
runtime::Task<Result<InstalledPackage>> install_or_join(std::string catalog_id);

// The command: install_package, then the Mailpit follow-up; the row's compact JSON.
runtime::Task<Result<std::string>> packages_install(std::string catalog_id);

namespace testing {
// The least time between two download-progress events (100 ms); tests shorten or lengthen it.
void set_progress_interval(std::chrono::milliseconds interval);
// Runs between the two renames of the swap (the old folder moved aside, the new one not yet in
// its place): a test takes the disk as a kill at that moment would leave it. Empty to remove.
void set_between_swap_renames(std::function<void()> hook);
}  // namespace testing

}  // namespace quarvo::packages
