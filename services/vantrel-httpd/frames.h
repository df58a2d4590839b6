// Messages between vantrel-httpd's processes: the unprivileged front that speaks HTTP and the
// root workers and event process that call the library. A message is a list of byte strings:
// a 32-bit little-endian count, then each string as a 32-bit little-endian length and its
// bytes. Both ends are ours, but a worker still checks every length against kMaxFrame before it
// allocates, so a fault in the front cannot make a root process allocate without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vt::httpd {

using Message = std::vector<std::string>;

inline constexpr size_t kMaxFrame = size_t{16} << 20;
inline constexpr size_t kMaxFields = 65536;

// The bytes of one message.
std::string encode_message(const Message& m);
// One whole message from the front of buf: 1 and the message with *used its length, 0 when
// more bytes are needed, -1 when buf cannot begin a valid message.
int decode_message(std::string_view buf, Message& out, size_t* used);

// Blocking helpers on a stream socket, restarted on EINTR. false on any failure or end of file.
bool write_all(int fd, std::string_view bytes);
bool send_message(int fd, const Message& m);
// Reads one message; deadline_ms < 0 waits without a bound. false on failure, end of file or
// time-out (errno ETIMEDOUT).
bool receive_message(int fd, Message& out, int deadline_ms);

} // namespace vt::httpd
