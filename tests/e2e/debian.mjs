// Installed packages made of Debian's own programs, as the C++ tests' debian_packages make them:
// a package folder of symbolic links in the layout the catalogue expects, registered in the data
// root's installed.json. The product then finds and runs the real server through its own code.
import fs from "node:fs";
import path from "node:path";

function phpExtensions() {
  for (const name of fs.readdirSync("/usr/lib/php")) {
    const dir = path.join("/usr/lib/php", name);
    if (fs.existsSync(path.join(dir, "opcache.so"))) return dir;
  }
  throw new Error("no PHP extension folder with opcache.so under /usr/lib/php (scripts/install-deps installs php8.2-cli)");
}

export function debianLinks(id) {
  switch (id) {
    case "php-8.2":
      return { php: "/usr/bin/php8.2", "php-cgi": "/usr/bin/php-cgi8.2", ext: phpExtensions() };
    case "nginx-1.30": {
      const links = { nginx: "/usr/sbin/nginx" };
      for (const f of ["mime.types", "fastcgi_params", "fastcgi.conf", "scgi_params", "uwsgi_params"]) links[`conf/${f}`] = `/etc/nginx/${f}`;
      return links;
    }
    case "mariadb-11":
      return { "bin/mariadbd": "/usr/sbin/mariadbd", "bin/mariadb-install-db": "/usr/bin/mariadb-install-db" };
    case "redis-5":
      return { "redis-server": "/usr/bin/redis-server" };
    default:
      throw new Error(`no Debian programs are known for the package ${id}`);
  }
}

export function registerDebianPackage(dataRoot, id) {
  const dir = path.join(dataRoot, "packages", id);
  for (const [file, target] of Object.entries(debianLinks(id))) {
    const at = path.join(dir, file);
    fs.mkdirSync(path.dirname(at), { recursive: true });
    fs.rmSync(at, { force: true });
    fs.symlinkSync(target, at);
  }
  const registry = path.join(dataRoot, "installed.json");
  const rows = fs.existsSync(registry) ? JSON.parse(fs.readFileSync(registry, "utf8")) : [];
  const kept = rows.filter((r) => r.catalogId !== id);
  kept.push({ catalogId: id, version: "debian", dir, installedAt: "2026-01-01T00:00:00.000Z" });
  fs.writeFileSync(registry, JSON.stringify(kept, null, 2));
  return dir;
}
