/*
 * Runs a callback with descriptor 1 pointed at a new temporary file, then restores the descriptor
 * and returns what the file holds.
 */
#include "tree_helpers.h"

#include "harness/sandbox.h"

#include <fcntl.h>
#include <unistd.h>

namespace vt::test {

std::string stdout_of(const std::function<void()>& fn)
{
    static int n = 0;
    std::string path = vt::harness::make_temp_dir("stdout") + "/out" + std::to_string(n++);
    std::fflush(stdout);
    int saved = dup(1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
    fn();
    // Must precede the restore, or buffered text would miss the file.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return vt::harness::read_file(path);
}

} // namespace vt::test
