#pragma once

#include <sys/types.h>

#include <string>

namespace test_support {

// The inode of the TCP socket from `local_address`:`local_port` to `remote_address`:`remote_port`
// (dotted IPv4 addresses) in the system's table of TCP sockets (/proc/net/tcp); empty when the
// table has none, such as a connection that has been reset.
std::string TcpSocketInode(const std::string& local_address, int local_port,
                           const std::string& remote_address, int remote_port);

// Whether process `process` has a descriptor of the socket whose inode is `inode`.
bool HoldsSocket(pid_t process, const std::string& inode);

}  // namespace test_support
