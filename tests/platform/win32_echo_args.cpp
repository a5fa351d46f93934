// A helper for the Windows process tests: prints each argument it was given
// (as the system's own parser splits its command line) in UTF-8, one per
// line with its length first, so that blanks and line breaks show. Options:
// --exit N ends with status N; --stderr TEXT writes TEXT to standard error;
// --bulk N writes N bytes to both outputs, interleaved; --connect PORT
// connects to 127.0.0.1:PORT and waits until the peer closes.
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

void write(DWORD which, const std::string& text) {
  DWORD done = 0;
  ::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
}

void connect_and_wait(unsigned short port) {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(3);
  char c;
  ::recv(s, &c, 1, 0);
  ::closesocket(s);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = utf8(argv[i]);
    if (arg == "--exit" && i + 1 < argc) {
      status = std::atoi(utf8(argv[++i]).c_str());
    } else if (arg == "--stderr" && i + 1 < argc) {
      write(STD_ERROR_HANDLE, utf8(argv[++i]));
    } else if (arg == "--bulk" && i + 1 < argc) {
      const long n = std::atol(utf8(argv[++i]).c_str());
      const std::string block(4096, 'x');
      for (long done = 0; done < n; done += 4096) {
        write(STD_OUTPUT_HANDLE, block);
        write(STD_ERROR_HANDLE, block);
      }
    } else if (arg == "--connect" && i + 1 < argc) {
      connect_and_wait(static_cast<unsigned short>(std::atoi(utf8(argv[++i]).c_str())));
    } else {
      write(STD_OUTPUT_HANDLE, std::to_string(arg.size()) + ":" + arg + "\n");
    }
  }
  return status;
}
