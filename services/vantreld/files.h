// The file system as the store uses it: descriptor and directory owners, reading a definitions
// or state file whole, and what writing the state file durably takes.
#pragma once

#include <dirent.h>

#include <memory>
#include <string>
#include <string_view>

namespace vtd {

// Owns a file descriptor (-1: none) and closes it when destroyed or reset.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (if any) and takes fd; the result of that close.
    int reset(int fd = -1);

  private:
    int fd_ = -1;
};

struct DirClose {
    void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirClose>;

// The whole content of a regular file of at most kMaxFileBytes (store.h); false with the reason.
// The open does not wait, and only what fstat shows to be a regular file is read.
bool read_regular(const std::string& path, std::string* out, std::string* error);

// Makes dir and its missing parents (mode 0755); true when it is (now) a directory.
bool make_dirs(const std::string& dir);

// Writes all of data, going on after EINTR; false with errno as the failed write left it.
bool write_all(int fd, std::string_view data);

// Syncs the directory that holds path, so that a rename into it lasts.
bool fsync_dir_of(const std::string& path);

} // namespace vtd
