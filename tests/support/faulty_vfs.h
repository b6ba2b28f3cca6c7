#pragma once

// Bad luck under SQLite, on demand: a file system layer between SQLite and the real one that
// fails chosen opens or writes with a chosen result code and errno (left in errno too, as the
// failed system call would), or opens files read-only as a file the process may not write
// would be. While it lives it is the default layer of the process, so every connection opened
// after it (the store's too) goes through it; nothing fails until a rule says so.
//
//   test::faulty_vfs_t vfs;
//   vfs.fail(test::faulty_vfs_t::open, SQLITE_OPEN_MAIN_JOURNAL, SQLITE_CANTOPEN, EMFILE);
//   vfs.fail(test::faulty_vfs_t::open_read_only, SQLITE_OPEN_MAIN_DB, SQLITE_OK, EACCES);
//
// Rules may be set from any thread; the database worker sees them at its next file operation.

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace test {

class faulty_vfs_t {
public:
    // open_read_only: a read-write open succeeds as read-only (the code is not used).
    enum operation_t { open, write, open_read_only };

    faulty_vfs_t() {
        real_ = sqlite3_vfs_find(nullptr);
        if (real_ == nullptr)
            throw std::runtime_error("no default SQLite file system layer");
        vfs_ = *real_;
        vfs_.iVersion = 2;
        vfs_.szOsFile = static_cast<int>(sizeof(file_t)) + real_->szOsFile;
        vfs_.zName = "tallyd-test-faulty";
        vfs_.pAppData = this;
        vfs_.xOpen = &faulty_vfs_t::x_open;
        vfs_.xGetLastError = &faulty_vfs_t::x_get_last_error;
        vfs_.xSetSystemCall = nullptr;
        vfs_.xGetSystemCall = nullptr;
        vfs_.xNextSystemCall = nullptr;
        if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK)
            throw std::runtime_error("cannot register the faulty file system layer");
    }
    ~faulty_vfs_t() {
        sqlite3_vfs_unregister(&vfs_);
        sqlite3_vfs_register(real_, 1);
    }
    faulty_vfs_t(const faulty_vfs_t&) = delete;
    faulty_vfs_t& operator=(const faulty_vfs_t&) = delete;

    // From now on, `operation` on files opened with any of `file_kinds` (SQLITE_OPEN_MAIN_DB,
    // SQLITE_OPEN_MAIN_JOURNAL, SQLITE_OPEN_TEMP_DB, ...) fails with `code`, the system error
    // behind it being `system_errno`: after `skip` more of them succeeded, `times` times (-1: for
    // good). One rule at a time; a new one replaces it.
    void fail(operation_t operation, int file_kinds, int code, int system_errno, int skip = 0,
              int times = -1) {
        std::lock_guard<std::mutex> lock(mutex_);
        rule_ = rule_t{true, operation, file_kinds, code, system_errno, skip, times};
        failures_ = 0;
    }
    void heal() {
        std::lock_guard<std::mutex> lock(mutex_);
        rule_ = rule_t{};
    }
    int failures() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return failures_;
    }

private:
    struct rule_t {
        bool armed = false;
        operation_t operation = open;
        int file_kinds = 0;
        int code = SQLITE_OK;
        int system_errno = 0;
        int skip = 0;
        int times = 0;
    };

    // SQLite's handle of a file, with the real layer's handle right behind it.
    struct file_t {
        sqlite3_file base;
        faulty_vfs_t* owner;
        int kind;
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };

    // The failure an operation meets now, or SQLITE_OK.
    int strike(operation_t operation, int kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!rule_.armed || rule_.operation != operation || (rule_.file_kinds & kind) == 0 ||
            rule_.times == 0)
            return SQLITE_OK;
        if (rule_.skip > 0) {
            --rule_.skip;
            return SQLITE_OK;
        }
        if (rule_.times > 0)
            --rule_.times;
        ++failures_;
        last_errno_ = rule_.system_errno;
        errno = rule_.system_errno;
        return operation == open_read_only ? SQLITE_READONLY : rule_.code;
    }

    static faulty_vfs_t* owner(sqlite3_vfs* vfs) {
        return static_cast<faulty_vfs_t*>(vfs->pAppData);
    }
    static file_t* faulty(sqlite3_file* file) { return reinterpret_cast<file_t*>(file); }

    static int x_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                      int* out_flags) {
        faulty_vfs_t* self = owner(vfs);
        file_t* wrapper = faulty(file);
        std::memset(wrapper, 0, sizeof(file_t));
        const int kind = flags & kind_mask;
        if (const int failure = self->strike(open, kind))
            return failure;
        if ((flags & SQLITE_OPEN_READWRITE) != 0 && self->strike(open_read_only, kind)) {
            flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
        }
        const int result = self->real_->xOpen(self->real_, name, wrapper->real(), flags, out_flags);
        if (wrapper->real()->pMethods == nullptr)
            return result;
        wrapper->base.pMethods = &methods;
        wrapper->owner = self;
        wrapper->kind = kind;
        return result;
    }

    static int x_get_last_error(sqlite3_vfs* vfs, int size, char* text) {
        faulty_vfs_t* self = owner(vfs);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            if (self->last_errno_ != 0) {
                const int injected = self->last_errno_;
                self->last_errno_ = 0;
                return injected;
            }
        }
        return self->real_->xGetLastError ? self->real_->xGetLastError(self->real_, size, text) : 0;
    }

    static int x_close(sqlite3_file* file) {
        sqlite3_file* real = faulty(file)->real();
        return real->pMethods->xClose(real);
    }
    static int x_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
        sqlite3_file* real = faulty(file)->real();
        return real->pMethods->xRead(real, data, amount, offset);
    }
    static int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
        file_t* wrapper = faulty(file);
        if (const int failure = wrapper->owner->strike(write, wrapper->kind))
            return failure;
        return wrapper->real()->pMethods->xWrite(wrapper->real(), data, amount, offset);
    }
    static int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
        sqlite3_file* real = faulty(file)->real();
        return real->pMethods->xTruncate(real, size);
    }
    static int x_sync(sqlite3_file* file, int flags) {
        sqlite3_file* real = faulty(file)->real();
        return real->pMethods->xSync(real, flags);
    }
    static int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
        sqlite3_file* real = faulty(file)->real();
        return real->pMethods->xFileSize(real, size);
    }
    static int x_lock(sqlite3_file* file, int level) {
        sqlite3_file* real = faulty(file)->real();
        return real->pMethods->xLock(real, level);
    }
    static int x_unlock(sqlite3_file* file, int level) {
        sqlite3_file* real = faulty(file)->real();
        return real->pMethods->xUnlock(real, level);
    }
    static int x_check_reserved_lock(sqlite3_file* file, int* reserved) {
        sqlite3_file* real = faulty(file)->real();
        return real->pMethods->xCheckReservedLock(real, reserved);
    }
    static int x_file_control(sqlite3_file* file, int operation, void* argument) {
        sqlite3_file* real = faulty(file)->real();
        return real->pMethods->xFileControl(real, operation, argument);
    }
    static int x_sector_size(sqlite3_file* file) {
        sqlite3_file* real = faulty(file)->real();
        return real->pMethods->xSectorSize(real);
    }
    static int x_device_characteristics(sqlite3_file* file) {
        sqlite3_file* real = faulty(file)->real();
        return real->pMethods->xDeviceCharacteristics(real);
    }

    static constexpr int kind_mask = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_TEMP_DB |
                                     SQLITE_OPEN_TRANSIENT_DB | SQLITE_OPEN_MAIN_JOURNAL |
                                     SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL |
                                     SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_WAL;

    // Version 1: no shared memory and no memory mapping, so every page goes through xWrite.
    static inline const sqlite3_io_methods methods = {1,
                                                      &x_close,
                                                      &x_read,
                                                      &x_write,
                                                      &x_truncate,
                                                      &x_sync,
                                                      &x_file_size,
                                                      &x_lock,
                                                      &x_unlock,
                                                      &x_check_reserved_lock,
                                                      &x_file_control,
                                                      &x_sector_size,
                                                      &x_device_characteristics,
                                                      nullptr,
                                                      nullptr,
                                                      nullptr,
                                                      nullptr,
                                                      nullptr,
                                                      nullptr};

    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
    mutable std::mutex mutex_;
    rule_t rule_;
    int failures_ = 0;
    int last_errno_ = 0;
};

}  // namespace test
