// Large Tally answers through the real connector, beside a plain HTTP
// download of the same bytes from the same tally-sim: once answered with a
// Content-Length and once ended by closing the connection, for each size.
// Two ways through: a cloud command (tally-sim answers it with a file of
// Tally-like export XML, the connector posts, cleans and returns it, and
// cloud-sim receives the result), and the legacy agent's POST /tally (the
// agent as the connector runs it, in agent_runner). Each row gives the time
// from the request to its last byte and the peak resident memory of the
// process that carried it, against the download and the answer's size.
//
//   bench_large_answer [MiB ...] [--ws] [--keyed] [--connector PATH]
//
// The sizes default to 100 and 400. --keyed adds, with Content-Length, a
// command with an idempotency key (cached, synced) and the same key again
// (answered from cache.db). --connector runs another build of the connector
// (say, an older one for a before-and-after). The session runs over TLS
// (wss, as in the product) unless --ws is given. Each row runs in a fresh
// process, so its peak is its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "cloud/messages.hpp"
#include "support/probes/process_probes.hpp"
#include "support/test_support.hpp"
#include "tally/sanitize.hpp"

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using vemra::test::count_of;

constexpr const char* k_export_request =
    "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Data</TYPE>"
    "<ID>Day Book</ID></HEADER><BODY><DESC><STATICVARIABLES><SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>"
    "</STATICVARIABLES></DESC></BODY></ENVELOPE>";

// A Day Book export as Tally writes it: CRLF line ends, quoted attributes,
// entities, tabs and names in Devanagari, German and with the rupee sign,
// numbered so that no two vouchers are the same bytes.
std::string day_book(std::size_t size) {
  std::string xml = "<ENVELOPE>\r\n<HEADER><TALLYREQUEST>Export Data</TALLYREQUEST></HEADER>\r\n<BODY><DATA>\r\n";
  xml.reserve(size + 1024);
  for (unsigned n = 1; xml.size() + 512 < size; ++n) {
    const std::string id = std::to_string(100000 + n);
    xml += " <TALLYMESSAGE xmlns:UDF=\"TallyUDF\">\r\n  <VOUCHER REMOTEID=\"7f3e-" + id +
           "\" VCHKEY=\"v-" + id + ":00000008\" VCHTYPE=\"Sales\" ACTION=\"Create\">\r\n"
           "   <DATE>20240" + std::to_string(1 + n % 9) + "15</DATE>\r\n"
           "   <PARTYLEDGERNAME>\xE0\xA4\xB6\xE0\xA4\xB0\xE0\xA5\x8D\xE0\xA4\xAE\xE0\xA4\xBE Traders &amp; Sons</PARTYLEDGERNAME>\r\n"
           "   <NARRATION>Inv. " + id + " \"M\xC3\xBC" "ller GmbH\"\tdue \xE2\x82\xB9" + std::to_string(n % 997) +
           ".50 &lt;net 30&gt;</NARRATION>\r\n"
           "   <ALLLEDGERENTRIES.LIST><LEDGERNAME>Sales @ 18%</LEDGERNAME><AMOUNT>" + std::to_string(n * 37 % 100000) +
           ".00</AMOUNT></ALLLEDGERENTRIES.LIST>\r\n  </VOUCHER>\r\n </TALLYMESSAGE>\r\n";
  }
  xml += "</DATA></BODY>\r\n</ENVELOPE>\r\n";
  return xml;
}

std::string sha256_hex_of_digest(const unsigned char* md, unsigned int len) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return hex;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return sha256_hex_of_digest(md, len);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Polls `pred` every 2 ms until it holds or `limit` passes.
template <typename F>
bool poll(F pred, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The port in the first line matching `re` of a process's output.
std::uint16_t port_from(const vemra::test::Process& p, const std::regex& re, const char* who) {
  std::uint16_t port = 0;
  if (!poll(
          [&] {
            std::smatch m;
            const std::string out = p.out();
            if (!std::regex_search(out, m, re)) return false;
            port = static_cast<std::uint16_t>(std::stoi(m[1]));
            return true;
          },
          20s)) {
    std::fprintf(stderr, "%s did not start: %s\n", who, p.err().c_str());
    std::exit(1);
  }
  return port;
}

// A plain HTTP download of the answer: the request sent, every byte read
// and dropped.
double download_seconds(std::uint16_t port, std::size_t expected) {
  CURL* h = curl_easy_init();
  std::size_t got = 0;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, k_export_request);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t n, void* user) {
    *static_cast<std::size_t*>(user) += size * n;
    return size * n;
  });
  const auto t0 = Clock::now();
  const CURLcode rc = curl_easy_perform(h);
  const double s = seconds(Clock::now() - t0);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK || got != expected) {
    std::fprintf(stderr, "download failed: %s, %zu of %zu bytes\n", curl_easy_strerror(rc), got, expected);
    std::exit(1);
  }
  return s;
}

// POST /tally through the agent: the time to the answer's last byte, with
// the answer's size and SHA-256 checked against `clean`'s.
double agent_seconds(std::uint16_t port, const std::string& token, std::size_t clean_size,
                     const std::string& clean_sha) {
  struct Received {
    std::size_t bytes = 0;
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
  } got;
  EVP_DigestInit_ex(got.sha, EVP_sha256(), nullptr);
  CURL* h = curl_easy_init();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/tally";
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  headers = curl_slist_append(headers, "Content-Type: text/xml");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, k_export_request);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* user) {
    auto* r = static_cast<Received*>(user);
    r->bytes += size * n;
    EVP_DigestUpdate(r->sha, data, size * n);
    return size * n;
  });
  const auto t0 = Clock::now();
  const CURLcode rc = curl_easy_perform(h);
  const double s = seconds(Clock::now() - t0);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(got.sha, md, &len);
  EVP_MD_CTX_free(got.sha);
  const std::string sha = sha256_hex_of_digest(md, len);
  if (rc != CURLE_OK || status != 200 || got.bytes != clean_size || sha != clean_sha) {
    std::fprintf(stderr, "agent call failed: %s, status %ld, %zu of %zu bytes%s\n", curl_easy_strerror(rc), status,
                 got.bytes, clean_size, sha == clean_sha ? "" : ", other bytes");
    std::exit(1);
  }
  return s;
}

bool can_connect(std::uint16_t port) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s{ioc};
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

struct Case {
  const char* name;
  std::optional<std::string> key;
  int run;  // the data directory: a later case with the same run and key is answered from its cache.db
};

struct Figures {
  double seconds = 0;
  long peak_kib = 0;
  long idle_peak_kib = 0;
  std::uintmax_t cache_bytes = 0;
  std::string sha256;
};

long peak_kib(int pid) {
  const auto kib = vemra::probes::peak_resident_memory_kib(pid);
  if (!kib) {
    std::fprintf(stderr, "%s\n", kib.error().message().c_str());
    std::exit(1);
  }
  return kib.value();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  bool tls = true;
  bool keyed = false;
  std::string binary = VEMRA_BINARY;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ws") {
      tls = false;
    } else if (a == "--keyed") {
      keyed = true;
    } else if (a == "--connector" && i + 1 < argc) {
      binary = argv[++i];
    } else {
      sizes.push_back(static_cast<std::size_t>(std::max(1, std::atoi(argv[i]))));
    }
  }
  if (sizes.empty()) sizes = {100, 400};
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  vemra::test::TempDir tmp;

  std::vector<std::string> cloud_args{CLOUD_SIM_BINARY, "--digest", "--follow", "--commands",
                                      (tmp.path() / "commands.txt").string()};
  vemra::test::write_file(tmp.path() / "commands.txt", "");
  if (tls) {
    vemra::test::Process openssl{{"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key", "-out", "server.pem",
                                  "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"},
                                 {},
                                 tmp.path()};
    if (openssl.wait(20s) != 0) {
      std::fprintf(stderr, "openssl failed: %s\n", openssl.err().c_str());
      return 1;
    }
    cloud_args.insert(cloud_args.end(), {"--cert", (tmp.path() / "server.pem").string(), "--key",
                                         (tmp.path() / "server.key").string()});
  }
  vemra::test::Process cloud{cloud_args};
  const std::uint16_t cloud_port = port_from(cloud, std::regex{"\"port\":([0-9]+)"}, "cloud-sim");
  const std::string cloud_url =
      (tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(cloud_port) + "/ws/connector";

  // One line per row: its name and figures, and per way and answer mode the
  // time per MiB at each size, for the comparison at the end.
  struct PerMib {
    std::string way;
    std::size_t mib;
    double ms_per_mib;
  };
  std::vector<PerMib> per_mib;
  int command_no = 0;
  int run_no = 0;

  for (const std::size_t mib : sizes) {
    const fs::path answer_file = tmp.path() / "answer.xml";
    std::string clean;
    std::size_t answer_size = 0;
    {
      const std::string xml = day_book(mib << 20);
      answer_size = xml.size();
      vemra::test::write_file(answer_file, xml);
      clean = vemra::tally::sanitize_xml(vemra::tally::repair_utf8(xml));
    }
    const std::string clean_sha = sha256_hex(clean);
    // The text the cloud must receive, byte for byte, for a command id.
    const auto expected_sha = [&](const std::string& id) {
      return sha256_hex(vemra::cloud::encode_client_message(
          vemra::cloud::CommandResult{id, "success", vemra::cloud::CommandOutput{clean}, std::nullopt}));
    };
    const double answer_mib = static_cast<double>(answer_size) / (1 << 20);

    for (const bool until_close : {false, true}) {
      std::vector<std::string> tally_args{TALLY_SIM_BINARY, "--answer", answer_file.string(), "--log",
                                          (tmp.path() / "tally.log").string()};
      if (until_close) tally_args.push_back("--until-close");
      vemra::test::Process tally{tally_args};
      const std::uint16_t tally_port =
          port_from(tally, std::regex{"listening on 127\\.0\\.0\\.1:([0-9]+)"}, "tally-sim");

      std::vector<double> downloads;
      for (int i = 0; i < 3; ++i) downloads.push_back(download_seconds(tally_port, answer_size));
      std::sort(downloads.begin(), downloads.end());
      const double download = downloads[1];

      struct Row {
        std::string name;
        Figures f;
        bool cache = false;
      };
      std::vector<Row> rows;

      // Cloud commands, each in a fresh connector.
      std::vector<Case> cases{{"cloud command", std::nullopt, ++run_no}};
      if (keyed && !until_close) {
        const int run = ++run_no;
        cases.push_back({"cloud command, key (cached, synced)", "big-key", run});
        cases.push_back({"cloud command, same key (cache.db)", "big-key", run});
      }
      for (const Case& c : cases) {
        const fs::path base = tmp.path() / ("run" + std::to_string(c.run));
        const fs::path data = base / "VemraAI" / "VuvuzAzidizaro";
        fs::create_directories(data);
        vemra::test::write_file(data / "config.toml", "tally_port = " + std::to_string(tally_port) +
                                                          "\ncloud_url = \"" + cloud_url +
                                                          "\"\nheartbeat_interval_secs = 3600\nlog_level = \"info\"\n"
                                                          "legacy_https = false\n");
        const std::size_t heartbeats_before = count_of(cloud.out(), "\"type\":\"heartbeat\"");
        vemra::test::Process connector{{binary},
                                       {{"LOCALAPPDATA", base.string()},
                                        {"SSL_CERT_FILE", (tmp.path() / "server.pem").string()},
                                        {"DISPLAY", std::nullopt},
                                        {"WAYLAND_DISPLAY", std::nullopt},
                                        {"NO_COLOR", "1"}}};
        if (!poll([&] { return count_of(cloud.out(), "\"type\":\"heartbeat\"") > heartbeats_before; }, 30s)) {
          std::fprintf(stderr, "the connector did not come up: %s\n", connector.err().c_str());
          return 1;
        }
        Figures f;
        f.idle_peak_kib = peak_kib(connector.pid());
        const std::string id = "big-" + std::to_string(++command_no);
        json cmd{{"type", "tally_command"}, {"command_id", id}, {"action", "export"}, {"company", "Alpha"},
                 {"xml", k_export_request}};
        cmd["idempotency_key"] = c.key ? json(*c.key) : json(nullptr);
        const std::string marker = "\"event\":\"command_result\"";
        const std::size_t results_before = count_of(cloud.out(), marker);
        {
          std::ofstream out{tmp.path() / "commands.txt", std::ios::app | std::ios::binary};
          out << cmd.dump() << "\n";
        }
        const auto t0 = Clock::now();
        if (!poll([&] { return count_of(cloud.out(), marker) > results_before; }, 600s)) {
          std::fprintf(stderr, "no result for %s\ncloud-sim: %s\n%s\n", id.c_str(),
                       cloud.out().substr(0, 4000).c_str(), cloud.err().c_str());
          return 1;
        }
        f.seconds = seconds(Clock::now() - t0);
        // The last result line: status, size and digest.
        const std::string out = cloud.out();
        const auto start = out.rfind("{\"bytes\"");
        const json r = json::parse(out.substr(start, out.find('\n', start) - start), nullptr, false);
        if (r.value("status", "") != "success" || r.value("command_id", "") != id) {
          std::fprintf(stderr, "unexpected result: %s\n", r.dump().c_str());
          return 1;
        }
        f.sha256 = r.value("sha256", "");
        f.peak_kib = peak_kib(connector.pid());
        std::error_code ec;
        f.cache_bytes = fs::file_size(data / "cache.db", ec) + fs::file_size(data / "cache.db-wal", ec);
        connector.request(vemra::probes::StopRequest::terminate);
        connector.wait(20s);
        // Checked once the connector is gone, so that it does not share the
        // machine with the check.
        if (f.sha256 != expected_sha(id)) {
          std::fprintf(stderr, "%s: the result's text differs from the one-piece encoding\n", c.name);
          return 1;
        }
        rows.push_back({c.name, f, true});
      }

      // The agent's POST /tally, in a fresh agent_runner.
      {
        const fs::path data = tmp.path() / ("agent" + std::to_string(++run_no));
        fs::create_directories(data);
        const std::uint16_t agent_port = vemra::test::free_port();
        vemra::test::Process agent{{AGENT_RUNNER_BINARY, "--data-dir", data.string(), "--port",
                                    std::to_string(agent_port), "--tally-port", std::to_string(tally_port)},
                                   {{"NO_COLOR", "1"}}};
        if (!poll([&] { return can_connect(agent_port); }, 30s)) {
          std::fprintf(stderr, "the agent did not come up: %s\n", agent.err().c_str());
          return 1;
        }
        std::string token = vemra::test::read_file(data / "token.txt");
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
        Figures f;
        f.idle_peak_kib = peak_kib(agent.pid());
        f.seconds = agent_seconds(agent_port, token, clean.size(), clean_sha);
        f.peak_kib = peak_kib(agent.pid());
        agent.request(vemra::probes::StopRequest::terminate);
        agent.wait(20s);
        rows.push_back({"agent POST /tally (HTTP/1.1)", f, false});
      }

      std::printf("\nTally answer of %.1f MiB %s; through the connector over %s (texts checked by SHA-256)\n",
                  answer_mib, until_close ? "without Content-Length (read to the end of the stream)"
                                          : "with Content-Length",
                  tls ? "wss" : "ws");
      std::printf("  %-38s %8.2f s   %6.1f ms/MiB   (median of 3: %.2f / %.2f / %.2f)\n",
                  "plain HTTP download from tally-sim", download, 1000 * download / answer_mib, downloads[0],
                  downloads[1], downloads[2]);
      std::printf("  %-38s %8s   %6s ms/MiB %6s   %9s   %8s   %s\n", "row", "time s", "", "x dl", "peak MiB",
                  "x answer", "cache.db + wal MiB");
      for (const Row& row : rows) {
        const double peak_mib = row.f.peak_kib / 1024.0;
        std::printf("  %-38s %8.2f   %6.1f        %6.2f   %9.1f   %8.2f   %s   (idle peak %.1f MiB)\n",
                    row.name.c_str(), row.f.seconds, 1000 * row.f.seconds / answer_mib, row.f.seconds / download,
                    peak_mib, peak_mib / answer_mib,
                    row.cache ? std::to_string(static_cast<double>(row.f.cache_bytes) / (1 << 20)).substr(0, 5).c_str()
                              : "-",
                    row.f.idle_peak_kib / 1024.0);
        per_mib.push_back({row.name + (until_close ? ", to the end" : ", with length"), mib,
                           1000 * row.f.seconds / answer_mib});
      }
      per_mib.push_back({std::string{"plain download"} + (until_close ? ", to the end" : ", with length"), mib,
                         1000 * download / answer_mib});
    }
  }

  if (sizes.size() > 1) {
    std::printf("\ntime per MiB at %zu MiB against %zu MiB\n", sizes.back(), sizes.front());
    for (const PerMib& large : per_mib) {
      if (large.mib != sizes.back()) continue;
      for (const PerMib& small : per_mib) {
        if (small.mib == sizes.front() && small.way == large.way) {
          std::printf("  %-52s %6.1f / %6.1f ms/MiB = %.2f x\n", large.way.c_str(), large.ms_per_mib,
                      small.ms_per_mib, large.ms_per_mib / small.ms_per_mib);
        }
      }
    }
  }
  std::printf("goal: time <= 1.50 x download, time per MiB at the largest size <= 1.20 x the smallest's, "
              "peak <= 1.20 x answer\n");
  return 0;
}
