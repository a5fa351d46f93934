// Test helpers: temporary directories, processes, polling, free ports.
#include "support/test_support.hpp"

#include <boost/asio/ip/tcp.hpp>

#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

namespace vemra::test {

// Gives tests temporary folders, small file and environment helpers, polling, and child processes
// whose output can be read back. A Process sends its child's output and error streams to files in
// a temporary folder of its own, and its readers load those files afresh at each call. The offline
// and wine helpers build on that: they run a Process of their own to check or prepare something,
// then hand back an argument list or an error text. Program lookups go through PATH or a fixed
// list of system folders, and both accept a candidate by the same executable check.
TempDir::TempDir() {
  static const char k_chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937_64 rng{(static_cast<std::uint64_t>(seed()) << 32) ^ seed()};
  // Both bounds are inclusive and the array ends with a NUL: 36 characters make a size of 37, so
  // the last index picked is 35.
  std::uniform_int_distribution<std::size_t> pick{0, sizeof k_chars - 2};
  const auto base = std::filesystem::temp_directory_path();
  // create_directory reports false when the name exists already, so two
  // programs never share a folder.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "vemra-test-";
    for (int i = 0; i < 10; ++i) name += k_chars[pick(rng)];
    std::error_code ec;
    if (std::filesystem::create_directory(base / name, ec)) {
      path_ = base / name;
      std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
      return;
    }
    // False without an error means the name is taken, so the loop tries another; a real error
    // would only repeat, so it ends the search.
    if (ec) throw std::runtime_error("cannot create a folder in " + base.string() + ": " + ec.message());
  }
  throw std::runtime_error("no free temporary folder name in " + base.string());
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only leftovers removable again before deleting.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a folder only when it is next incremented, so a locked folder is opened
    // up here before its contents are listed.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

// Matches do not overlap: "aa" occurs once in "aaa". The part must not be empty, since the search
// moves on by its length.
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in{path, std::ios::binary};
  return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out{path, std::ios::binary | std::ios::trunc};
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Gives 0 for a path that is missing or cannot be examined, so such a path never passes as private
// below.
unsigned mode_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return 0;
  return static_cast<unsigned>(status.permissions() & std::filesystem::perms::mask);
}

bool is_executable(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  return (status.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
         fs::perms::none;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    // The last check catches a condition that came true after the previous one; even a zero
    // timeout tests it.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
  }
}

std::optional<std::string> find_tool(const std::string& name) {
  const auto path = platform::environment_variable("PATH");
  const std::string dirs = path ? *path : "/usr/bin:/bin";
  // For "/usr/bin:/bin" the pieces start at 0 and 9, and the next start, 14, is past the size of
  // 13 and ends the loop.
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::filesystem::path candidate = std::filesystem::path{dirs.substr(start, end - start)} / name;
    if (is_executable(candidate)) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

long current_process_id() { return probes::current_process_id(); }

void set_env(const std::string& name, const std::optional<std::string>& value) {
  platform::set_environment_variable(name, value);
}

std::optional<std::string> get_env(const std::string& name) { return platform::environment_variable(name); }

bool owner_only(const std::filesystem::path& path) { return platform::only_current_user_may_access(path); }

#ifdef _WIN32
// Windows has no modes: the access list is the whole story.
bool private_file(const std::filesystem::path& path) { return owner_only(path); }
bool private_dir(const std::filesystem::path& path) { return owner_only(path); }
#else
bool private_file(const std::filesystem::path& path) { return mode_of(path) == 0600; }
bool private_dir(const std::filesystem::path& path) { return mode_of(path) == 0700; }
#endif

// Port 0 lets the system choose. The acceptor closes on return, so the number is free but not
// reserved: bind it soon.
unsigned short free_port() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor{ioc, {boost::asio::ip::address_v4::loopback(), 0}};
  return acceptor.local_endpoint().port();
}

Process::Process(const std::vector<std::string>& argv, const Env& env, const std::filesystem::path& workdir) {
  probes::ChildOptions options;
  options.argv = argv;
  options.env = env;
  options.out_file = capture_.path() / "stdout";
  options.err_file = capture_.path() / "stderr";
  options.workdir = workdir;
  child_ = std::make_unique<probes::ChildProcess>(options);
}

namespace {

// Looks in fixed folders whatever PATH says, including the sbin ones, which a user's PATH may
// leave out.
std::optional<std::string> find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    const std::filesystem::path p = std::filesystem::path{dir} / name;
    if (is_executable(p)) return p.string();
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> offline_prefix() {
  const auto unshare = find_program("unshare");
  const auto ip = find_program("ip");
  if (!unshare || !ip) return std::nullopt;
  // unshare replaces itself with the shell, which replaces itself with the
  // program: the child's pid is the program's, so signals reach it.
  std::vector<std::string> prefix{*unshare, "--map-root-user", "--net", "/bin/sh", "-c",
                                  *ip + " link set lo up && exec \"$0\" \"$@\""};
  // Finding the tools is not enough, as the system may refuse new namespaces, so a harmless
  // program is run through the prefix first.
  std::vector<std::string> probe = prefix;
  probe.push_back("/bin/true");
  Process p{probe};
  if (p.wait(std::chrono::seconds{10}) != 0) return std::nullopt;
  return prefix;
}

}  // namespace

std::optional<std::vector<std::string>> offline(const std::vector<std::string>& argv) {
  // Worked out once per process, so later calls skip the trial run and a refusal also stands until
  // the process ends.
  static const std::optional<std::vector<std::string>> prefix = offline_prefix();
  if (!prefix) return std::nullopt;
  std::vector<std::string> out = *prefix;
  // The shell takes the first word after its script as $0 and the rest as $@, so the program must
  // come first, followed by its arguments.
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Returns an empty string on success, otherwise what failed. Without a template the prefix path
// itself goes unused: env must point wine at it.
std::string make_wine_prefix(const std::filesystem::path& prefix, const Process::Env& env) {
  using namespace std::chrono_literals;
  // The marker file must be there too, so a template folder without it is passed over and wine
  // sets up the prefix itself.
  if (const auto pristine = get_env("VEMRA_WINE_TEMPLATE");
      pristine && !pristine->empty() && std::filesystem::exists(std::filesystem::path{*pristine} / ".complete")) {
    // The prefix must not exist yet, or cp would put the copy inside it as a subfolder.
    Process copy{{find_program("cp").value_or("cp"), "-a", *pristine, prefix.string()}};
    if (copy.wait(120s) == 0) return {};
    return "copying the wine prefix " + *pristine + " failed: " + copy.err();
  }
  const auto wine = find_tool("wine");
  if (!wine) return "wine is not installed";
  Process boot{{*wine, "wineboot", "-i"}, env};
  if (boot.wait(300s) != 0) return "wineboot -i failed: " + boot.err();
  // Wine's own processes finish setting the prefix up after wineboot ends.
  if (const auto server = find_tool("wineserver")) {
    Process settle{{*server, "-w"}, env};
    settle.wait(60s);
  }
  return {};
}

// Ends the child (if still running) before its capture folder goes.
Process::~Process() = default;

std::string Process::out() const { return read_file(capture_.path() / "stdout"); }
std::string Process::err() const { return read_file(capture_.path() / "stderr"); }

}  // namespace vemra::test
