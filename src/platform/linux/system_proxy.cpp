// Linux: the proxy variables of this process's environment.
#include "platform/system_proxy.hpp"

#include "platform/platform.hpp"

namespace vemra::platform {

SystemProxySettings system_proxy_settings() {
  ProxyEnvironment env;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "no_proxy", "NO_PROXY"}) {
    if (auto value = environment_variable(name)) env.variables.emplace(name, std::move(*value));
  }
  return env;
}

}  // namespace vemra::platform
