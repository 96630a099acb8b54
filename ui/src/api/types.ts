// The records the core sends and takes, as the interface reads them. The core owns their shape;
// fields the interface never reads are passed through untouched.

export type ServiceKind =
  | "node"
  | "php"
  | "python"
  | "mysql"
  | "postgres"
  | "redis"
  | "mongodb"
  | "caddy"
  | "nginx"
  | "apache"
  | "phpmyadmin"
  | "mailpit"
  | "custom";

export type ServiceState = "stopped" | "starting" | "running" | "stopping" | "error";
export type EnvState = "stopped" | "partial" | "running" | "error";
export type LogStream = "stdout" | "stderr" | "system";

export interface WebSettings {
  docRoot: string;
  upstream: "php" | "proxy" | "static";
  upstreamServiceId: string | null;
}

export interface PhpSettings {
  mode: "builtin" | "fastcgi";
  workers: number;
  extensions: string[];
  ini: Record<string, string>;
}

export interface ServiceConfig {
  id: string;
  envId: string;
  catalogId: string;
  kind: ServiceKind;
  name: string;
  port: number | null;
  autoStart: boolean;
  command?: string;
  args?: string[];
  env?: Record<string, string>;
  web?: WebSettings;
  php?: PhpSettings;
}

export interface BlueprintMeta {
  id: string;
  version: string;
  siteUrl: string;
  adminUrl?: string;
  adminUser?: string;
  adminPassword?: string;
  dbName: string;
  dbUser: string;
  dbPassword: string;
}

export interface Environment {
  id: string;
  name: string;
  slug: string;
  path: string;
  domain: string;
  proxyServiceId: string | null;
  envVars: Record<string, string>;
  services: ServiceConfig[];
  createdAt: string;
  template?: string;
  blueprint?: BlueprintMeta;
}

export interface CreateEnvInput {
  name: string;
  path?: string;
  template: string;
  services: { catalogId: string; name: string; autoStart?: boolean }[];
  envVars?: Record<string, string>;
}

export interface UpdateEnvInput {
  name?: string;
  proxyServiceId?: string | null;
  envVars?: Record<string, string>;
}

export interface AddServiceInput {
  catalogId: string;
  name: string;
  autoStart?: boolean;
  command?: string;
  args?: string[];
  env?: Record<string, string>;
  web?: WebSettings;
  php?: Partial<PhpSettings>;
}

// catalogId: another package of the service's kind that the catalogue offers.
export type UpdateServiceInput = Partial<AddServiceInput> & { port?: number | null };

export interface TemplateService {
  kind: ServiceKind;
  name: string;
  catalogId?: string | null;
  web?: { docRoot?: string; upstream: string } | null;
  php?: { mode: string; workers?: number } | null;
}

export interface EnvTemplate {
  id: string;
  name: string;
  description: string;
  icon: string;
  services: TemplateService[];
}

export interface ServiceStatus {
  serviceId: string;
  envId: string;
  status: ServiceState;
  pid?: number;
  startedAt?: string;
  error?: string;
}

// The superuser login of a MariaDB/MySQL or PostgreSQL service (services_database_login): no
// password while the service hasn't started since it was added.
export interface DatabaseLogin {
  user: string;
  password?: string;
}

export interface ServiceLogLine {
  serviceId: string;
  envId: string;
  ts: number;
  stream: LogStream;
  text: string;
  seq: number; // the line's place in the service's log, from 1
}

export interface ServiceInspection {
  serviceId: string;
  envId: string;
  status: ServiceState;
  [field: string]: unknown;
}

export interface CatalogEntry {
  id: string;
  kind: ServiceKind;
  name: string;
  version: string;
  description: string;
  binPath: string; // empty for a system build the system lacks
  // "system": one of this system's own builds, used in place (its install downloads nothing); a
  // kind the system lacks is listed too, with an empty binPath and a description saying how to
  // get it.
  source: "builtin" | "release" | "url" | "local" | "system";
  defaultPort?: number;
  isServer: boolean;
}

export interface InstalledPackage {
  catalogId: string;
  version: string;
  dir: string;
  installedAt: string;
}

export interface ReleaseRow {
  version: string;
  label?: string;
  date?: string;
  inCatalog: boolean;
}

export interface AddCustomPackageInput {
  kind: ServiceKind;
  name: string;
  version: string;
  binPath: string;
  downloadUrl: string;
  defaultPort?: number;
}

export interface AddLocalPackageInput {
  kind: ServiceKind;
  name?: string;
  dir: string;
  version?: string;
  binPath?: string;
}

export type InstallPhase = "downloading" | "extracting" | "done" | "error";

export interface InstallProgress {
  catalogId: string;
  phase: InstallPhase;
  received: number;
  total: number | null;
  error?: string;
}

export interface ProjectConfigFile {
  kind: "php" | "nginx" | "apache";
  label: string;
  path: string;
  relativePath: string;
  language: string;
  content: string;
}

export interface ConfigCheckResult {
  ok: boolean;
  saved: boolean;
  output: string;
  restartNeeded: boolean;
}

export interface PhpIniRow {
  key: string;
  value: string;
  quarvoValue: string;
  phpDefault: string;
  source: "overrides" | "quarvo" | "php";
  access: string;
}

export interface Settings {
  proxyPort: number;
  httpsEnabled: boolean;
  httpsPort: number;
  autoStartEnvs: boolean;
  minimizeToTray: boolean;
  setupDone: boolean;
  terminalShell: "auto" | "gitbash" | "powershell" | "cmd";
  dataRoot?: string;
}

export type SettingsPatch = Partial<
  Pick<Settings, "proxyPort" | "httpsPort" | "autoStartEnvs" | "minimizeToTray" | "setupDone" | "terminalShell">
>;

export interface SystemInfo {
  platform: string;
  arch: string;
  version: string;
  dataRoot: string;
  proxyPort: number;
  proxyRunning: boolean;
  httpsPort: number;
  httpsRunning: boolean;
  // The ids other platforms' catalogues list and this one's doesn't (a service made on another
  // platform names one of them, or a system build's id).
  otherPlatformIds?: string[];
  // PHP's FastCGI workers listen on local sockets only the user reaches, not on their ports.
  localSockets?: boolean;
}

export interface UpdateInfo {
  current: string;
  latest: string;
  available: boolean;
  url?: string;
  notes?: string;
  publishedAt?: string;
  sha256?: string;
  size?: number;
  source?: string;
  error?: string;
}

export interface HttpsStatus {
  enabled: boolean;
  port: number;
  running: boolean;
  caInstalled: boolean;
  caPath?: string;
  caSubject?: string;
  caExpires?: string;
  error?: string;
}

export interface PmaStatus {
  installed: boolean;
  running: boolean;
  url: string;
  catalogId?: string | null;
  phpCatalogId?: string | null;
  error?: string | null;
}

export interface MailStatus {
  installed: boolean;
  running: boolean;
  url: string;
  smtpHost: string;
  smtpPort: number;
  catalogId?: string | null;
  total: number;
  unread: number;
  error?: string | null;
}

export type BlueprintId = "wordpress" | "laravel" | "drupal";

export interface BlueprintDef {
  id: BlueprintId;
  name: string;
  phpMin: string;
  phpMax?: string | null;
  databases: ServiceKind[];
  description?: string;
  icon?: string;
  versions?: { value: string; label: string }[];
  needsAdmin?: boolean;
  [field: string]: unknown;
}

export type StepStatus = "pending" | "running" | "done" | "skipped" | "failed";

export interface BlueprintStep {
  id: string;
  label: string;
  status: StepStatus;
  detail?: string;
}

export interface BlueprintRun {
  id: string;
  blueprint: BlueprintId;
  name: string;
  envId?: string;
  status: "running" | "succeeded" | "failed";
  steps: BlueprintStep[];
  startedAt: string;
  finishedAt?: string;
  error?: string;
  result?: BlueprintMeta;
}

export interface BlueprintLogLine {
  runId: string;
  ts: number;
  stream: LogStream;
  text: string;
  seq: number; // the line's place in the run's log, from 1
}

export type BlueprintInput = Record<string, unknown>;

export interface ShellInfo {
  id: string;
  label: string;
  available: boolean;
  path: string | null;
}

export interface TerminalInfo {
  id: string;
  envId: string;
  title: string;
  shell: string;
}
