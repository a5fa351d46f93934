// The watching file layer: each file wraps one of the system layer's and
// passes every call on, noting writes and syncs of the files that hold rows.
#include "support/sqlite_watch.hpp"

#include <sqlite3.h>

#include <cstring>
#include <new>

namespace vemra::test {
namespace {

// The front part of the block SQLite allocates for an open file; the system layer's own file
// object lies directly behind it.
struct WatchedFile {
  sqlite3_file base;  // first, so SQLite's pointer is ours
  sqlite3_file* real;
  SqliteWatch* watch;  // null for files that hold no rows (temporary files)
  std::string* name;
};

// `vfs` must stay first: SQLite hands back a pointer to it, which outer() and the destructor cast
// to the whole struct.
struct WatchVfs {
  sqlite3_vfs vfs;
  sqlite3_vfs* real;
  SqliteWatch* watch;
};

// The system layer must get its own file object, not the wrapper, because it casts the pointer to
// its own type.
sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<WatchedFile*>(f)->real; }

// The name is deleted last because on_close still reads it. After the close it no longer counts as
// unsynced.
int x_close(sqlite3_file* f) {
  auto* w = reinterpret_cast<WatchedFile*>(f);
  const int rc = w->real->pMethods->xClose(w->real);
  if (w->watch) w->watch->on_close(*w->name);
  delete w->name;
  return rc;
}
int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return real_of(f)->pMethods->xRead(real_of(f), buf, n, off);
}
// The watch is asked before the bytes go out: a chosen failure returns SQLITE_FULL and leaves the
// file untouched, and otherwise the name is already marked unsynced when the real write starts.
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  auto* w = reinterpret_cast<WatchedFile*>(f);
  if (w->watch) {
    bool fail = false;
    w->watch->on_write(*w->name, fail);
    if (fail) return SQLITE_FULL;
  }
  return w->real->pMethods->xWrite(w->real, buf, n, off);
}
// Changing the size counts as a write, in the same counter as x_write, so fail_write can hit a
// truncate too.
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  auto* w = reinterpret_cast<WatchedFile*>(f);
  if (w->watch) {
    bool fail = false;
    w->watch->on_write(*w->name, fail);
    if (fail) return SQLITE_FULL;
  }
  return w->real->pMethods->xTruncate(w->real, size);
}
// The real sync runs first, and the name is cleared just when it succeeds; after a failed sync the
// file still counts as unsynced.
int x_sync(sqlite3_file* f, int flags) {
  auto* w = reinterpret_cast<WatchedFile*>(f);
  const int rc = w->real->pMethods->xSync(w->real, flags);
  if (rc == SQLITE_OK && w->watch) w->watch->on_sync(*w->name);
  return rc;
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int x_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int x_check_reserved(sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); }
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int x_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int x_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int x_shm_unmap(sqlite3_file* f, int delete_flag) { return real_of(f)->pMethods->xShmUnmap(real_of(f), delete_flag); }
// Memory-mapped reads are turned down so that every read goes through xRead.
int x_fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;
  // Success with a null pointer tells SQLite that no mapping is available, so it falls back to
  // xRead instead of reporting an error.
  return SQLITE_OK;
}
// x_fetch hands out no pages, so there is nothing to release.
int x_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

// Version 3 is the one that adds xFetch and xUnfetch. The entries are positional and must keep the
// order of the sqlite3_io_methods fields.
const sqlite3_io_methods k_methods = {
    3,          x_close,       x_read,         x_write,       x_truncate,   x_sync,      x_file_size,
    x_lock,     x_unlock,      x_check_reserved, x_file_control, x_sector_size, x_device, x_shm_map,
    x_shm_lock, x_shm_barrier, x_shm_unmap,    x_fetch,       x_unfetch,
};

WatchVfs* outer(sqlite3_vfs* v) { return reinterpret_cast<WatchVfs*>(v); }

// Opens the real file in the space behind the wrapper, then fills in the wrapper. The order
// matters for the failure path, which returns before a name is allocated and with pMethods still
// null.
int x_open(sqlite3_vfs* v, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  auto* w = reinterpret_cast<WatchedFile*>(f);
  // SQLite calls xClose whenever pMethods is not null, even after a failed open, so it has to
  // start out null.
  std::memset(w, 0, sizeof *w);
  sqlite3_vfs* real = outer(v)->real;
  // The wrapper is four pointers, so with 8-byte pointers the real object starts at byte 32.
  // szOsFile, set in the constructor, reserves room for both.
  w->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(w) + sizeof(WatchedFile));
  const int rc = real->xOpen(real, name, w->real, flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  // The flags tell the kind of file: main database, rollback journal and write-ahead log are
  // watched, while temporary files get a null watch and pass through uncounted.
  const bool holds_rows = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0;
  w->watch = holds_rows && name != nullptr ? outer(v)->watch : nullptr;
  // SQLite gives raw memory and never runs a destructor on it, so the name is a heap string that
  // x_close deletes. A temporary file may come without a name, hence the empty fallback.
  w->name = new std::string(name ? name : "");
  w->base.pMethods = &k_methods;
  return SQLITE_OK;
}
int x_delete(sqlite3_vfs* v, const char* name, int sync_dir) {
  return outer(v)->real->xDelete(outer(v)->real, name, sync_dir);
}
int x_access(sqlite3_vfs* v, const char* name, int flags, int* out) {
  return outer(v)->real->xAccess(outer(v)->real, name, flags, out);
}
int x_full_pathname(sqlite3_vfs* v, const char* name, int n, char* out) {
  return outer(v)->real->xFullPathname(outer(v)->real, name, n, out);
}
void* x_dl_open(sqlite3_vfs* v, const char* name) { return outer(v)->real->xDlOpen(outer(v)->real, name); }
void x_dl_error(sqlite3_vfs* v, int n, char* out) { outer(v)->real->xDlError(outer(v)->real, n, out); }
void (*x_dl_sym(sqlite3_vfs* v, void* h, const char* sym))(void) { return outer(v)->real->xDlSym(outer(v)->real, h, sym); }
void x_dl_close(sqlite3_vfs* v, void* h) { outer(v)->real->xDlClose(outer(v)->real, h); }
int x_randomness(sqlite3_vfs* v, int n, char* out) { return outer(v)->real->xRandomness(outer(v)->real, n, out); }
int x_sleep(sqlite3_vfs* v, int us) { return outer(v)->real->xSleep(outer(v)->real, us); }
int x_current_time(sqlite3_vfs* v, double* out) { return outer(v)->real->xCurrentTime(outer(v)->real, out); }
int x_last_error(sqlite3_vfs* v, int n, char* out) { return outer(v)->real->xGetLastError(outer(v)->real, n, out); }
int x_current_time64(sqlite3_vfs* v, sqlite3_int64* out) {
  return outer(v)->real->xCurrentTimeInt64(outer(v)->real, out);
}

}  // namespace

// Builds the layer around whichever VFS is the default at this moment and makes itself the new
// default. Connections opened earlier keep the VFS they started with.
SqliteWatch::SqliteWatch() : previous_(sqlite3_vfs_find(nullptr)) {
  auto* w = new WatchVfs{};
  w->real = previous_;
  w->watch = this;
  sqlite3_vfs& v = w->vfs;
  // Version 2 is the one that adds xCurrentTimeInt64.
  v.iVersion = 2;
  // SQLite allocates this many bytes per open file: the wrapper plus what the system layer asks
  // for itself.
  v.szOsFile = static_cast<int>(sizeof(WatchedFile)) + previous_->szOsFile;
  v.mxPathname = previous_->mxPathname;
  v.zName = "vemra-watch";
  v.xOpen = x_open;
  v.xDelete = x_delete;
  v.xAccess = x_access;
  v.xFullPathname = x_full_pathname;
  v.xDlOpen = x_dl_open;
  v.xDlError = x_dl_error;
  v.xDlSym = x_dl_sym;
  v.xDlClose = x_dl_close;
  v.xRandomness = x_randomness;
  v.xSleep = x_sleep;
  v.xCurrentTime = x_current_time;
  v.xGetLastError = x_last_error;
  v.xCurrentTimeInt64 = x_current_time64;
  vfs_ = &w->vfs;
  // The 1 makes it the default, so code that opens a database without naming a VFS is watched
  // unchanged.
  sqlite3_vfs_register(vfs_, 1);
}

// Connections opened through this layer must be closed first: they keep pointers to the VFS and to
// this object. Registering the previous VFS again with 1 makes it the default once more.
SqliteWatch::~SqliteWatch() {
  sqlite3_vfs_unregister(vfs_);
  sqlite3_vfs_register(previous_, 1);
  delete reinterpret_cast<WatchVfs*>(vfs_);
}

// Returns a copy made under the lock, so the caller can look through it while other threads go on
// writing.
std::set<std::string> SqliteWatch::unsynced() const {
  std::lock_guard lock{mu_};
  return unsynced_;
}
std::size_t SqliteWatch::syncs() const {
  std::lock_guard lock{mu_};
  return syncs_;
}
std::size_t SqliteWatch::writes() const {
  std::lock_guard lock{mu_};
  return writes_;
}
// Turns a relative count into an absolute one: after 5 writes, fail_write(2) sets 7, so the sixth
// write passes and the seventh fails.
void SqliteWatch::fail_write(std::size_t n) {
  std::lock_guard lock{mu_};
  fail_at_ = n == 0 ? 0 : writes_ + n;
}

void SqliteWatch::on_write(const std::string& name, bool& fail) {
  std::lock_guard lock{mu_};
  ++writes_;
  // The counter has moved already, so the comparison is with this write's own number. It matches
  // once, as the counter keeps growing, and a retry succeeds. A failed write counts but does not
  // mark the file.
  fail = fail_at_ != 0 && writes_ == fail_at_;
  if (!fail) unsynced_.insert(name);
}
void SqliteWatch::on_sync(const std::string& name) {
  std::lock_guard lock{mu_};
  ++syncs_;
  unsynced_.erase(name);
}
void SqliteWatch::on_close(const std::string& name) {
  std::lock_guard lock{mu_};
  unsynced_.erase(name);
}

}  // namespace vemra::test
