// A tray module built for another version of the connector: a loadable
// module whose entry carries another version's name.
extern "C" __attribute__((visibility("default"))) void vemra_tray_run_loop_v0_0_1(const void*, void*, void*) {}
