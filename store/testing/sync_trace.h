#pragma once

// A file system layer under SQLite for tests: while a SyncTrace lives it is the default, and it
// counts the syncs of each file SQLite opens through it, so a test can tell which commits were
// flushed to disk (the way strace would show the fsync calls). One at a time per process.

#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace rovedizi::store::testing {

class SyncTrace {
 public:
  SyncTrace() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.szOsFile = static_cast<int>(sizeof(File));
    vfs_.zName = "rovedizi-sync-trace";
    vfs_.pAppData = this;
    vfs_.xOpen = &SyncTrace::open;
    instance() = this;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~SyncTrace() {
    sqlite3_vfs_unregister(&vfs_);
    instance() = nullptr;
  }
  SyncTrace(const SyncTrace&) = delete;
  SyncTrace& operator=(const SyncTrace&) = delete;

  // Called with the file's name before each sync is passed on (on the syncing thread).
  std::function<void(const std::string& name)> on_sync;

  // Syncs of files whose name ends with `suffix` since the trace began.
  int syncs(const std::string& suffix) const {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [name, count] : syncs_) {
      if (name.size() >= suffix.size() && name.ends_with(suffix)) total += count;
    }
    return total;
  }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    std::string* name;
  };

  static SyncTrace*& instance() {
    static SyncTrace* trace = nullptr;
    return trace;
  }
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out) {
    auto* trace = static_cast<SyncTrace*>(vfs->pAppData);
    auto* traced = reinterpret_cast<File*>(file);
    traced->base.pMethods = nullptr;
    traced->real = static_cast<sqlite3_file*>(std::calloc(1, trace->real_->szOsFile));
    traced->name = new std::string(name ? name : "");
    const int rc = trace->real_->xOpen(trace->real_, name, traced->real, flags, out);
    if (rc != SQLITE_OK || traced->real->pMethods == nullptr) {
      std::free(traced->real);
      delete traced->name;
      return rc;
    }
    {
      // The real layer gives all its files one method table: ours wraps it once.
      std::lock_guard lock(trace->mutex_);
      if (trace->methods_.iVersion == 0) {
        trace->methods_ = *traced->real->pMethods;
        trace->methods_.xClose = &SyncTrace::close;
        trace->methods_.xSync = &SyncTrace::sync;
        forward(trace->methods_);
      }
    }
    traced->base.pMethods = &trace->methods_;
    return rc;
  }

  // Every other method passes the call on to the real file.
  static void forward(sqlite3_io_methods& m) {
    m.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
      return real(f)->pMethods->xRead(real(f), b, n, o);
    };
    m.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      return real(f)->pMethods->xWrite(real(f), b, n, o);
    };
    m.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) {
      return real(f)->pMethods->xTruncate(real(f), s);
    };
    m.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) {
      return real(f)->pMethods->xFileSize(real(f), s);
    };
    m.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
    m.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
    m.xCheckReservedLock = [](sqlite3_file* f, int* r) {
      return real(f)->pMethods->xCheckReservedLock(real(f), r);
    };
    m.xFileControl = [](sqlite3_file* f, int op, void* a) {
      return real(f)->pMethods->xFileControl(real(f), op, a);
    };
    m.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    m.xDeviceCharacteristics = [](sqlite3_file* f) {
      return real(f)->pMethods->xDeviceCharacteristics(real(f));
    };
    if (m.iVersion < 2) return;
    m.xShmMap = [](sqlite3_file* f, int p, int s, int e, void volatile** out) {
      return real(f)->pMethods->xShmMap(real(f), p, s, e, out);
    };
    m.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
      return real(f)->pMethods->xShmLock(real(f), o, n, fl);
    };
    m.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    m.xShmUnmap = [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); };
    if (m.iVersion < 3) return;
    m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
      return real(f)->pMethods->xFetch(real(f), o, n, p);
    };
    m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
      return real(f)->pMethods->xUnfetch(real(f), o, p);
    };
  }

  static int close(sqlite3_file* f) {
    auto* traced = reinterpret_cast<File*>(f);
    const int rc = traced->real->pMethods->xClose(traced->real);
    std::free(traced->real);
    delete traced->name;
    return rc;
  }

  static int sync(sqlite3_file* f, int flags) {
    auto* traced = reinterpret_cast<File*>(f);
    if (auto* trace = instance()) {
      if (trace->on_sync) trace->on_sync(*traced->name);
      std::lock_guard lock(trace->mutex_);
      ++trace->syncs_[*traced->name];
    }
    return traced->real->pMethods->xSync(traced->real, flags);
  }

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  mutable std::mutex mutex_;
  std::map<std::string, int> syncs_;
};

}  // namespace rovedizi::store::testing
