// What the CA and host-certificate code read of the rest of the program: the data root and the
// environments' domains.

#include <string>
#include <vector>

#include "core/data_root.hpp"
#include "records/env_file.hpp"
#include "tls/ca.hpp"
#include "tls/host_cert.hpp"

namespace quarvo::tls {

std::filesystem::path ca_dir() { return core::data_root() / "ca"; }
std::filesystem::path certs_dir() { return core::data_root() / "certs"; }

std::vector<std::string> environment_domains() {
  std::vector<std::string> out;
  const auto envs = records::read_envs(records::envs_path());
  if (!envs) return out;
  for (const auto& env : *envs) out.push_back(env.domain);
  return out;
}

}  // namespace quarvo::tls
