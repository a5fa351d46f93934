// Linux: the roots are OpenSSL's default file and directory, which the
// distribution fills from its CA bundle.
#include "platform/tls_roots.hpp"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>

namespace vemra::platform {
namespace {

bool has_certificates(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) return true;
  }
  return false;
}

// Adds every certificate file of a directory that loads; the others are
// skipped.
void load_cert_dir(X509_STORE* store, const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = dir + "/" + e->d_name;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) continue;
    while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);  // duplicates are refused harmlessly
      X509_free(cert);
    }
    std::fclose(f);
  }
  ::closedir(d);
}

}  // namespace

void add_system_roots(X509_STORE* store) {
  X509_STORE_set_default_paths(store);
  ERR_clear_error();
  if (has_certificates(store)) return;
  // The directory is normally consulted lazily; load it now so that "no
  // roots" means none at all.
  const char* env_dir = std::getenv(X509_get_default_cert_dir_env());
  const std::string dirs = env_dir != nullptr ? env_dir : X509_get_default_cert_dir();
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const auto end = dirs.find(':', start);
    load_cert_dir(store, dirs.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ERR_clear_error();
}

std::string_view system_roots_description() { return "the OpenSSL default certificate file and directory"; }

// The distribution's CA bundle, loaded above, is the system's trust.
ServerChainCheck check_server_chain(const std::vector<std::vector<unsigned char>>&, const std::string&) { return {}; }

}  // namespace vemra::platform
