// Windows: the owner of a loopback client's socket. The TCP tables name the
// process that owns each connection; that process's token names its user,
// compared with ours.
#include "platform/socket_owner.hpp"

// winsock2.h must come before windows.h, which security.hpp includes.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <array>
#include <cstring>
#include <vector>

#include "platform/win32/security.hpp"

namespace vemra::platform {
namespace {

namespace ip = boost::asio::ip;

// The whole table of one family with owning process ids; the table can grow
// between asking for its size and reading it, so this asks again.
std::optional<std::vector<unsigned char>> tcp_table(ULONG family) {
  std::vector<unsigned char> buffer(16 * 1024);
  for (int attempt = 0; attempt < 5; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD rc = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc == NO_ERROR) return buffer;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    buffer.resize(size + 4096);
  }
  return std::nullopt;
}

// Ports in the tables are in network byte order in the low 16 bits.
std::uint16_t table_port(DWORD port) { return ntohs(static_cast<u_short>(port)); }

const void* local_address(const MIB_TCPROW_OWNER_PID& row) { return &row.dwLocalAddr; }
const void* remote_address(const MIB_TCPROW_OWNER_PID& row) { return &row.dwRemoteAddr; }
const void* local_address(const MIB_TCP6ROW_OWNER_PID& row) { return row.ucLocalAddr; }
const void* remote_address(const MIB_TCP6ROW_OWNER_PID& row) { return row.ucRemoteAddr; }

// Process id of the established connection whose own end is `own` and whose
// peer is `peer` (addresses as bytes in network order): 0 when there is
// none, nullopt when the table could not be read.
template <typename Table, std::size_t N>
std::optional<DWORD> owner_in(ULONG family, const std::array<unsigned char, N>& own, std::uint16_t own_port,
                              const std::array<unsigned char, N>& peer, std::uint16_t peer_port) {
  const auto table = tcp_table(family);
  if (!table) return std::nullopt;
  const auto* rows = reinterpret_cast<const Table*>(table->data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const auto& row = rows->table[i];
    if (row.dwState != MIB_TCP_STATE_ESTAB) continue;
    if (table_port(row.dwLocalPort) != own_port || table_port(row.dwRemotePort) != peer_port) continue;
    if (std::memcmp(local_address(row), own.data(), N) != 0 || std::memcmp(remote_address(row), peer.data(), N) != 0) {
      continue;
    }
    return row.dwOwningPid;
  }
  return DWORD{0};
}

// An IPv4 client seen by a dual-stack listener has a v4-mapped address; its
// own socket is in the IPv4 table.
ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

std::optional<bool> peer_is_same_user(const ip::tcp::endpoint& local, const ip::tcp::endpoint& remote) {
  // The client's socket has the client's address as its own end.
  const ip::address client = unmapped(remote.address());
  const ip::address server = unmapped(local.address());
  std::optional<DWORD> pid;
  if (client.is_v4() && server.is_v4()) {
    pid = owner_in<MIB_TCPTABLE_OWNER_PID>(AF_INET, client.to_v4().to_bytes(), remote.port(), server.to_v4().to_bytes(),
                                           local.port());
  } else if (client.is_v6() && server.is_v6()) {
    pid = owner_in<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, client.to_v6().to_bytes(), remote.port(),
                                            server.to_v6().to_bytes(), local.port());
  }
  if (!pid || *pid == 0) return std::nullopt;
  if (*pid == ::GetCurrentProcessId()) return true;
  const auto ours = win32::current_user_sid();
  if (!ours) return std::nullopt;
  // A process that cannot be opened (gone, or protected from us) leaves
  // the owner unknown.
  const auto theirs = win32::process_user_sid(*pid);
  if (!theirs) return std::nullopt;
  return ::EqualSid(const_cast<BYTE*>(ours->data()), const_cast<BYTE*>(theirs->data())) != FALSE;
}

}  // namespace vemra::platform
