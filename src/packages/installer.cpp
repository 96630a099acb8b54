#include "packages/installer.hpp"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "archive/extract.hpp"
#include "core/data_root.hpp"
#include "json/write.hpp"
#include "net/http.hpp"
#include "packages/catalog.hpp"
#include "packages/common.hpp"
#include "packages/mailpit_hooks.hpp"
#include "packages/package_files.hpp"
#include "packages/placing.hpp"
#include "packages/system.hpp"
#include "platform/extract_files.hpp"
#include "platform/files.hpp"
#include "util/os_error.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::packages {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::atomic<int64_t> PROGRESS_INTERVAL_MS{100};

std::mutex SWAP_HOOK_LOCK;
std::function<void()> BETWEEN_SWAP_RENAMES;  // tests: runs between the swap's two renames

// Ids being installed right now. Two installs of one id would share the download file and the
// staging and package folders, so the second is refused while the first runs.
std::mutex INSTALLS_LOCK;
std::set<std::string, std::less<>> INSTALLS_RUNNING;

class InstallClaim {
 public:
  static std::unique_ptr<InstallClaim> take(const std::string& id) {
    std::lock_guard lock(INSTALLS_LOCK);
    if (!INSTALLS_RUNNING.insert(id).second) return nullptr;
    return std::unique_ptr<InstallClaim>(new InstallClaim(id));
  }
  ~InstallClaim() {
    std::lock_guard lock(INSTALLS_LOCK);
    INSTALLS_RUNNING.erase(id_);
  }

 private:
  explicit InstallClaim(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

bool install_running(std::string_view id) {
  std::lock_guard lock(INSTALLS_LOCK);
  return INSTALLS_RUNNING.contains(id);
}

// How often a caller that joins a running install looks whether it has ended.
constexpr std::chrono::milliseconds kJoinPoll{100};

// The claim on an entry's id, or the answer in its place. While another install of the id runs,
// a caller that joins waits for it to end and answers the row it installed; when it installed
// nothing (it failed, or was stopped), the caller tries for itself. Without joining, the answer
// is the refusal.
struct ClaimOrAnswer {
  std::unique_ptr<InstallClaim> claim;
  std::optional<Result<InstalledPackage>> answer;
};

runtime::Task<ClaimOrAnswer> claim_install(CatalogEntry entry, bool join) {
  for (;;) {
    auto claim = InstallClaim::take(entry.id);
    if (claim) co_return ClaimOrAnswer{std::move(claim), std::nullopt};
    if (!join) {
      co_return ClaimOrAnswer{nullptr, fail(fmt::format("{} {} is already being installed. Wait for that install to finish.",
                                                        entry.name, entry.version))};
    }
    while (install_running(entry.id)) co_await runtime::sleep_for(kJoinPoll);
    auto row = find_installed(entry.id);
    if (row) co_return ClaimOrAnswer{nullptr, std::move(*row)};
  }
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

bool is_https(std::string_view url) { return util::ascii_lower(url.substr(0, 8)) == "https://"; }

// The download of one install, kept by its task.
struct Download {
  std::string catalog_id;
  fs::path file;
  uint64_t received = 0;
  uint64_t total = 0;
};

// Fetches the URL into the download file: the request runs on the client's driver (no thread
// waits on it) and each piece it hands over is written on the blocking pool, so a slow server
// holds nothing but its connection. The answer is the failure sentence, or nothing when the body
// reached the file whole. A stop of the task ends the request at once: the wait throws
// operation_aborted, and the caller removes the file.
runtime::Task<Status> fetch_archive(net::Client client, std::string url, std::shared_ptr<Download> d) {
  net::Request request;
  request.url = url;
  auto opened = co_await client.open(std::move(request));
  if (!opened) co_return fail(fmt::format("Download failed: {}", opened.error()));
  net::BodyStream body = std::move(*opened);
  const long status = body.status();
  if (status < 200 || status > 299) co_return fail(fmt::format("Download failed: HTTP {} for {}", status, url));
  d->total = body.head().content_length.value_or(0);
  d->received = 0;
  // One second back: the first piece is reported at once.
  Clock::time_point last_event = Clock::now() - std::chrono::seconds(1);
  auto progress = [d, last_event](std::string_view piece) mutable {
    d->received += piece.size();
    const auto now = Clock::now();
    if (now - last_event > std::chrono::milliseconds(PROGRESS_INTERVAL_MS.load())) {
      last_event = now;
      emit_install_progress(d->catalog_id, "downloading", d->received, d->total);
    }
  };
  co_return co_await save_body(std::move(body), d->file, std::move(progress));
}

// Puts the staging folder in the package folder's place. The previous folder is moved aside
// first and deleted only once the new one is in place; when the new one can't be renamed in,
// the previous one goes back.
Status swap_in(const fs::path& staging, const fs::path& package, const fs::path& aside) {
  std::error_code ec;
  remove_quietly(aside);
  bool had_old = false;
  if (fs::symlink_status(package, ec).type() != fs::file_type::not_found) {
    fs::rename(package, aside, ec);
    if (ec) return fail(util::os_error_text(ec));
    had_old = true;
  }
  {
    std::lock_guard hold(SWAP_HOOK_LOCK);
    if (BETWEEN_SWAP_RENAMES) BETWEEN_SWAP_RENAMES();
  }
  fs::rename(staging, package, ec);
  if (ec) {
    const std::string error = util::os_error_text(ec);
    if (had_old) {
      std::error_code back;
      fs::rename(aside, package, back);
    }
    return fail(error);
  }
  if (had_old) remove_quietly(aside);
  return {};
}

// The installed row of a package whose folder is in place, saved; the last event either way.
Result<InstalledPackage> record_installed(const CatalogEntry& entry, const fs::path& package) {
  InstalledPackage row;
  row.catalog_id = entry.id;
  row.version = entry.version;
  row.dir = util::path_text(package);
  row.installed_at = util::now_rfc3339();
  auto saved = change_installed([&row](std::vector<InstalledPackage>& rows) -> Result<ListChange> {
    std::erase_if(rows, [&](const InstalledPackage& r) { return r.catalog_id == row.catalog_id; });
    rows.push_back(row);
    return ListChange::Save;
  });
  if (!saved) {
    // The new folder stays in place; installed.json is as it was.
    const std::string message = saved.error();
    emit_install_progress(entry.id, "error", 0, 0, message);
    return fail(message);
  }
  emit_install_progress(entry.id, "done", 0, 0);
  return row;
}

// A build of the system's own: its folder of links takes the package folder's place as an
// unpacked archive does; nothing is downloaded. A kind the system lacks answers how to get it.
runtime::Task<Result<InstalledPackage>> install_system_build(CatalogEntry entry, bool join) {
  if (system_build_missing(entry)) co_return fail(entry.description);
  auto claimed = co_await claim_install(entry, join);
  if (claimed.answer) co_return std::move(*claimed.answer);
  const fs::path staging = packages_dir() / fmt::format(".{}.installing", entry.id);
  const fs::path package = packages_dir() / entry.id;
  const fs::path aside = packages_dir() / fmt::format(".{}.previous", entry.id);
  auto lay_out = [entry, staging, package, aside]() -> Status {
    const auto build = system_build_of(entry);
    if (!build) return fail(fmt::format("{} is no longer on this system.", entry.name));
    remove_quietly(staging);
    Status made = lay_out_system_package(*build, staging);
    if (made) made = swap_in(staging, package, aside);
    if (!made) remove_quietly(staging);
    return made;
  };
  Status placed;
  try {
    placed = co_await runtime::run_blocking(std::move(lay_out));
  } catch (const std::exception& e) {
    placed = fail(fmt::format("the installer's job failed: {}", e.what()));
  }
  if (!placed) {
    emit_install_progress(entry.id, "error", 0, 0, placed.error());
    co_return fail(std::move(placed.error()));
  }
  co_return record_installed(entry, package);
}

}  // namespace

std::string install_progress_payload(std::string_view catalog_id, std::string_view phase,
                                     uint64_t received, uint64_t total,
                                     std::optional<std::string_view> error) {
  json::Ordered doc = json::Ordered::object();
  doc["catalogId"] = std::string(catalog_id);
  doc["phase"] = std::string(phase);
  doc["received"] = received;
  doc["total"] = total;
  if (error) doc["error"] = std::string(*error);
  return json::compact(doc);
}

void emit_install_progress(std::string_view catalog_id, std::string_view phase, uint64_t received,
                           uint64_t total, std::optional<std::string_view> error) {
  core::emit(kInstallProgressEvent, install_progress_payload(catalog_id, phase, received, total, error));
}

runtime::Task<Status> save_body(net::BodyStream body, fs::path file, std::function<void(std::string_view piece)> on_piece) {
  auto create = [file]() -> Result<std::shared_ptr<platform::OutputFile>> {
    auto root = platform::Folder::open_root(file.parent_path());
    if (!root) return fail(root.error());
    auto out = root->create_file(file.filename().string(), true);
    if (!out) return fail(out.error());
    return std::make_shared<platform::OutputFile>(std::move(*out));
  };
  auto created = co_await runtime::run_blocking(std::move(create));
  if (!created) co_return fail(std::move(created.error()));
  const std::shared_ptr<platform::OutputFile> out = std::move(*created);
  for (;;) {
    auto piece = co_await body.next();
    if (!piece) co_return fail(fmt::format("Download failed: {}", piece.error()));
    if (!*piece) break;
    auto data = std::make_shared<const std::string>(std::move(**piece));
    auto write = [out, data]() { return out->write(*data); };
    const Status written = co_await runtime::run_blocking(std::move(write));
    if (!written) co_return written;
    if (on_piece) on_piece(*data);
  }
  auto close = [out]() { return out->close(); };
  co_return co_await runtime::run_blocking(std::move(close));
}

Status extract_archive_task(const fs::path& archive, std::string_view kind, const fs::path& staging,
                            uint32_t strip) {
  // Through the files layer: a data root moved away gets no folder at its old path.
  if (auto made = platform::create_dirs(staging); !made) return made;
  if (kind == "tar.gz") return archive::extract_tar_gz(archive, staging, strip);
  return archive::extract_zip(archive, staging, strip);
}

namespace {

runtime::Task<Result<InstalledPackage>> install_entry(std::string catalog_id, bool join) {
  auto found = find_catalog_entry(catalog_id);
  if (!found) co_return fail(fmt::format("Unknown package \"{}\" for this platform", catalog_id));
  const CatalogEntry entry = std::move(*found);
  if (entry.source == kSystemSource) co_return co_await install_system_build(entry, join);
  if (entry.source == "local") {
    co_return fail(fmt::format("{} {} points at a folder on disk. Remove it and add the folder again.",
                               entry.name, entry.version));
  }
  if (!is_plain_folder_name(entry.id)) {
    co_return fail(fmt::format("Package id \"{}\" can't be installed: it must be a plain folder name.",
                               entry.id));
  }
  auto claimed = co_await claim_install(entry, join);
  if (claimed.answer) co_return std::move(*claimed.answer);

  const std::string ext = entry.archive == "zip" ? "zip" : "tar.gz";
  auto download = std::make_shared<Download>();
  download->catalog_id = entry.id;
  download->file = downloads_dir() / fmt::format("{}.{}", entry.id, ext);
  const fs::path staging = packages_dir() / fmt::format(".{}.installing", entry.id);
  const fs::path package = packages_dir() / entry.id;
  const fs::path aside = packages_dir() / fmt::format(".{}.previous", entry.id);

  emit_install_progress(entry.id, "downloading", 0, 0);
  // Every failure from here on clears the download and the staging folder and ends the events.
  const auto failed = [&](std::string message) -> Result<InstalledPackage> {
    remove_quietly(staging);
    std::error_code ec;
    fs::remove(download->file, ec);
    emit_install_progress(entry.id, "error", 0, 0, message);
    return fail(std::move(message));
  };

  const Status downloads_made = platform::create_dirs(downloads_dir());
  if (!downloads_made) co_return failed(downloads_made.error());
  net::ClientOptions options;
  options.user_agent = std::string(kDownloadUserAgent);
  options.max_redirects = 10;
  // No limit on the transfer, as a whole or between reads: a large archive on a slow line may
  // take any time, and a stop of the install's task (a quit) ends it at once. Only the connection
  // must be made in time.
  options.time_limit = std::nullopt;
  const char* const extra = std::getenv(std::string(kExtraCaVariable).c_str());
  if (extra != nullptr) {
    options.extra_ca_file = std::string(util::trim(extra));
  }
  auto client = net::Client::create(std::move(options));
  if (!client) co_return failed(std::move(client.error()));
  if (!is_https(entry.download_url)) {
    co_return failed(fmt::format("Download failed: only https downloads are allowed, not {}",
                                 entry.download_url));
  }

  Status fetched = fail(std::string("the download ended without a result"));
  try {
    fetched = co_await fetch_archive(*client, entry.download_url, download);
  } catch (const std::exception& e) {
    const auto* stopped = dynamic_cast<const std::system_error*>(&e);
    if (stopped != nullptr && stopped->code() == asio::error::operation_aborted) {
      // Stopped (a quit, a cancelled run): the request has ended and its file is closed; the
      // partial file goes now, and the task ends as stopped.
      std::error_code ec;
      fs::remove(download->file, ec);
      emit_install_progress(entry.id, "error", 0, 0, std::string_view("The download was stopped."));
      throw;
    }
    fetched = fail(fmt::format("the download failed: {}", e.what()));
  }
  if (!fetched) co_return failed(std::move(fetched.error()));
  emit_install_progress(entry.id, "downloading", download->received,
                        download->total != 0 ? download->total : download->received);

  emit_install_progress(entry.id, "extracting", 0, 0);
  remove_quietly(staging);
  auto unpack = [file = download->file, kind = entry.archive, staging, strip = entry.strip_components]() {
    return extract_archive_task(file, kind, staging, strip);
  };
  auto place = [entry, staging]() { return finish_extracted_package(entry, staging); };
  auto swap = [staging, package, aside]() { return swap_in(staging, package, aside); };
  Status step;
  try {
    step = co_await runtime::run_blocking(std::move(unpack));
    if (step) step = co_await runtime::run_blocking(std::move(place));
    if (step) step = co_await runtime::run_blocking(std::move(swap));
  } catch (const std::exception& e) {
    step = fail(fmt::format("the installer's job failed: {}", e.what()));
  }
  if (!step) co_return failed(std::move(step.error()));
  {
    std::error_code ec;
    fs::remove(download->file, ec);
  }

  co_return record_installed(entry, package);
}

}  // namespace

runtime::Task<Result<InstalledPackage>> install_package(std::string catalog_id) {
  return install_entry(std::move(catalog_id), false);
}

runtime::Task<Result<InstalledPackage>> install_or_join(std::string catalog_id) {
  return install_entry(std::move(catalog_id), true);
}

runtime::Task<Result<std::string>> packages_install(std::string catalog_id) {
  auto row = co_await install_package(catalog_id);
  if (!row) co_return fail(std::move(row.error()));
  mailpit_follow_ups().restart_mailpit_if_added(catalog_id);
  co_return installed_package_json(*row);
}

namespace testing {
void set_progress_interval(std::chrono::milliseconds interval) { PROGRESS_INTERVAL_MS.store(interval.count()); }
void set_between_swap_renames(std::function<void()> hook) {
  std::lock_guard hold(SWAP_HOOK_LOCK);
  BETWEEN_SWAP_RENAMES = std::move(hook);
}
}  // namespace testing

}  // namespace quarvo::packages
