// What the vantreld fuzz targets share: the daemon's log, a state directory of the run's own,
// the store loaded from examples/device.defs once, an in-memory input file for the readers that
// take a path, the report of a finding and the check that every parameter decodes to its value.
#pragma once

#include "store.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace vtfuzz {

// Sets up the daemon's log: with FUZZ_VERBOSE set everything on standard error, else only what
// is critical (warnings about malformed input would be most of a run's output). Returns whether
// FUZZ_VERBOSE is set.
bool setup_log();

// A directory of this run's own for state files, in memory if it can be; removed at exit.
const std::string& state_dir();

// examples/device.defs as loaded, for copying into every input. It is never asked for a
// listing, so it holds no cached lists whose pointers a copy would share.
const vtd::Store& pristine();

// An in-memory file whose path the readers take, rewritten with every input.
class InputFile {
  public:
    explicit InputFile(const char* name);
    void write(const uint8_t* data, size_t size);
    const std::string& path() const { return path_; }

  private:
    int fd_ = -1;
    std::string path_;
};

[[noreturn]] void finding(const char* what, const std::string& detail = std::string());

// Every parameter's name and value; a finding when one is missing from the listing of root, when
// its encoded element, the get answer, does not decode to its type and value, or when its type
// or constraint refuses that value.
std::map<std::string, std::string> checked_values(vtd::Store& store);

} // namespace vtfuzz
