// Linux: the tray's GTK code lives in a module of its own, loaded here when
// the tray is wanted. A connector running headless never maps GTK and the
// libraries under it.
#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/linux/tray_module.hpp"
#include "platform/process.hpp"

namespace vemra::platform {
namespace {

// Beside the executable (a build tree), then where the package installs it.
std::filesystem::path find_module() {
  std::error_code ec;
  const std::filesystem::path dir = current_executable().parent_path();
  const std::filesystem::path beside = dir / tray_module::FILE_NAME;
  if (std::filesystem::exists(beside, ec)) return beside;
  return (dir.parent_path() / VEMRA_TRAY_INSTALL_DIR / tray_module::FILE_NAME).lexically_normal();
}

std::string last_dl_error() {
  const char* why = ::dlerror();
  return why != nullptr ? why : "unknown error";
}

}  // namespace

TrayFailure run_tray_loop(const TrayOptions& options, TrayHandler& handler) {
  const std::filesystem::path path = find_module();
  // Never closed: GTK cannot be unloaded once it has started, and a tray that
  // runs keeps the process until it ends.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return {TrayStage::Module, "cannot load the tray module: " + last_dl_error()};
  ::dlerror();
  auto entry = reinterpret_cast<tray_module::Entry>(::dlsym(module, tray_module::ENTRY_NAME));
  if (entry == nullptr) {
    return {TrayStage::Module, "the tray module is not this version's: " + last_dl_error()};
  }
  TrayFailure failure;
  entry(&options, &handler, &failure);
  return failure;
}

}  // namespace vemra::platform
