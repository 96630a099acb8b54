#include "store/scaffold.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <unordered_set>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/data_root.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"
#include "platform/instance.hpp"
#include "records/env_file.hpp"
#include "util/utf8.hpp"

namespace quarvo::store {

using records::Environment;
using records::ServiceKind;

namespace {

std::atomic<ProjectConfigWriter> PROJECT_CONFIG_WRITER{nullptr};

// The starter page, around its title (twice), subtitle and extra text.
constexpr std::string_view kPageHead = R"page(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">
<title>)page";
constexpr std::string_view kPageStyle = R"page(</title><style>*{box-sizing:border-box}body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:radial-gradient(1000px 500px at 50% -10%,#2a1f55 0,#0b0d12 60%);color:#e6e8ee;font:16px/1.6 system-ui,'Segoe UI',sans-serif}
.card{max-width:560px;width:calc(100% - 48px);background:#12151cf0;border:1px solid #232834;border-radius:18px;padding:40px;text-align:center}
.badge{display:inline-flex;align-items:center;gap:8px;font-size:12px;font-weight:600;letter-spacing:.06em;text-transform:uppercase;color:#a78bfa;background:#8b5cf61a;border:1px solid #8b5cf633;border-radius:999px;padding:4px 12px}
.dot{width:7px;height:7px;border-radius:50%;background:#34d399;box-shadow:0 0 10px #34d399}
h1{margin:20px 0 8px;font-size:30px;letter-spacing:-.02em}p{margin:0;color:#9aa3b5}
code{background:#1a1e28;border:1px solid #232834;padding:2px 8px;border-radius:6px;color:#c4b5fd;font-size:13px}</style></head>
<body><div class="card"><span class="badge"><span class="dot"></span>Quarvo</span>
<h1>)page";
constexpr std::string_view kPageHeading = R"page( running in Quarvo</h1><p>)page";
constexpr std::string_view kPageSubtitleEnd = R"page(</p>)page";
constexpr std::string_view kPageEnd = R"page(</div></body></html>
)page";

// The fixed parts of the starter files.
constexpr std::string_view kPhpStrict = "<?php declare(strict_types=1); ?>";
constexpr std::string_view kPhpSubtitle =
    "PHP <?= htmlspecialchars(PHP_VERSION) ?> &middot; <?= htmlspecialchars(PHP_SAPI) ?>";
constexpr std::string_view kServerLine =
    R"(<p style="margin-top:12px;font-size:13px"><?= htmlspecialchars($_SERVER['SERVER_SOFTWARE'] ?? 'unknown server') ?> &middot; <?= count(get_loaded_extensions()) ?> extensions loaded</p>)";
constexpr std::string_view kNginxPhpFirst = R"(<p style="margin-top:16px"><code>public/index.php</code></p>)";
constexpr std::string_view kNginxPhpLast =
    R"(<p style="margin-top:8px;font-size:12px;opacity:.7">Served by Nginx &rarr; PHP FastCGI</p>)";
constexpr std::string_view kApachePhpFirst =
    R"(<p style="margin-top:16px"><code>public/index.php</code> &middot; <code>public/.htaccess</code></p>)";
constexpr std::string_view kApachePhpLast =
    R"(<p style="margin-top:8px;font-size:12px;opacity:.7">Served by Apache &rarr; PHP FastCGI &middot; path <code><?= htmlspecialchars(parse_url($_SERVER['REQUEST_URI'] ?? '/', PHP_URL_PATH) ?: '/') ?></code> &middot; try <a href="/hello/world" style="color:#c4b5fd">/hello/world</a> (rewritten by <code>.htaccess</code>)</p>)";
constexpr std::string_view kDevServerPhpFirst = R"(<p style="margin-top:16px"><code>public/index.php</code></p>)";
constexpr std::string_view kDevServerPhpLast =
    R"(<p style="margin-top:12px;font-size:13px">Extensions: <?= htmlspecialchars(implode(', ', array_slice(get_loaded_extensions(), 0, 12))) ?>&hellip;</p>)";
constexpr std::string_view kHtaccess =
    "# .htaccess is live: Apache reads it on every request, like on shared hosting.\n"
    "# Pretty URLs: anything that isn't a real file or folder goes to index.php.\n"
    "<IfModule mod_rewrite.c>\n"
    "    RewriteEngine On\n"
    "    RewriteCond %{REQUEST_FILENAME} !-f\n"
    "    RewriteCond %{REQUEST_FILENAME} !-d\n"
    "    RewriteRule ^ index.php [L]\n"
    "</IfModule>\n";
constexpr std::string_view kServerJsHead =
    "const http = require('http')\n"
    "const port = Number(process.env.PORT) || 3000\n"
    "const host = process.env.HOST || '127.0.0.1'\n"
    "\n"
    "const html = ";
constexpr std::string_view kServerJsTail =
    "\n"
    "\n"
    "http.createServer((req, res) => {\n"
    "  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' })\n"
    "  res.end(html)\n"
    "}).listen(port, host, () => console.log(`Listening on http://${host}:${port}`))\n";

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The name lower-cased by the Unicode rules, then reduced to ASCII letters and digits.
// A slug is one label of the host name "<slug>.localhost", which may hold at most 63 bytes.
constexpr size_t kMaxSlug = 63;

// The slug's first `limit` bytes (it is ASCII), without a hyphen left at the end.
std::string cut_slug(std::string_view slug, size_t limit) {
  std::string out(slug.substr(0, limit));
  while (out.ends_with('-')) out.pop_back();
  return out;
}

std::string slug_base(std::string_view name) {
  const std::string_view trimmed = util::trim(name);
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  bool separated = false;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    i += U16_LENGTH(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (separated && !out.empty()) out += '-';
      separated = false;
      out += static_cast<char>(c);
    } else {
      separated = true;
    }
  }
  return out.empty() ? "env" : cut_slug(out, kMaxSlug);
}

std::string join_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// The PHP head of the dev-server page: the name as a PHP string that interpolates nothing.
std::string php_name_head(std::string_view name) {
  std::string quoted;
  for (char c : json_quote(name)) {
    if (c == '$') quoted += '\\';
    quoted += c;
  }
  return "<?php\n$name = " + quoted + ";\n?>";
}

std::string package_json(std::string_view slug) {
  return "{\n"
         "  \"name\": " + json_quote(slug) + ",\n"
         "  \"version\": \"1.0.0\",\n"
         "  \"private\": true,\n"
         "  \"main\": \"server.js\",\n"
         "  \"scripts\": {\n"
         "    \"dev\": \"node --watch server.js\",\n"
         "    \"start\": \"node server.js\"\n"
         "  }\n"
         "}\n";
}

std::string server_js(std::string_view page) {
  return std::string(kServerJsHead) + json_quote(page) + std::string(kServerJsTail);
}

}  // namespace

std::string unique_slug(std::string_view name, const std::vector<Environment>& envs) {
  const std::string base = slug_base(name);
  std::unordered_set<std::string> taken;
  for (const auto& env : envs) taken.insert(env.slug);
  if (!taken.contains(base)) return base;
  for (unsigned n = 2;; ++n) {
    const std::string suffix = fmt::format("-{}", n);
    std::string candidate = cut_slug(base, kMaxSlug - suffix.size()) + suffix;
    if (!taken.contains(candidate)) return candidate;
  }
}

std::filesystem::path projects_dir() { return core::data_root() / "projects"; }

std::string write_welcome_page(std::string_view title, std::string_view subtitle, std::string_view extra) {
  const std::string escaped = html_escape(title);
  std::string out;
  out.reserve(kPageStyle.size() + 2 * escaped.size() + subtitle.size() + extra.size() + 256);
  out += kPageHead;
  out += escaped;
  out += kPageStyle;
  out += escaped;
  out += kPageHeading;
  out += subtitle;
  out += kPageSubtitleEnd;
  out += extra;
  out += kPageEnd;
  return out;
}

std::string json_quote(std::string_view text) { return json::quote(text); }

std::vector<StarterFile> starter_files(std::string_view template_id, std::string_view name,
                                       std::string_view slug) {
  const auto page = [&](std::string_view subtitle, std::string_view extra = {}) {
    return write_welcome_page(name, subtitle, extra);
  };
  const auto node_files = [&](std::string_view subtitle) {
    return std::vector<StarterFile>{{"package.json", package_json(slug)}, {"server.js", server_js(page(subtitle))}};
  };
  if (template_id == "php-nginx") {
    return {{"public/index.php",
             std::string(kPhpStrict) + page(kPhpSubtitle, join_lines({kNginxPhpFirst, kServerLine, kNginxPhpLast}))}};
  }
  if (template_id == "php-apache") {
    return {{"public/index.php",
             std::string(kPhpStrict) + page(kPhpSubtitle, join_lines({kApachePhpFirst, kServerLine, kApachePhpLast}))},
            {"public/.htaccess", std::string(kHtaccess)}};
  }
  if (template_id == "node-nginx") {
    return node_files("Served by Nginx &rarr; Node. Edit <code>server.js</code> and this page reloads on save.");
  }
  if (template_id == "static") {
    return {{"public/index.html",
             page("Static site served by Nginx. Edit <code>public/index.html</code> to get started.")}};
  }
  if (template_id == "php") {
    return {{"public/index.php",
             php_name_head(name) + page(kPhpSubtitle, join_lines({kDevServerPhpFirst, kDevServerPhpLast}))}};
  }
  if (template_id == "node-http") {
    return node_files("Edit <code>server.js</code> and this page reloads on save.");
  }
  if (template_id == "python-http") {
    return {{"index.html",
             page("Served by Python <code>http.server</code>. Edit <code>index.html</code> to get started.")}};
  }
  return {};
}

namespace {

// Flushes the folders from `dir` up to `top` (both included) to the disk, each holding the entry
// of the one below it, so that a file in `dir` can be found after a power cut.
Status sync_folders_up_to(const std::filesystem::path& dir, const std::filesystem::path& top) {
  for (std::filesystem::path p = dir;; p = p.parent_path()) {
    if (auto synced = platform::sync_folder(p); !synced) return synced;
    if (p == top || !p.has_relative_path() || p == p.parent_path()) return {};
  }
}

}  // namespace

Status write_starter_files(const std::filesystem::path& project_dir, const std::vector<StarterFile>& files) {
  if (files.empty()) return {};
  if (auto made = platform::create_dirs(project_dir); !made) return made;
  for (const auto& file : files) {
    const auto target = project_dir / std::filesystem::path(file.path);
    if (auto made = platform::create_dirs(target.parent_path()); !made) return made;
    // On the disk, with the folders that lead to it, before the environment that holds it is saved.
    auto written = platform::write_new_file_synced(target, file.content);
    if (!written) return fail(written.error());
    if (auto synced = sync_folders_up_to(target.parent_path().parent_path(), project_dir.parent_path()); !synced) {
      return synced;
    }
  }
  return {};
}

namespace {

// The topmost folder that creating `dir` will add: the child, on the way to `dir`, of its
// nearest ancestor that exists; empty when `dir` itself exists.
std::filesystem::path first_missing_folder(const std::filesystem::path& dir) {
  std::filesystem::path missing;
  for (std::filesystem::path p = dir; !p.empty() && !platform::path_exists(p); p = p.parent_path()) {
    missing = p;
    if (p == p.parent_path()) break;
  }
  return missing;
}

std::filesystem::path mark_path(const std::filesystem::path& dir) { return dir / ".quarvo" / kCreationMarkFile; }

// True when everything below `top` is a folder, the creation's mark or one of the starter files
// with its content (or, with `cut_short`, with the beginning of its content: a write that a kill
// ended).
bool holds_only(const std::filesystem::path& top, const std::filesystem::path& dir,
                const std::vector<StarterFile>& files, bool cut_short) {
  const auto mark = mark_path(dir);
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(top, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) return false;
    if (std::filesystem::is_directory(status)) continue;
    if (!std::filesystem::is_regular_file(status)) return false;
    if (it->path() == mark) continue;
    const auto match = std::find_if(files.begin(), files.end(), [&](const StarterFile& f) {
      return dir / std::filesystem::path(f.path) == it->path();
    });
    if (match == files.end()) return false;
    auto content = platform::read_file(it->path());
    if (!content) return false;
    const bool whole = *content == match->content;
    if (!whole && !(cut_short && match->content.starts_with(*content))) return false;
  }
  return !ec;
}

bool remove_if_holds_only(const MadeFolder& made, bool cut_short) {
  if (made.made_top.empty()) return false;
  // A data root moved away meanwhile keeps the folder (the next start there puts it right by its
  // mark); whatever is at the old path now is someone else's.
  if (!platform::check_locked_data_root(made.made_top)) return false;
  if (!holds_only(made.made_top, made.dir, made.files, cut_short)) return false;
  std::error_code ec;
  std::filesystem::remove_all(made.made_top, ec);
  return !ec;
}

std::string mark_text(const CreationMark& mark) {
  json::Ordered doc = json::Ordered::object();
  doc["template"] = mark.template_id;
  doc["name"] = mark.name;
  doc["slug"] = mark.slug;
  return json::pretty(doc);
}

Result<CreationMark> read_mark(const std::filesystem::path& file) {
  auto text = platform::read_file(file);
  if (!text) return fail(std::move(text.error()));
  auto doc = json::parse(*text);
  if (!doc) return fail(std::move(doc.error()));
  CreationMark mark;
  auto r = json::read_struct(*doc, "CreationMark",
                             {
                                 json::required("template", mark.template_id, json::read_string),
                                 json::required("name", mark.name, json::read_string),
                                 json::required("slug", mark.slug, json::read_string),
                             });
  if (!r) return fail(std::move(r.error()));
  return mark;
}

Result<MadeFolder> make_folder_marked(const std::filesystem::path& dir, std::vector<StarterFile> files,
                                      const CreationMark* mark) {
  MadeFolder made{dir, first_missing_folder(dir), std::move(files)};
  Status done;
  // The mark comes first: from the moment the folder exists, the next start can tell it is a
  // creation's that hasn't been saved yet.
  // It is on the disk, with every folder that leads to it, before the first starter file is
  // written: a power cut never leaves starter files without it.
  if (mark != nullptr && !made.made_top.empty()) {
    done = platform::create_dirs(dir / ".quarvo");
    if (done) {
      auto written = platform::write_new_file_synced(mark_path(dir), mark_text(*mark));
      if (!written) done = fail(std::move(written.error()));
      made.marked = written && *written;
    }
    if (done) done = sync_folders_up_to(dir, made.made_top.parent_path());
  }
  if (done) done = platform::create_dirs(dir / "public");
  if (done) done = write_starter_files(dir, made.files);
  if (!done) {
    take_back(made);
    return fail(std::move(done.error()));
  }
  return made;
}

}  // namespace

Result<MadeFolder> make_project_folder(const std::filesystem::path& dir, std::vector<StarterFile> files) {
  return make_folder_marked(dir, std::move(files), nullptr);
}

Result<MadeFolder> make_project_folder(const std::filesystem::path& dir, std::vector<StarterFile> files,
                                       const CreationMark& mark) {
  return make_folder_marked(dir, std::move(files), &mark);
}

bool take_back(const MadeFolder& made) { return remove_if_holds_only(made, false); }

void finish_creation(const MadeFolder& made) {
  if (!made.marked) return;
  (void)platform::remove_file(mark_path(made.dir));
}

void remove_unsaved_project_folders() {
  namespace fs = std::filesystem;
  // Marked folders, and folders that hold no file at all (a creation killed before its mark was
  // written leaves only folders).
  std::vector<fs::path> marked;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(projects_dir(), ec)) {
    std::error_code kind;
    if (!fs::is_directory(e.symlink_status(kind))) continue;
    if (fs::is_regular_file(fs::symlink_status(mark_path(e.path()), kind)) || holds_only(e.path(), e.path(), {}, false)) {
      marked.push_back(e.path());
    }
  }
  if (marked.empty()) return;
  std::vector<Environment> envs;
  {
    std::lock_guard hold(records::ENV_STORE_LOCK);
    auto loaded = records::load_envs_for_change(records::envs_path());
    if (!loaded) return;  // can't tell which are recorded
    envs = std::move(*loaded);
  }
  size_t removed = 0;
  std::vector<std::string> kept;
  for (const auto& dir : marked) {
    const bool recorded = std::any_of(envs.begin(), envs.end(), [&](const Environment& env) {
      return fs::path(env.path).lexically_normal() == dir.lexically_normal();
    });
    if (!recorded) {
      // A mark that doesn't read was cut short itself: no starter file had been written yet. A
      // starter file may have been cut short too.
      auto mark = read_mark(mark_path(dir));
      const MadeFolder made{dir, dir, mark ? starter_files(mark->template_id, mark->name, mark->slug)
                                           : std::vector<StarterFile>{}, true};
      if (remove_if_holds_only(made, true)) {
        ++removed;
        continue;
      }
      kept.push_back(util::path_text(dir));
    }
    fs::remove(mark_path(dir), ec);
  }
  if (removed > 0) {
    fmt::print(stderr, "[quarvo] removed {} project folder{} of creations that ended before they were saved\n",
               removed, removed == 1 ? "" : "s");
  }
  for (const auto& dir : kept) {
    fmt::print(stderr, "[quarvo] kept {}: a creation that ended before it was saved made it, and it holds files of "
                       "its own now\n", dir);
  }
  std::fflush(stderr);
}

void set_project_config_writer(ProjectConfigWriter writer) { PROJECT_CONFIG_WRITER.store(writer); }

void ensure_env_project_configs(const Environment& env, const std::optional<std::string>& service_id) {
  const ProjectConfigWriter writer = PROJECT_CONFIG_WRITER.load();
  for (const auto& service : env.services) {
    if (service_id && service.id != *service_id) continue;
    if (service.kind != ServiceKind::Php && service.kind != ServiceKind::Nginx &&
        service.kind != ServiceKind::Apache) {
      continue;
    }
    if (writer == nullptr) continue;
    if (auto made = writer(env, service); !made) {
      fmt::print(stderr, "[quarvo] couldn't create project config for {} ({}): {}\n", service.name, env.name,
                 made.error());
      std::fflush(stderr);
    }
  }
}

}  // namespace quarvo::store
