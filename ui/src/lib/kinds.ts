// The service kinds and the tables every screen shares.

import type { BlueprintId, ServiceKind } from "../api/types";

export const SERVICE_KINDS: readonly ServiceKind[] = [
  "node", "php", "python", "mysql", "postgres", "redis", "mongodb",
  "caddy", "nginx", "apache", "phpmyadmin", "mailpit", "custom",
];

export const KIND_LABELS: Record<ServiceKind, string> = {
  node: "Node.js",
  php: "PHP",
  python: "Python",
  mysql: "MariaDB",
  postgres: "PostgreSQL",
  redis: "Redis",
  mongodb: "MongoDB",
  caddy: "Caddy",
  nginx: "Nginx",
  apache: "Apache",
  phpmyadmin: "phpMyAdmin",
  mailpit: "Mailpit",
  custom: "Custom",
};

export const DEFAULT_BIN_PATHS: Record<ServiceKind, string> = {
  node: "node.exe",
  php: "php.exe",
  python: "python.exe",
  mysql: "bin/mariadbd.exe",
  postgres: "bin/postgres.exe",
  redis: "redis-server.exe",
  mongodb: "bin/mongod.exe",
  caddy: "caddy.exe",
  nginx: "nginx.exe",
  apache: "bin/httpd.exe",
  phpmyadmin: "index.php",
  mailpit: "mailpit.exe",
  custom: "",
};

export const DEFAULT_PORTS: Partial<Record<ServiceKind, number>> = {
  postgres: 5432,
  mysql: 3306,
  redis: 6379,
  mongodb: 27017,
  caddy: 2019,
};

export const RELEASE_KINDS: readonly ServiceKind[] = [
  "node", "php", "python", "mysql", "nginx", "apache", "phpmyadmin", "mailpit",
];

export const TOOL_KINDS: readonly ServiceKind[] = ["phpmyadmin", "mailpit"];

export const PHP_EXTENSIONS: readonly string[] = [
  "openssl", "curl", "mbstring", "fileinfo", "intl", "gd", "zip",
  "pdo_mysql", "pdo_pgsql", "pdo_sqlite", "sodium", "opcache",
];

export const BLUEPRINT_LABELS: Record<BlueprintId, string> = {
  wordpress: "WordPress",
  laravel: "Laravel",
  drupal: "Drupal",
};

export const isWebServer = (kind: ServiceKind) => kind === "nginx" || kind === "apache";
export const isTool = (kind: ServiceKind) => TOOL_KINDS.includes(kind);
export const takesPort = (kind: ServiceKind) => kind === "custom" || DEFAULT_PORTS[kind] !== undefined;

// What a service runs, as the user knows it: its package's name (MariaDB or MySQL for a "mysql"
// service, a custom package's own name), else its kind's label.
export const serverLabel = (kind: ServiceKind, entry?: { name: string } | null) => entry?.name || KIND_LABELS[kind];
