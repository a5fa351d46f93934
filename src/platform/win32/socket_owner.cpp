// Windows: the owner of a loopback client's socket or of a listener. The TCP
// tables name the process that owns each socket; whose that process is comes
// from process_owner, which also answers for an elevated process of this
// user.
#include "platform/socket_owner.hpp"

// winsock2.h must come before windows.h, which security.hpp includes.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <array>
#include <cstring>
#include <vector>

#include "platform/win32/handle.hpp"
#include "platform/win32/security.hpp"
#include "platform/win32/utf.hpp"

namespace vemra::platform {
namespace {

namespace ip = boost::asio::ip;

// The whole table of one family and class; the table can grow between
// asking for its size and reading it, so this asks again.
std::optional<std::vector<unsigned char>> tcp_table(ULONG family, TCP_TABLE_CLASS table_class) {
  std::vector<unsigned char> buffer(16 * 1024);
  for (int attempt = 0; attempt < 5; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD rc = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, table_class, 0);
    if (rc == NO_ERROR) return buffer;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    buffer.resize(size + 4096);
  }
  return std::nullopt;
}

// Ports in the tables are in network byte order in the low 16 bits.
std::uint16_t table_port(DWORD port) { return ntohs(static_cast<u_short>(port)); }

const void* local_address(const MIB_TCPROW_OWNER_MODULE& row) { return &row.dwLocalAddr; }
const void* remote_address(const MIB_TCPROW_OWNER_MODULE& row) { return &row.dwRemoteAddr; }
const void* local_address(const MIB_TCP6ROW_OWNER_MODULE& row) { return row.ucLocalAddr; }
const void* remote_address(const MIB_TCP6ROW_OWNER_MODULE& row) { return row.ucRemoteAddr; }
const void* local_address(const MIB_TCPROW_OWNER_PID& row) { return &row.dwLocalAddr; }
const void* local_address(const MIB_TCP6ROW_OWNER_PID& row) { return row.ucLocalAddr; }

// The process that made a connection, and when the connection was made (a
// FILETIME count; 0 when the system does not say).
struct ConnectionOwner {
  DWORD pid = 0;
  ULONGLONG created = 0;
};

// The established connection whose own end is `own` and whose peer is
// `peer` (addresses as bytes in network order): pid 0 when there is none,
// nullopt when the table could not be read.
template <typename Table, std::size_t N>
std::optional<ConnectionOwner> connection_owner(ULONG family, const std::array<unsigned char, N>& own,
                                                std::uint16_t own_port, const std::array<unsigned char, N>& peer,
                                                std::uint16_t peer_port) {
  const auto table = tcp_table(family, TCP_TABLE_OWNER_MODULE_CONNECTIONS);
  if (!table) return std::nullopt;
  const auto* rows = reinterpret_cast<const Table*>(table->data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const auto& row = rows->table[i];
    if (row.dwState != MIB_TCP_STATE_ESTAB) continue;
    if (table_port(row.dwLocalPort) != own_port || table_port(row.dwRemotePort) != peer_port) continue;
    if (std::memcmp(local_address(row), own.data(), N) != 0 || std::memcmp(remote_address(row), peer.data(), N) != 0) {
      continue;
    }
    return ConnectionOwner{row.dwOwningPid, static_cast<ULONGLONG>(row.liCreateTimestamp.QuadPart)};
  }
  return ConnectionOwner{};
}

// The processes listening on `port` at `address` exactly, or failing that on
// the wildcard address: the ones a connection to `address` reaches (several
// when sockets share the port). Empty when none listens; nullopt when the
// table could not be read.
template <typename Table, std::size_t N>
std::optional<std::vector<DWORD>> listener_pids(ULONG family, const std::array<unsigned char, N>& address,
                                                std::uint16_t port) {
  const auto table = tcp_table(family, TCP_TABLE_OWNER_PID_LISTENER);
  if (!table) return std::nullopt;
  const std::array<unsigned char, N> any{};
  std::vector<DWORD> exact;
  std::vector<DWORD> wildcard;
  const auto* rows = reinterpret_cast<const Table*>(table->data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const auto& row = rows->table[i];
    if (table_port(row.dwLocalPort) != port) continue;
    if (std::memcmp(local_address(row), address.data(), N) == 0) exact.push_back(row.dwOwningPid);
    if (std::memcmp(local_address(row), any.data(), N) == 0) wildcard.push_back(row.dwOwningPid);
  }
  return exact.empty() ? wildcard : exact;
}

// An IPv4 client seen by a dual-stack listener has a v4-mapped address; its
// own socket is in the IPv4 table.
ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// When process `pid` started, as a FILETIME count; nullopt when it cannot be
// opened.
std::optional<ULONGLONG> process_started(DWORD pid) {
  const win32::Handle process{::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)};
  if (!process.valid()) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

ListenerOwner owner_of(DWORD pid) {
  if (pid == ::GetCurrentProcessId()) return ListenerOwner::ours;
  switch (win32::process_owner(pid)) {
    case win32::ProcessOwner::ours: return ListenerOwner::ours;
    case win32::ProcessOwner::other_user: return ListenerOwner::other_user;
    case win32::ProcessOwner::other_session: return ListenerOwner::other_session;
    case win32::ProcessOwner::unknown: break;
  }
  return ListenerOwner::unknown;
}

}  // namespace

std::optional<bool> peer_is_same_user(const ip::tcp::endpoint& local, const ip::tcp::endpoint& remote) {
  // The client's socket has the client's address as its own end.
  const ip::address client = unmapped(remote.address());
  const ip::address server = unmapped(local.address());
  std::optional<ConnectionOwner> owner;
  if (client.is_v4() && server.is_v4()) {
    owner = connection_owner<MIB_TCPTABLE_OWNER_MODULE>(AF_INET, client.to_v4().to_bytes(), remote.port(),
                                                        server.to_v4().to_bytes(), local.port());
  } else if (client.is_v6() && server.is_v6()) {
    owner = connection_owner<MIB_TCP6TABLE_OWNER_MODULE>(AF_INET6, client.to_v6().to_bytes(), remote.port(),
                                                         server.to_v6().to_bytes(), local.port());
  }
  if (!owner || owner->pid == 0) return std::nullopt;
  if (owner->pid == ::GetCurrentProcessId()) return true;
  // The table keeps the id of the process that made the socket. Once that
  // process has ended (its socket living on in a process that inherited it),
  // the id may name a newer, unrelated process: one that started after the
  // connection was made did not make it.
  if (owner->created != 0) {
    if (const auto started = process_started(owner->pid); started && *started > owner->created) return false;
  }
  switch (owner_of(owner->pid)) {
    case ListenerOwner::ours: return true;
    case ListenerOwner::other_user:
    case ListenerOwner::other_session: return false;
    case ListenerOwner::none:
    case ListenerOwner::unknown: break;
  }
  return std::nullopt;
}

namespace {

// The processes whose listeners a connection to `endpoint` reaches; nullopt
// when the tables could not be read.
std::optional<std::vector<DWORD>> listeners_of(const ip::tcp::endpoint& endpoint) {
  const ip::address address = unmapped(endpoint.address());
  std::optional<std::vector<DWORD>> pids;
  if (address.is_v4()) {
    pids = listener_pids<MIB_TCPTABLE_OWNER_PID>(AF_INET, address.to_v4().to_bytes(), endpoint.port());
    // A dual-stack socket on the IPv6 wildcard address takes IPv4
    // connections too, and is listed in the IPv6 table only.
    if (pids && pids->empty()) {
      pids = listener_pids<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, ip::address_v6::any().to_bytes(), endpoint.port());
    }
  } else {
    pids = listener_pids<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, address.to_v6().to_bytes(), endpoint.port());
  }
  return pids;
}

// The file name of process `pid`'s executable, from the system's list of
// processes, which names the processes of other users and sessions too
// without opening them; empty when the process is not listed.
std::string program_of(DWORD pid) {
  const win32::Handle snapshot{::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
  if (!snapshot.valid()) return {};
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == pid) return win32::narrow(entry.szExeFile);
  }
  return {};
}

}  // namespace

ListenerOwner listener_owner(const ip::tcp::endpoint& endpoint) {
  const auto pids = listeners_of(endpoint);
  if (!pids) return ListenerOwner::unknown;
  if (pids->empty()) return ListenerOwner::none;
  // Sockets that share a port split its connections among them: one of
  // someone else is enough to make the port someone else's.
  ListenerOwner verdict = ListenerOwner::ours;
  for (const DWORD pid : *pids) {
    const ListenerOwner o = owner_of(pid);
    if (o == ListenerOwner::other_user || o == ListenerOwner::other_session) return o;
    if (o != ListenerOwner::ours) verdict = ListenerOwner::unknown;
  }
  return verdict;
}

std::string listener_program(const ip::tcp::endpoint& endpoint) {
  const auto pids = listeners_of(endpoint);
  if (!pids) return {};
  for (const DWORD pid : *pids) {
    if (auto name = program_of(pid); !name.empty()) return name;
  }
  return {};
}

}  // namespace vemra::platform
