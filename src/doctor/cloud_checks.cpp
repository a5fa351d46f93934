// The cloud checks' driver: the cloud URL and the choice of proxy, then the
// probe over the URL's kind of stream; and the pure helpers the probe uses.
#include "doctor/cloud_checks.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "tray/registration.hpp"

namespace vemra::doctor {

// Settles how the cloud service will be reached, then returns six results whatever happened on the
// way. check_cloud names the steps, parses the URL and picks the proxy; if either cannot be used,
// it returns before anything connects. Otherwise one of the two probes writes into the same array
// of steps. The other functions are plain conversions for message texts: a Date header to a time,
// a clock difference to words, an identity to a registration link.
void skip_from(CloudSteps& steps, Step from, const std::string& why) {
  // The enum value is the array index: starting from TCP (2) covers 2 to 5 and leaves DNS and
  // PROXY alone. Earlier outcomes in that range are overwritten, so a Fail to be kept must lie
  // before `from` or be set afterwards.
  for (int i = from; i < STEP_COUNT; ++i) {
    steps[static_cast<std::size_t>(i)].outcome = Outcome::Skip;
    steps[static_cast<std::size_t>(i)].detail = why;
  }
}

std::vector<Check> check_cloud(const CloudInputs& in) {
  CloudSteps steps;
  // The order must match Step. A step added there without a name here would leave a null pointer
  // for the loop below to assign to a std::string.
  const std::array<const char*, STEP_COUNT> names{"cloud_dns", "proxy", "cloud_tcp", "cloud_tls", "cloud_websocket",
                                                   "cloud_auth"};
  for (std::size_t i = 0; i < steps.size(); ++i) steps[i].name = names[i];
  auto done = [&] { return std::vector<Check>(steps.begin(), steps.end()); };

  auto url = cloud::parse_cloud_url(in.cloud_url);
  if (!url) {
    // No step stands for the URL itself, so its failure is charged to the first one.
    steps[DNS].outcome = Outcome::Fail;
    steps[DNS].detail = fmt::format(
        "cloud_url \"{}\" is not a usable ws:// or wss:// address ({}): set cloud_url in config.toml to the "
        "cloud service's address (the default is {})",
        in.cloud_url, url.error().message(), DEFAULT_CLOUD_URL);
    skip_from(steps, PROXY, "not tried: cloud_url is not usable");
    return done();
  }
  auto proxy = net::proxy_for(in.cloud_proxy, url->tls, url->host, in.system);
  if (!proxy) {
    // Only the detail is set, because a Check starts out as Skip.
    steps[DNS].detail = "not tried: no connection is made while cloud_proxy is not usable";
    steps[PROXY].outcome = Outcome::Fail;
    steps[PROXY].detail = fmt::format(
        "{}: set cloud_proxy in config.toml to nothing (direct), \"system\", or http://[user:password@]host:port",
        proxy.error().message());
    skip_from(steps, TCP, "not tried: cloud_proxy is not usable");
    return done();
  }

  ProbeInput probe;
  probe.url = url.value();
  probe.cloud_url = in.cloud_url;
  probe.proxy = proxy.value();
  probe.identity = in.identity;
  probe.claim_session = in.claim_session;
  probe.step_limit = in.step_limit;
  const bool system = in.cloud_proxy == "system";
  if (probe.proxy) {
    probe.proxy_origin = system ? "the system's setting" : "the cloud_proxy setting";
  } else {
    steps[PROXY].outcome = Outcome::Pass;
    steps[PROXY].detail =
        system ? fmt::format("none: cloud_proxy = \"system\" and the system's setting names no proxy for {}; "
                             "direct connection",
                             probe.url.host)
               : "none: cloud_proxy is empty; direct connection";
  }
  // Both probes run to their end before returning, so the steps can be copied out straight after.
  if (probe.url.tls) {
    run_tls_probe(probe, steps);
  } else {
    run_plain_probe(probe, steps);
  }
  return done();
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view t) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters in fixed places.
  if (t.size() != 29 || t[3] != ',' || t[4] != ' ' || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' || t[19] != ':' ||
      t[22] != ':' || t[25] != ' ' || t.substr(26) != "GMT") {
    return std::nullopt;
  }
  // Gives -1 at the first character that is not a digit, which the range checks below then reject.
  auto number = [&](std::size_t at, std::size_t len) -> int {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const auto m = months.find(t.substr(8, 3));
  const int day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
            second = number(23, 2);
  // A match must start on a multiple of three: "Nov" is found at 30 and becomes month 11, while
  // "anF" is found at 1 and is refused. Second 60 is let through for leap seconds and rolls into
  // the next minute.
  if (m == std::string_view::npos || m % 3 != 0 || day < 1 || year < 0 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(m / 3 + 1)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // The day's upper limit depends on month and year, so 30 Feb is caught only here.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
}

std::string clock_offset_text(std::chrono::system_clock::time_point local,
                              std::chrono::system_clock::time_point server) {
  // The Date header has whole seconds: a second either way is no offset.
  const auto diff = std::chrono::duration_cast<std::chrono::seconds>(local - server).count();
  // The cast to seconds cut the fraction off, so a difference of 1.9 s still counts as agreement.
  if (std::llabs(diff) <= 1) return "the computer's clock agrees with the server's Date";
  std::string text = fmt::format("the computer's clock is {} s {} the server's Date", std::llabs(diff),
                                 diff > 0 ? "ahead of" : "behind");
  // Certificates are checked against the local clock: a wrong one makes a
  // valid certificate look expired or not yet valid.
  if (std::llabs(diff) > 300) text += ": set the computer's date and time right";
  return text;
}

std::string registration_hint(const std::string& cloud_url, const identity::ConnectorIdentity& identity) {
  return fmt::format("register this connector at {} (the tray's \"Pair with Vemra\" opens the same page), then "
                     "run the doctor again",
                     tray::registration_url(tray::web_origin(cloud_url), identity.id(), identity.public_key_base64()));
}

}  // namespace vemra::doctor
