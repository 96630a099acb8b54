#include "archive/extract.hpp"

#include <array>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/codecs.hpp"
#include "archive/paths.hpp"
#include "archive/tar_reader.hpp"
#include "archive/zip_reader.hpp"
#include "platform/extract_files.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace quarvo::archive {
namespace {

namespace fs = std::filesystem;
using platform::Folder;
using platform::NodeKind;

constexpr size_t kChunk = 8192;

class FileSource final : public Source {
 public:
  explicit FileSource(platform::InputFile file) : file_(std::move(file)) {}
  uint64_t size() const override { return file_.size(); }
  Result<size_t> read_at(uint64_t offset, std::span<char> out) const override {
    return file_.read_at(offset, out);
  }

 private:
  platform::InputFile file_;
};

std::string output_text(const fs::path& destination, const std::vector<std::string>& names) {
  fs::path p = destination;
  for (const auto& n : names) p /= n;
  return util::path_text(p);
}

// An entry the file system refused, as a sentence that names it and the archive: the reason in
// words where the refusal is the entry's own (its name, or what already stands at its path),
// else the system's text.
std::string refusal_text(std::string_view entry, std::string_view archive, const std::string& system_text) {
  struct Reason {
    int code;
    std::string_view words;
  };
  constexpr Reason kReasons[] = {
      {ELOOP, "it would be written outside the package folder"},
      {ENAMETOOLONG, "its name is longer than this system allows"},
      {EISDIR, "a folder of that name is already there"},
      {EEXIST, "a file of that name is already there"},
      {ENOTDIR, "a file stands where one of its folders would be"},
      {EILSEQ, "its name isn't allowed on this system"},
  };
  for (const Reason& r : kReasons) {
    if (system_text == util::os_error_text(r.code)) {
      return fmt::format("Refused {} in {}: {}", util::lossy_utf8(entry), archive, r.words);
    }
  }
  return fmt::format("Couldn't write {} from {}: {}", util::lossy_utf8(entry), archive, system_text);
}

// Where an entry goes: its parent folder, entered from the destination without following a
// link, and its own name. None when a link stands on the way (the entry is skipped).
struct Target {
  Folder parent;
  std::string name;
};

Result<std::optional<Target>> enter_parent(const Folder& root, const std::vector<std::string>& names,
                                           bool create) {
  const std::span<const std::string> parents(names.data(), names.size() - 1);
  auto walked = root.walk(parents, create);
  if (!walked) return fail(std::move(walked.error()));
  if (std::holds_alternative<Folder::Entered>(*walked)) {
    if (std::get<Folder::Entered>(*walked) == Folder::Entered::Missing) {
      return fail(util::os_error_text(ENOENT));
    }
    return std::optional<Target>();
  }
  return std::optional<Target>(Target{std::move(std::get<Folder>(*walked)), names.back()});
}

// Copies the stream into the file in pieces of at most 8 KiB; `write_failed` tells a failed
// write from a failed read.
Status copy_data(const std::function<Result<size_t>(std::span<char>)>& read,
                 platform::OutputFile& out, bool& write_failed, uint64_t limit = UINT64_MAX) {
  std::array<char, kChunk> buf;
  uint64_t done = 0;
  while (done < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - done));
    auto n = read(std::span<char>(buf.data(), want));
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    if (auto w = out.write(std::string_view(buf.data(), *n)); !w) {
      write_failed = true;
      return w;
    }
    done += *n;
  }
  return {};
}

// ---- ZIP

Status extract_zip_entry(const Source& source, std::string_view archive, const Folder& root, uint32_t strip,
                         const ZipEntry& entry) {
  // An entry is opened before its name is looked at: an encrypted or unsupported entry stops
  // the extraction even where its path would be skipped.
  auto data = open_zip_entry(source, entry);
  if (!data) return fail(std::move(data.error()));
  if (entry.name.find('\0') != std::string::npos) return {};
  const auto names = stripped_names(entry.name, strip);
  if (!names) return {};
  // What the file system refuses for this entry, named.
  const auto refused = [&](const std::string& system_text) {
    return fail(refusal_text(entry.name, archive, system_text));
  };
  auto target = enter_parent(root, *names, true);
  if (!target) return refused(target.error());
  if (!*target) return {};
  const Folder& parent = (*target)->parent;
  const std::string& name = (*target)->name;

  auto kind = parent.kind_of(name);
  if (!kind) return refused(kind.error());
  if (*kind == NodeKind::Link) {
    // Never through a link: a folder entry there is skipped, a file replaces the link itself.
    if (entry.is_dir()) return {};
    if (auto removed = parent.remove(name); !removed) return refused(removed.error());
  }
  if (entry.is_dir()) {
    if (*kind == NodeKind::Folder) return {};
    if (auto made = parent.make_folder(name); !made) return refused(made.error());
    return {};
  }

  auto file = parent.create_file(name, true);
  if (!file) return refused(file.error());
  bool write_failed = false;
  Stream& stream = **data;
  const auto read = [&stream](std::span<char> out) { return stream.read(out); };
  if (auto copied = copy_data(read, *file, write_failed); !copied) {
    if (write_failed) return refused(copied.error());
    return copied;
  }
  // Read once more at the end so that the checksum is compared even for an empty entry.
  std::array<char, 1> probe;
  if (auto end = stream.read(probe); !end) return fail(std::move(end.error()));
  if (const auto mode = entry.unix_mode(); mode && ((*mode & 0170000) == 0100000 || (*mode & 0170000) == 0)) {
    if (auto set = file->set_mode((*mode & 0777) | 0600); !set) return refused(set.error());
  }
  if (auto closed = file->close(); !closed) return refused(closed.error());
  return {};
}

// ---- tar

std::string header_text(const TarEntry& e) { return util::lossy_utf8(e.header_block); }

Status tar_folder(const Target& t, const TarEntry& e, const std::string& output) {
  auto kind = t.parent.kind_of(t.name);
  if (!kind) return fail(std::move(kind.error()));
  // A link at the folder's path is left alone and the entry skipped: following it would set
  // permissions (and put later entries) outside the destination.
  if (*kind == NodeKind::Link) return {};
  if (*kind == NodeKind::None) {
    if (auto made = t.parent.make_folder(t.name); !made) {
      return fail(fmt::format("{} when creating dir {}", made.error(), output));
    }
  } else if (*kind != NodeKind::Folder) {
    return fail(fmt::format("{} when creating dir {}", util::os_error_text(EEXIST), output));
  }
  if (e.mode) {
    // The owner keeps every right on a folder, so that the rest of the archive can go into it
    // and the package can be removed again.
    if (auto set = t.parent.set_folder_mode(t.name, (*e.mode & 0777) | 0700); !set) {
      return fail(fmt::format("failed to set permissions to {:o} for `{}`", *e.mode & 0777, output));
    }
  }
  return {};
}

Status tar_file(TarReader& reader, const Target& t, const TarEntry& e, const std::string& output) {
  const auto unpack_failed = [&] {
    return fail(fmt::format("failed to unpack `{}` into `{}`", e.header_path, output));
  };
  auto file = t.parent.create_file(t.name, false);
  if (!file && file.error() == util::os_error_text(EEXIST)) {
    // Replaced, never opened: a link there is removed, not followed.
    if (!t.parent.remove(t.name)) return unpack_failed();
    file = t.parent.create_file(t.name, false);
  }
  if (!file) return unpack_failed();

  bool write_failed = false;
  const auto read = [&reader](std::span<char> out) { return reader.read_data(out); };
  if (e.kind == 'S') {
    for (const auto& [offset, length] : e.sparse) {
      if (!file->seek(offset)) return unpack_failed();
      if (auto copied = copy_data(read, *file, write_failed, length); !copied) {
        return write_failed ? unpack_failed() : copied;
      }
    }
    if (!file->set_size(e.real_size)) return unpack_failed();
  } else {
    uint64_t before = 0;
    const auto counting = [&](std::span<char> out) -> Result<size_t> {
      auto n = reader.read_data(out);
      if (n) before += *n;
      return n;
    };
    if (auto copied = copy_data(counting, *file, write_failed); !copied) {
      return write_failed ? unpack_failed() : copied;
    }
    if (before < e.size) return unpack_failed();
  }
  if (e.mtime) {
    if (!file->set_time(*e.mtime == 0 ? 1 : *e.mtime)) {
      return fail(fmt::format("failed to set mtime for `{}`", output));
    }
  }
  if (e.mode) {
    if (!file->set_mode(*e.mode & 0777)) {
      return fail(fmt::format("failed to set permissions to {:o} for `{}`", *e.mode & 0777, output));
    }
  }
  if (!file->close()) return unpack_failed();
  return {};
}

Status tar_links(const Folder& root, const fs::path& destination, uint32_t strip, const Target& t,
                 const TarEntry& e, const std::string& output) {
  if (!e.link_name) {
    return fail(fmt::format("hard link listed for {} but no link name found", header_text(e)));
  }
  if (!util::is_valid_utf8(*e.link_name)) {
    return fail(fmt::format("only Unicode paths are supported on Windows: {}", util::lossy_utf8(*e.link_name)));
  }
  if (e.link_name->empty()) {
    return fail(fmt::format("symlink destination for {} is empty", header_text(e)));
  }
  if (e.kind == '1') {
    const auto target_names = stripped_names(*e.link_name, strip);
    if (!target_names) return {};
    const std::string target_text = output_text(destination, *target_names);
    auto target = enter_parent(root, *target_names, false);
    if (!target) {
      return fail(fmt::format("{} when hard linking {} to {}", target.error(), target_text, output));
    }
    if (!*target) return {};
    if (auto linked = t.parent.make_hard_link((*target)->parent, (*target)->name, t.name); !linked) {
      return fail(fmt::format("{} when hard linking {} to {}", linked.error(), target_text, output));
    }
    return {};
  }
  auto made = t.parent.make_symlink(*e.link_name, t.name);
  if (!made) {
    auto kind = t.parent.kind_of(t.name);
    if (kind && *kind != NodeKind::None) {
      (void)t.parent.remove(t.name);
      made = t.parent.make_symlink(*e.link_name, t.name);
    }
  }
  if (!made) return fail(fmt::format("{} when symlinking {} to {}", made.error(), *e.link_name, output));
  if (e.mtime) {
    if (!t.parent.set_link_time(t.name, *e.mtime == 0 ? 1 : *e.mtime)) {
      return fail(fmt::format("failed to set mtime for `{}`", output));
    }
  }
  return {};
}

}  // namespace

Status extract_zip_from(const Source& source, std::string_view archive, const fs::path& destination,
                        uint32_t strip) {
  auto entries = read_zip_directory(source);
  if (!entries) return fail(std::move(entries.error()));
  auto root = Folder::open_root(destination);
  if (!root) return fail(std::move(root.error()));
  for (const auto& entry : *entries) {
    if (auto done = extract_zip_entry(source, archive, *root, strip, entry); !done) return done;
  }
  return {};
}

Status extract_tar_from(Stream& tar, std::string_view archive, const fs::path& destination, uint32_t strip) {
  auto root = Folder::open_root(destination);
  if (!root) return fail(std::move(root.error()));
  TarReader reader(tar);
  for (;;) {
    auto next = reader.next();
    if (!next) return fail(std::move(next.error()));
    if (!*next) break;
    const TarEntry& e = **next;
    if (!util::is_valid_utf8(e.path)) {
      return fail(fmt::format("only Unicode paths are supported on Windows: {}", util::lossy_utf8(e.path)));
    }
    const auto names = stripped_names(e.path, strip);
    if (!names) continue;
    const std::string output = output_text(destination, *names);
    auto target = enter_parent(*root, *names, true);
    if (!target) return fail(refusal_text(e.path, archive, target.error()));
    if (!*target) continue;  // a link on the way: never written through

    Status done;
    switch (e.kind) {
      case '5': done = tar_folder(**target, e, output); break;
      case '1':
      case '2': done = tar_links(*root, destination, strip, **target, e, output); break;
      case 'g':
      case 'x':
      case 'L':
      case 'K': break;
      default:
        if (!e.ustar && e.path.ends_with('/')) {
          done = tar_folder(**target, e, output);
        } else {
          done = tar_file(reader, **target, e, output);
        }
    }
    if (!done) return done;
  }
  // Read the rest of the compressed stream, so that its checksum is compared.
  std::array<char, kChunk> sink;
  for (;;) {
    auto n = tar.read(sink);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
  }
  return {};
}

Status extract_zip(const fs::path& archive, const fs::path& destination, uint32_t strip) {
  auto file = platform::InputFile::open(archive);
  if (!file) return fail(std::move(file.error()));
  FileSource source(std::move(*file));
  return extract_zip_from(source, util::path_text(archive.filename()), destination, strip);
}

Status extract_tar_gz(const fs::path& archive, const fs::path& destination, uint32_t strip) {
  auto file = platform::InputFile::open(archive);
  if (!file) return fail(std::move(file.error()));
  FileSource source(std::move(*file));
  auto raw = std::make_unique<RegionStream>(source, 0, source.size());
  auto tar = gzip_decoder(std::move(raw));
  return extract_tar_from(*tar, util::path_text(archive.filename()), destination, strip);
}

}  // namespace quarvo::archive
