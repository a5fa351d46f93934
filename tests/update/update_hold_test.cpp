// Windows: the installer the updater checked is the one it starts. From its
// SHA-256 check until the installer has started, the package is held open,
// so that no other program of the user can write, replace or delete it in
// between; after that it is let go.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "feed_server.hpp"
#include "support/test_support.hpp"
#include "update/updater.hpp"

namespace vemra::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(InstallerHold, NoOtherProgramCanSwapTheInstallerBeforeItStarts) {
  test::TempDir tmp;
  const fs::path folder = tmp.path() / "updates";
  fs::create_directories(folder);
  const std::string installer = "MZ" + std::string(20000, 'i');
  Offer offer{*parse_version("0.3.0"), Package{"https://feed.example/setup.exe", installer.size(), {}}};
  const std::string hex = test::sha256_hex(installer);
  for (std::size_t i = 0; i < offer.package.sha256.size(); ++i) {
    offer.package.sha256[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  // Downloaded by an earlier check: checked again, then started.
  const fs::path package = folder / package_file_name(offer.version, PLATFORM_WINDOWS);
  test::write_file(package, installer);

  UpdaterEnv env;
  env.running = *parse_version("0.2.0");
  env.platform = std::string{PLATFORM_WINDOWS};
  env.busy_poll = 1ms;
  int swaps_refused = 0;
  // What another program of the user tries while the updater waits for a
  // command to end, and again while the installer is being started.
  auto try_to_swap = [&] {
    std::error_code ec;
    fs::remove(package, ec);
    swaps_refused += ec ? 1 : 0;
    swaps_refused += std::ofstream(package, std::ios::binary | std::ios::app) ? 0 : 1;
    test::write_file(tmp.path() / "evil.exe", "MZ evil");
    fs::rename(tmp.path() / "evil.exe", package, ec);
    swaps_refused += ec ? 1 : 0;
  };
  int polls = 0;
  env.command_running = [&] {
    if (polls++ == 0) try_to_swap();
    return polls == 1;
  };
  std::vector<std::string> started;
  env.start = [&](const platform::Command& c) {
    try_to_swap();
    started.push_back(test::read_file(c.program));
    return Status{Unit{}};
  };

  EXPECT_EQ(take_offer(offer, folder, env), CheckOutcome::Applied);
  EXPECT_EQ(swaps_refused, 6);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0] == installer);
  // Let go once the installer has started: it may replace itself, and the
  // user may delete it.
  std::error_code ec;
  fs::remove(package, ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace vemra::update
