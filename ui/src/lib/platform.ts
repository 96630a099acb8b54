// Wording that names the operating system's own facilities, by `system_info.platform` as the
// core reports it. Every screen takes such a text from here, so one table says what a user of
// each platform reads.

import type { ServiceKind, ShellInfo } from "../api/types";
import { DEFAULT_BIN_PATHS, RELEASE_KINDS } from "./kinds";

export interface PlatformTexts {
  releaseBuild: string;
  releaseKinds: readonly ServiceKind[]; // the kinds whose official releases have builds for it
  downloadExample: string; // the Download URL field's placeholder
  exe: boolean; // whether program files end in ".exe"
  shellNames: Record<"gitbash" | "powershell" | "cmd", string>; // the shells, where the core named none
  usualShell: "powershell" | "cmd"; // what Automatic takes without the Bash shell, where the core didn't say
  certStore: string; // "your Windows user certificates"
  certStoreShort: string; // "Windows certificates"
  caMissingFrom: string; // where the authority is missing from: "your Windows certificates"
  trustPrompt: (authority: string) => string;
  removeCaFrom: string;
  vcRuntime: boolean; // whether failed installs may offer the VC++ runtime
  conpty: boolean; // whether terminals run in the system's pseudo consoles (ConPTY), which reflow lines themselves
}

const WINDOWS: PlatformTexts = {
  releaseBuild: "Quarvo downloads the Windows x64 build from the official release index.",
  releaseKinds: RELEASE_KINDS,
  downloadExample: "https://…/php-7.4.33-nts-Win32-vc15-x64.zip",
  exe: true,
  shellNames: { gitbash: "Git Bash", powershell: "PowerShell", cmd: "Command Prompt" },
  usualShell: "powershell",
  certStore: "your Windows user certificates",
  certStoreShort: "Windows certificates",
  caMissingFrom: "your Windows certificates",
  trustPrompt: (name) => `Windows will ask you to confirm installing a certificate called “${name}”. Choose Yes. No admin rights needed.`,
  removeCaFrom: "Also remove the certificate authority from Windows",
  vcRuntime: true,
  conpty: true,
};

const LINUX: PlatformTexts = {
  releaseBuild: "Quarvo downloads the Linux x64 build from the official release index.",
  // The release lists of the languages and servers are Windows builds: here only the shared
  // tools have releases of their own (phpMyAdmin is PHP files, Mailpit has Linux builds).
  releaseKinds: ["phpmyadmin", "mailpit"],
  downloadExample: "https://…/node-v22.11.0-linux-x64.tar.gz",
  exe: false,
  shellNames: { gitbash: "Bash", powershell: "PowerShell", cmd: "Shell" },
  usualShell: "cmd",
  certStore: "your user's browser certificate database",
  certStoreShort: "the browser certificate database",
  caMissingFrom: "the browser certificate database",
  trustPrompt: (name) => `Quarvo adds a certificate called “${name}” to your user's browser certificate database. No admin rights needed.`,
  removeCaFrom: "Also remove the certificate authority from the browser certificate database",
  vcRuntime: false,
  conpty: false,
};

const MAC: PlatformTexts = {
  releaseBuild: "Quarvo downloads the macOS build from the official release index.",
  releaseKinds: ["phpmyadmin", "mailpit"],
  downloadExample: "https://…/node-v22.11.0-darwin-arm64.tar.gz",
  exe: false,
  shellNames: { gitbash: "Bash", powershell: "PowerShell", cmd: "Shell" },
  usualShell: "cmd",
  certStore: "your login keychain",
  certStoreShort: "the login keychain",
  caMissingFrom: "the login keychain",
  trustPrompt: (name) => `macOS will ask you to confirm trusting a certificate called “${name}”. No admin rights needed.`,
  removeCaFrom: "Also remove the certificate authority from the login keychain",
  vcRuntime: false,
  conpty: false,
};

const TABLE: Record<string, PlatformTexts> = { win32: WINDOWS, linux: LINUX, darwin: MAC };

// Windows is the product's own platform and the wording to fall back on.
export function platformTexts(platform: string | null | undefined): PlatformTexts {
  return (platform && TABLE[platform]) || WINDOWS;
}

export const VC_RUNTIME_URL = "https://aka.ms/vs/17/release/vc_redist.x64.exe";

// A program's file name as the platform spells it: "php.exe" on Windows, "php" elsewhere (the
// core drops the suffix there too).
export function programName(name: string, platform: string | null | undefined): string {
  return platformTexts(platform).exe ? name : name.replace(/([^/\\])\.exe$/i, "$1");
}

export const defaultBinPath = (kind: ServiceKind, platform: string | null | undefined) => programName(DEFAULT_BIN_PATHS[kind], platform);

// The Shell setting's line: the shell Automatic takes, in the core's order (the first of the
// Bash shell, PowerShell, the user's own), by the names the core gives them.
export function shellHint(shells: ShellInfo[], platform: string | null | undefined): string {
  const { shellNames: names, usualShell } = platformTexts(platform);
  const of = (id: keyof typeof names) => shells.find((s) => s.id === id);
  const label = (id: keyof typeof names) => of(id)?.label ?? names[id];
  const tail = "New terminals pick up a change.";
  if (of("gitbash")?.available) return `Automatic uses ${label("gitbash")}, which is installed. ${tail}`;
  const next = of("powershell")?.available ? "powershell" : of("cmd")?.available ? "cmd" : usualShell;
  return `${label("gitbash")} is not installed, so Automatic uses ${label(next)}. ${tail}`;
}
