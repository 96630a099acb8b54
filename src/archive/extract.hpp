#pragma once
// Unpacking a package archive into a folder: ZIP (methods stored, deflate, deflate64, bzip2,
// LZMA, Zstandard, XZ; ZIP64; data descriptors) and gzip-compressed tar (ustar, GNU, pax).
//
// Every entry path goes through strip_components (archive/paths.hpp): the first N names are
// dropped and paths that could leave the destination are skipped. Nothing is written through a
// link: an entry with a link on the way to it (made by an earlier entry, or already there) is
// skipped, and so is a folder entry whose path is a link.
//
// Files keep on this platform what executables need: a tar member's permission bits (mode &
// 0777, never set-id or sticky bits; folders always stay open to their owner) and the
// permission bits of a ZIP entry made by a Unix archiver (its owner may always read and write
// it). A tar member gets its stored modification time; a ZIP file the time it is written.
// Symbolic links in a tar archive are made as links; a ZIP entry stored as a link becomes a
// file holding the link text.
//
// Both operations stream (the archive through a buffer of 8 KiB, data in pieces of at most
// 8 KiB) and block throughout: call them from the blocking pool only. A failure ends the
// extraction at once with one text; what was written before it stays (the caller clears the
// destination). An entry the file system refuses fails it with a sentence that names the entry
// and the archive: "Refused <entry> in <archive>: <why>" where the reason is the entry's own (a
// name too long, a folder or a file already at its path, a link on the way), else "Couldn't
// write <entry> from <archive>: <system text>" (a full disk, say). Nothing here is shared
// between calls.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "archive/stream.hpp"
#include "util/result.hpp"

namespace quarvo::archive {

Status extract_zip(const std::filesystem::path& archive, const std::filesystem::path& destination,
                   uint32_t strip);
Status extract_tar_gz(const std::filesystem::path& archive,
                      const std::filesystem::path& destination, uint32_t strip);

// The same over an archive already open: a ZIP source, and a decoded tar stream; `archive` is the
// name its refusals give it.
Status extract_zip_from(const Source& source, std::string_view archive, const std::filesystem::path& destination,
                        uint32_t strip);
Status extract_tar_from(Stream& tar, std::string_view archive, const std::filesystem::path& destination,
                        uint32_t strip);

}  // namespace quarvo::archive
