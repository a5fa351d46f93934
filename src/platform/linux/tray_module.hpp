// The boundary between the connector and its GTK tray module. GTK, GDK, cairo,
// pango and the AppIndicator library are mapped only by the module, so a
// connector without a display never loads them (their relocated pages cost
// the process most of a megabyte of private memory).
#pragma once

#include "platform/shell.hpp"

namespace vemra::platform::tray_module {

// The module's file name; it sits beside the executable in a build tree and
// in ../VEMRA_TRAY_INSTALL_DIR of the executable's folder once installed
// (lib/<multiarch triplet>/vemra-tally-connector, set by the build).
inline constexpr const char* FILE_NAME = "vemra-tally-connector-tray.so";

// The module's one exported function. Its name carries the version of the
// build the module belongs to (VEMRA_TRAY_VERSION_TAG, set by the build): the
// loader and the module share C++ types, so a module left over from another
// version must not be called.
#define VEMRA_TRAY_CAT_(a, b) a##b
#define VEMRA_TRAY_CAT(a, b) VEMRA_TRAY_CAT_(a, b)
#define VEMRA_TRAY_STR_(a) #a
#define VEMRA_TRAY_STR(a) VEMRA_TRAY_STR_(a)
#define VEMRA_TRAY_ENTRY VEMRA_TRAY_CAT(vemra_tray_run_loop_, VEMRA_TRAY_VERSION_TAG)
inline constexpr const char* ENTRY_NAME = VEMRA_TRAY_STR(VEMRA_TRAY_ENTRY);
using Entry = void (*)(const TrayOptions* options, TrayHandler* handler, TrayFailure* failure);

}  // namespace vemra::platform::tray_module
