#pragma once
// Per-user protection of secrets stored in the program's files (the operating system's data
// protection on Windows; here AES-256-GCM under a random key that only the user can read, kept
// outside the data folder). A protected value is text: a mark followed by base64.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quarvo::platform {

// True when the stored text is in the protected form (it may still fail to decrypt).
bool looks_protected(std::string_view stored);

// The protected form of a secret. Creates the key on first use.
Result<std::string> protect_secret(std::string_view plain);

// The secret behind a protected value; fails when the text is not in the protected form or can't
// be decrypted for this user.
Result<std::string> unprotect_secret(std::string_view stored);

// Where the key lives: "quarvo-keys/user.key" in the configuration folder.
Result<std::filesystem::path> protection_key_path();

}  // namespace quarvo::platform
