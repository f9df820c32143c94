#pragma once
// Unix-socket helpers shared by the application and the privileged helper: the socket address,
// receive timeouts, peer credentials and one-message sends and receives that may carry one
// descriptor (SCM_RIGHTS).
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace TunIO {

// Longest socket path in bytes; one more byte is the terminating zero. Kept at the limit of the
// smallest Unix socket address in use, so one data directory works everywhere.
inline constexpr size_t maxPathBytes = 103;
// Receive buffer for the text of one message.
inline constexpr size_t bufferBytes = 1024;

// The Unix socket address of `path`; nothing when the path is empty, longer than
// `maxPathBytes` or holds a zero byte.
std::optional<sockaddr_un> address(std::string_view path);

// Calls `callback` with a pointer to a copy of the address and its length; gives its result
// (for bind and connect).
int withAddress(const sockaddr_un& address,
                const std::function<int(const sockaddr*, socklen_t)>& callback);

// Writes to a closed peer must not raise SIGPIPE. Here every send passes MSG_NOSIGNAL, so the
// socket itself needs no option; kept so callers mark their sockets where the protocol does.
void noSigpipe(int fd);

// Receive timeout in whole seconds (0: none); sends have no timeout. False when it cannot be set.
bool setTimeout(int fd, int seconds);

// The effective user id of the process at the other end of a connected Unix socket.
std::optional<uid_t> peerUid(int fd);

// Sends one message: the text's bytes (an empty text as one zero byte), with `fd` attached when
// it is not negative. True only when every byte was sent. A lone zero byte reads back as "".
bool send(int sock, std::string_view text, int fd = -1);

// One received message. `fd` is a descriptor that came with it (close-on-exec, owned by the
// caller, who must close it), else -1.
struct Message {
    std::string text;  // valid UTF-8, invalid sequences replaced
    int fd = -1;
};
// Receives one message; nothing when the peer closed, on a timeout or on any other error.
std::optional<Message> recv(int sock);

// The bytes as valid UTF-8, every ill-formed byte replaced by U+FFFD (GLib's rule, so that the
// privileged helper, which shares this, needs no ICU).
std::string validText(std::string_view bytes);

}  // namespace TunIO
