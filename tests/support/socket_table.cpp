/*
 * Looks up a TCP connection in the kernel's /proc/net/tcp table. It tells whether a process holds
 * a descriptor for that socket by reading the process's /proc/<pid>/fd links. Only IPv4 is
 * handled.
 */
#include "tests/support/socket_table.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace test_support {
namespace {

// An address and port as /proc/net/tcp writes them: hexadecimal, the IPv4 address in network order
// read as a word of this (little-endian) machine.
std::string TableEndpoint(const std::string& address, int port) {
  in_addr parsed{};
  // An address that does not parse gives an empty endpoint, which matches no row.
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return {};
  char text[32];
  std::snprintf(text, sizeof(text), "%08X:%04X", parsed.s_addr, port);
  return text;
}

}  // namespace

std::string TcpSocketInode(const std::string& local_address, int local_port,
                           const std::string& remote_address, int remote_port) {
  const std::string local = TableEndpoint(local_address, local_port);
  const std::string remote = TableEndpoint(remote_address, remote_port);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, skip, inode;
    fields >> slot >> from >> to;
    if (from != local || to != remote) continue;
    // Six columns lie between the remote endpoint and the inode. The table's heading line never
    // matches the endpoints.
    for (int i = 0; i < 6; ++i) fields >> skip;
    fields >> inode;
    if (!inode.empty() && inode != "0") return inode;  // 0: a connection in TIME_WAIT
  }
  return {};
}

bool HoldsSocket(pid_t process, const std::string& inode) {
  if (inode.empty()) return false;
  const std::string wanted = "socket:[" + inode + "]";
  std::error_code error;
  // With an error code, a missing or unreadable fd folder, as for an exited process, ends the loop
  // and gives false instead of throwing.
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/fd", error)) {
    std::error_code unreadable;
    // A link that cannot be read yields an empty path, which never matches.
    if (std::filesystem::read_symlink(entry.path(), unreadable).string() == wanted) return true;
  }
  return false;
}

}  // namespace test_support
