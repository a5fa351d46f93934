// One update check, the package on disk, and the updater's thread.
#include "update/updater.hpp"

#include <array>
#include <random>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/hex.hpp"
#include "core/text.hpp"
#include "core/utf8_path.hpp"
#include "log/log.hpp"
#include "platform/files.hpp"
#include "platform/pinned_file.hpp"
#include "platform/process.hpp"
#include "update/schedule.hpp"

namespace vemra::update {
namespace {

namespace fs = std::filesystem;
using log::TARGET_UPDATE;

// Lets a unique_ptr free the digest context on every way out of sha256_of_file.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The SHA-256 of the file's bytes from where it stands to its end.
Result<Sha256> sha256_of(platform::PinnedFile& file) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Error{"SHA-256 is not available"};
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    auto n = file.read(buf);
    if (!n) return n.error();
    if (*n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), *n) != 1) return Error{"SHA-256 failed"};
  }
  Sha256 out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1 || n != out.size()) return Error{"SHA-256 failed"};
  return out;
}

// The package at `path`, held open from here on (platform::PinnedFile) and
// checked through that open file, when its size and SHA-256 are the
// manifest's; otherwise why not. What the installer later runs by this
// path is then the file checked: on Windows no other program can write,
// replace or delete it while it is held.
Result<platform::PinnedFile> hold_verified(const fs::path& path, const Package& package) {
  auto held = platform::PinnedFile::open(path);
  if (!held) return Error{fmt::format("cannot open {}: {}", utf8_of(path), held.error().message())};
  const auto size = held->size();
  if (!size) return Error{fmt::format("cannot read {}: {}", utf8_of(path), size.error().message())};
  if (*size != package.size) {
    return Error{fmt::format("its size {} is not the manifest's {}", *size, package.size)};
  }
  const auto digest = sha256_of(*held);
  if (!digest) return Error{fmt::format("cannot read {}: {}", utf8_of(path), digest.error().message())};
  if (*digest != package.sha256) {
    return Error{fmt::format("SHA-256 {} does not match the manifest's {}", hex_encode(*digest), hex_encode(package.sha256))};
  }
  return std::move(held).value();
}

// One warning for a check that failed.
CheckOutcome failed(std::string_view text) {
  log::warn(TARGET_UPDATE, "update check failed: {}", text);
  return CheckOutcome::Failed;
}

// The trimming takes off the newline that check_for_update writes after the version. With no file,
// as before the first offer, there is no version, and judge_feed compares with the running one
// alone.
std::optional<Version> read_accepted(const fs::path& file) {
  auto text = platform::read_file(file);
  if (!text) return std::nullopt;
  return parse_version(trim_ascii_whitespace(*text));
}

// Packages of other versions left from earlier checks.
void remove_other_packages(const fs::path& folder, const fs::path& keep) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator{folder, ec}) {
    const std::string name = utf8_of(entry.path().filename());
    if (entry.path() != keep && name.rfind("vemra-tally-connector-", 0) == 0) (void)platform::remove_file(entry.path());
  }
}

// What follows a verified package. The package manager owns a Debian
// installation, so there the user is told where the package is published
// and its SHA-256, never the file in the updates folder: every program of
// this user may write there, so a file installed as root from it could be
// anything by then. On Windows the installer runs silently as this user,
// closes this program, installs and starts the new version; the caller
// holds `package` open (hold_verified) until this returns, so the program
// started is the file checked.
Status hand_over(const Offer& offer, const fs::path& package, const fs::path& folder, const UpdaterEnv& env) {
  const Version& version = offer.version;
  if (env.platform != PLATFORM_WINDOWS) {
    log::info(TARGET_UPDATE,
              "update {} is available (signed and verified); install it as an administrator from {}, after "
              "checking that its SHA-256 is {}",
              version.text, offer.package.url, hex_encode(offer.package.sha256));
    return Unit{};
  }
  if (auto failed = platform::read_file(folder / std::string{FAILED_FILE}); failed) {
    if (const auto v = parse_version(trim_ascii_whitespace(*failed)); v && compare(*v, version) == 0) {
      return Error{fmt::format("update {} did not install before; it is not tried again by itself (the installer "
                               "is {})",
                               version.text, utf8_of(package))};
    }
  }
  // The installer closes this program: not in the middle of a command.
  while (env.command_running()) std::this_thread::sleep_for(env.busy_poll);
  const fs::path attempt = folder / std::string{ATTEMPT_FILE};
  if (auto written = platform::write_private_file(attempt, env.running.text + " " + version.text + "\n"); !written) {
    return Error{fmt::format("cannot write {}: {}", utf8_of(attempt), written.error().message())};
  }
  log::info(TARGET_UPDATE, "installing update {} (from {}); the connector restarts", version.text, env.running.text);
  log::flush();
  if (auto started = env.start(platform::Command{utf8_of(package), {"/S"}}); !started) {
    (void)platform::remove_file(attempt);
    return Error{fmt::format("cannot start the installer {}: {}", utf8_of(package), started.error().message())};
  }
  return Unit{};
}

}  // namespace

std::string_view this_platform() {
#ifdef _WIN32
  return PLATFORM_WINDOWS;
#else
  return PLATFORM_LINUX_DEB;
#endif
}

// The version is part of the name, so a kept .part file is only resumed for the version it was
// begun for.
std::string package_file_name(const Version& version, std::string_view platform) {
  if (platform == PLATFORM_WINDOWS) return fmt::format("vemra-tally-connector-{}-setup.exe", version.text);
  if (platform == PLATFORM_LINUX_DEB) return fmt::format("vemra-tally-connector-{}.deb", version.text);
  return fmt::format("vemra-tally-connector-{}.pkg", version.text);
}

std::optional<Feed> feed_with_key(std::string_view manifest_url, std::string_view key_base64) {
  auto key = decode_public_key(key_base64);
  if (!key) {
    log::error(TARGET_UPDATE, "updates are off: the update key built into this program is refused ({})",
               key.error().message());
    return std::nullopt;
  }
  return Feed{std::string{manifest_url}, *key};
}

std::optional<Feed> built_in_feed() {
#if defined(VEMRA_UPDATE_URL) && defined(VEMRA_UPDATE_PUBLIC_KEY)
  // Configuring refused a bad key already; a build made around that check
  // is refused here.
  return feed_with_key(VEMRA_UPDATE_URL, VEMRA_UPDATE_PUBLIC_KEY);
#else
  return std::nullopt;
#endif
}

CheckOutcome check_for_update(const Feed& feed, const fs::path& data_dir, const UpdaterEnv& env) {
  auto manifest = fetch_text(feed.manifest_url, MANIFEST_LIMIT, env.fetch);
  if (!manifest) return failed(manifest.error().message());
  // Anything but the 64 raw bytes is refused by the judgement below; a
  // little more is read so that it can say so.
  auto signature = fetch_text(feed.manifest_url + ".sig", 1024, env.fetch);
  if (!signature) return failed(signature.error().message());

  const fs::path folder = data_dir / std::string{UPDATES_FOLDER};
  const fs::path accepted_file = folder / std::string{ACCEPTED_FILE};
  const std::optional<Version> accepted = read_accepted(accepted_file);
  const Verdict verdict = judge_feed(
      FeedInputs{*manifest, *signature, feed.key, env.running, accepted, env.platform});
  if (const auto* refused = std::get_if<Refused>(&verdict)) {
    log::warn(TARGET_UPDATE, "update refused: {}", refused->reason);
    return CheckOutcome::Refused;
  }
  if (std::holds_alternative<NothingNew>(verdict)) return CheckOutcome::NothingNew;
  const Offer& offer = std::get<Offer>(verdict);

  if (auto made = platform::make_private_directory(folder); !made) {
    return failed(fmt::format("cannot create {}: {}", utf8_of(folder), made.error().message()));
  }
  // Remembered before anything else is done with the offer: from now on an
  // older manifest is a replay, even if this download never completes.
  if (!accepted || compare(offer.version, *accepted) > 0) {
    if (auto written = platform::write_private_file(accepted_file, offer.version.text + "\n"); !written) {
      return failed(fmt::format("cannot write {}: {}", utf8_of(accepted_file), written.error().message()));
    }
  }

  return take_offer(offer, folder, env);
}

CheckOutcome take_offer(const Offer& offer, const fs::path& folder, const UpdaterEnv& env) {
  const fs::path package = folder / package_file_name(offer.version, env.platform);
  fs::path part = package;
  part += ".part";
  // One downloaded by an earlier check is checked again; the file stays
  // held until the installer has started.
  auto held = hold_verified(package, offer.package);
  if (!held) {
    (void)platform::remove_file(package);
    if (auto got = download_to(offer.package.url, part, offer.package.size, env.fetch); !got) {
      return failed(fmt::format("download of {}: {}", offer.version.text, got.error().message()));
    }
    if (auto moved = platform::replace_file(part, package); !moved) {
      return failed(fmt::format("cannot rename {}: {}", utf8_of(part), moved.error().message()));
    }
    held = hold_verified(package, offer.package);
    if (!held) {
      (void)platform::remove_file(package);
      return failed(fmt::format("download of {} from {}: {}; the file was deleted", offer.version.text,
                                offer.package.url, held.error().message()));
    }
  }
  remove_other_packages(folder, package);
  if (auto handed = hand_over(offer, package, folder, env); !handed) return failed(handed.error().message());
  return CheckOutcome::Applied;
}

void review_last_install(const fs::path& data_dir, const Version& running) {
  const fs::path folder = data_dir / std::string{UPDATES_FOLDER};
  const fs::path attempt = folder / std::string{ATTEMPT_FILE};
  auto text = platform::read_file(attempt);
  if (!text) return;
  (void)platform::remove_file(attempt);
  const std::string_view line = trim_ascii_whitespace(*text);
  const auto space = line.find(' ');
  const auto from = parse_version(line.substr(0, space == std::string_view::npos ? 0 : space));
  const auto to = parse_version(space == std::string_view::npos ? std::string_view{} : line.substr(space + 1));
  if (!from || !to) return;
  if (compare(*to, running) == 0) {
    log::info(TARGET_UPDATE, "updated from {} to {}", from->text, to->text);
    return;
  }
  log::warn(TARGET_UPDATE,
            "the installation of update {} did not complete (this is {}); it is not tried again by itself, "
            "a newer update is",
            to->text, running.text);
  (void)platform::write_private_file(folder / std::string{FAILED_FILE}, to->text + "\n");
}

// The thread is detached and may outlive the caller, so it owns all it uses, by value or through a
// shared_ptr.
void spawn_updater(Feed feed, Version running, fs::path data_dir, std::shared_ptr<const Config> config,
                   std::shared_ptr<CommandActivity> activity, std::optional<std::chrono::milliseconds> first_check) {
  auto body = [feed = std::move(feed), running = std::move(running), data_dir = std::move(data_dir),
               config = std::move(config), activity = std::move(activity), first_check] {
    platform::set_thread_name("vemra-update");
    UpdaterEnv env;
    env.running = running;
    // Copied once, when the thread starts, and used for every later check.
    env.fetch.proxy_setting = config->cloud_proxy;
    env.command_running = [activity] { return activity->running(); };
    // Seeded per process, so that the delays differ between installations.
    std::mt19937_64 random{std::random_device{}()};
    using Clock = CheckSchedule::Clock;
    CheckSchedule schedule = first_check ? CheckSchedule::first_at(Clock::now() + *first_check)
                                         : CheckSchedule{Clock::now(), random()};
    for (;;) {
      const auto step = schedule.next(Clock::now(), activity->running());
      if (const auto* wait = std::get_if<CheckSchedule::WaitUntil>(&step)) {
        // After waking, the schedule is asked again instead of checking at once, since a command
        // may have begun meanwhile.
        std::this_thread::sleep_until(wait->when);
        continue;
      }
      try {
        check_for_update(feed, data_dir, env);
      } catch (const std::exception& e) {
        // Nothing the feed serves may end the program.
        log::warn(TARGET_UPDATE, "update check failed: {}", e.what());
      }
      // Counted from the end of the check, so a long download isn't followed at once by another
      // check. It comes after the try block, so an exception also leads to the usual wait.
      schedule.checked(Clock::now(), random());
    }
  };
  try {
    // The std::thread constructor throws system_error when the system can't start a thread.
    std::thread{std::move(body)}.detach();
  } catch (const std::system_error& e) {
    // The connector works without updates; the next start tries again.
    log::warn(TARGET_UPDATE, "cannot start the updater: {}", e.what());
  }
}

}  // namespace vemra::update
