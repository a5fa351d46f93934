// The start-up sequence: settings, data directory, log, shared records,
// threads, then the tray (or a headless wait when there is no display).
#include "app/main.hpp"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <openssl/provider.h>

#include "agent/agent.hpp"
#include "agent/auth.hpp"
#include "config/config.hpp"
#include "config/data_dir.hpp"
#include "core/utf8_path.hpp"
#include "log/fatal.hpp"
#include "log/log.hpp"
#include "core/shared_status.hpp"
#include "cloud/reconnect.hpp"
#include "identity/identity.hpp"
#include "platform/crash_dumps.hpp"
#include "platform/files.hpp"
#include "platform/instance_lock.hpp"
#include "platform/notice.hpp"
#include "platform/platform.hpp"
#include "store/command_store.hpp"
#include "tally/local_tally.hpp"
#include "tray/tray.hpp"
#include "update/updater.hpp"

namespace vemra {
namespace {

using log::TARGET_MAIN;

// What the calls to Tally tell about listeners of other users or sessions
// on the Tally port: the start and the end of refusing one go to the log,
// and the first start is also shown (the user sees only "Tally offline"
// otherwise).
void report_listener_notice(const tally::ListenerNotice& notice) {
  const std::string text = tally::notice_text(notice);
  if (notice.kind == tally::ListenerNotice::Kind::owner_unknown) return log::debug(log::TARGET_WSS, "{}", text);
  log::warn(log::TARGET_WSS, "{}", text);
  static std::once_flag shown;
  if (notice.kind == tally::ListenerNotice::Kind::refusing) {
    std::call_once(shown, [&] { platform::show_notice_detached(PRODUCT_NAME, text); });
  }
}

[[noreturn]] void wait_headless() {
  log::warn(TARGET_MAIN, "no display available; running headless without a tray icon (stop with SIGINT or SIGTERM)");
  for (;;) std::this_thread::sleep_for(std::chrono::hours{24});
}

}  // namespace

void run_connector(StartupHooks hooks) {
  platform::ignore_broken_pipes();
  // Termination signals end the process with status 0 after the queued log
  // lines reach the file; set up before any other thread so all inherit the mask.
  platform::handle_termination_signals([](int) { quit_now(); });

  // OpenSSL 3 loads its default provider on first use; loading it here
  // makes the choice explicit. A provider already loaded is fine.
  OSSL_PROVIDER_try_load(nullptr, "default", 1);

  // Settings, before the directory exists and before any log.
  const Config config = load_config();

  // The data directory.
  const std::filesystem::path dir = data_dir();
  if (auto made = create_data_dir(dir); !made) fatal("create data dir", made.error().message());

  // The log, before the one-copy check so that a refused second copy
  // leaves its reason there too: appending a line is safe beside a running
  // copy, which the cache and the agent's port are not.
  auto guard = log::init_logging(dir, config.log_level);
  if (!guard) fatal("init logging", guard.error().message());
  static log::LogGuard keep_log = std::move(guard).value();

  // One connector per user: two would both answer the cloud's commands and
  // race each other over re-delivered keys in the cache. The check comes
  // before the cache and the agent's port are touched; the lock is
  // held until the process ends.
  auto instance = platform::InstanceLock::try_acquire(dir / INSTANCE_LOCK_FILE);
  if (!instance) fatal("lock data dir", instance.error().message());
  if (instance->outcome() != platform::InstanceLock::Outcome::Acquired) {
    fatal("lock data dir",
          fmt::format("another copy of the connector is already running for this user (data directory {})",
                      utf8_of(dir)),
          EXIT_ALREADY_RUNNING,
          // Windows 11 puts a new program's icon under the overflow arrow
          // until the user pins it: say where to look.
          fmt::format("{} is already running for this user: its icon is in the notification area at the right "
                      "of the taskbar, beside the clock. If you do not see it there, click the ^ arrow beside the "
                      "icons to show the hidden ones.",
                      PRODUCT_NAME));
  }
  static platform::InstanceLock keep_instance = std::move(instance).value();

  const update::Version version = hooks.version ? *hooks.version : *update::parse_version(PRODUCT_VERSION);
  if (hooks.version) {
    log::info(TARGET_MAIN, "{} v{} starting", PRODUCT_NAME, version.text);
  } else {
    log::info(TARGET_MAIN, "{} starting", PRODUCT_TITLE);
  }
  // Started as administrator (an installer run that way, say), the files it
  // makes would belong to the administrators, and a normal start of the
  // same user may then be refused them.
  if (platform::running_elevated()) {
    log::warn(TARGET_MAIN,
              "the connector was started with administrator rights: what it creates in the data directory then "
              "belongs to the Administrators group rather than to you; quit it and start it again from the Start "
              "menu or by logging on");
  }
  // A directory made before the first start (to put config.toml in place)
  // has the mode it was made with; ours is made owner-only as a new one is.
  // One of another user is left as it is (the doctor names it).
  if (auto narrowed = platform::restrict_own_directory(dir); !narrowed) {
    log::warn(TARGET_MAIN, "cannot make the data directory {} readable by its owner only: {}", utf8_of(dir),
              narrowed.error().message());
  } else if (narrowed.value()) {
    log::info(TARGET_MAIN, "the data directory {} was open to other users; it is now readable by its owner only",
              utf8_of(dir));
  }

  // What came of an update the previous run started installing.
  update::review_last_install(dir, version);

  // Crash reports for support: a crash from here on leaves a dump in the
  // crashes folder, and the newest one an earlier run left is named once.
  const std::filesystem::path crashes = dir / crash_dumps::FOLDER;
  if (auto installed = platform::install_crash_handler(crashes); !installed) {
    log::warn(TARGET_MAIN, "crash reports are off: {}", installed.error().message());
  }
  const platform::CrashDumpReview crash_review = platform::review_crash_dumps(crashes);
  for (const std::string& problem : crash_review.problems) log::warn(TARGET_MAIN, "crash reports: {}", problem);
  if (crash_review.unreported) {
    log::warn(TARGET_MAIN, "the connector ended abnormally last time; a crash report was saved: {}",
              utf8_of(*crash_review.unreported));
  }

  // Identity: loaded, or generated and written.
  auto identity =
      std::make_shared<const identity::ConnectorIdentity>(identity::ConnectorIdentity::load_or_create(dir));
  // Whether the identity files are there now, for the tray.
  const bool paired = identity::exists(dir);
  log::info(TARGET_MAIN, "connector_id: {}", identity->id());
  log::info(TARGET_MAIN, "tally_port: {}", config.tally_port);

  // The command store under its lock.
  auto opened = store::CommandStore::open(dir);
  if (!opened) fatal(opened.error().step, opened.error().detail);
  auto store = std::make_shared<store::LockedStore>();
  store->store = std::move(opened).value();
  // The 30-day purge, before any other thread can use the store.
  {
    std::lock_guard lock(store->mutex);
    store->store->purge_expired();
  }

  // Before the first call to Tally, which the cloud link makes.
  tally::process_listener_refusals().set_sink(report_listener_notice);

  // Shared records.
  auto status = std::make_shared<SharedStatus>(paired);
  auto shared_config = std::make_shared<const Config>(config);

  // The cloud link on its own thread, with handles to the four records and
  // the mark of a running command, which the updater waits for.
  auto activity = std::make_shared<CommandActivity>();
  cloud::spawn_cloud_link(cloud::CloudLinkHandles{identity, shared_config, store, status, activity});

  // Signed updates, when this build has a feed and the user has not turned
  // them off.
  auto feed = hooks.update_feed ? hooks.update_feed : update::built_in_feed();
  if (feed && config.auto_update) {
    update::spawn_updater(std::move(*feed), version, dir, shared_config, activity, hooks.first_update_check);
  }

  // The legacy local agent, when enabled and its token is available.
  if (config.legacy_https) {
    auto token = agent::load_or_create_token();
    if (!token) {
      log::error(TARGET_MAIN, "pairing token setup failed: {}", token.error().message());
      agent::report_agent_unavailable(agent::AGENT_ADDRESS, "pairing token setup failed: " + token.error().message());
    } else {
      log::info(TARGET_MAIN, "legacy HTTPS agent on 127.0.0.1:9100 (v1 compat)");
      agent::spawn_agent(std::move(token).value(), config.tally_port);
    }
  }

  if (hooks.after_start) hooks.after_start();
  if (hooks.beside_tray) hooks.beside_tray(status, tray::product_actions(status, *identity, config.cloud_url));

  // Tray, or a headless wait when no windowing system can be used.
  if (platform::display_available()) {
    const Error why = tray::run_tray(status, identity, config.cloud_url);
    log::warn(TARGET_MAIN, "cannot start the tray: {}", why.message());
  }
  wait_headless();
}

}  // namespace vemra
