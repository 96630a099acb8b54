// Wording that names the operating system's own facilities, by `system_info.platform` as the
// core reports it. Every screen takes such a text from here, so one table says what a user of
// each platform reads.

export interface PlatformTexts {
  releaseBuild: string;
  certStore: string; // "your Windows user certificates"
  certStoreShort: string; // "Windows certificates"
  trustPrompt: (authority: string) => string;
  removeCaFrom: string;
  vcRuntime: boolean; // whether failed installs may offer the VC++ runtime
}

const WINDOWS: PlatformTexts = {
  releaseBuild: "Quarvo downloads the Windows x64 build from the official release index.",
  certStore: "your Windows user certificates",
  certStoreShort: "Windows certificates",
  trustPrompt: (name) => `Windows will ask you to confirm installing a certificate called “${name}”. Choose Yes. No admin rights needed.`,
  removeCaFrom: "Also remove the certificate authority from Windows",
  vcRuntime: true,
};

const LINUX: PlatformTexts = {
  releaseBuild: "Quarvo downloads the Linux x64 build from the official release index.",
  certStore: "your user's browser certificate database",
  certStoreShort: "the browser certificate database",
  trustPrompt: (name) => `Quarvo adds a certificate called “${name}” to your user's browser certificate database. No admin rights needed.`,
  removeCaFrom: "Also remove the certificate authority from the browser certificate database",
  vcRuntime: false,
};

const MAC: PlatformTexts = {
  releaseBuild: "Quarvo downloads the macOS build from the official release index.",
  certStore: "your login keychain",
  certStoreShort: "the login keychain",
  trustPrompt: (name) => `macOS will ask you to confirm trusting a certificate called “${name}”. No admin rights needed.`,
  removeCaFrom: "Also remove the certificate authority from the login keychain",
  vcRuntime: false,
};

const TABLE: Record<string, PlatformTexts> = { win32: WINDOWS, linux: LINUX, darwin: MAC };

// Windows is the product's own platform and the wording to fall back on.
export function platformTexts(platform: string | null | undefined): PlatformTexts {
  return (platform && TABLE[platform]) || WINDOWS;
}

export const VC_RUNTIME_URL = "https://aka.ms/vs/17/release/vc_redist.x64.exe";
