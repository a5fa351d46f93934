// Throughput and peak memory of the cloud messages with multi-megabyte XML:
// encoding a command_result that carries a 16 MiB Tally answer, and decoding
// a tally_command that carries 16 MiB of XML. Memory is counted by replacing
// the global allocation functions, so the figure is what the operation itself
// allocates on top of what existed before it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "cloud/messages.hpp"
#include "support/probes/heap.hpp"

namespace {

std::atomic<std::size_t> g_current{0};
std::atomic<std::size_t> g_peak{0};

void note_alloc(void* p) {
  if (p == nullptr) return;
  const std::size_t now = g_current.fetch_add(vemra::probes::allocation_size(p)) + vemra::probes::allocation_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  g_current.fetch_sub(vemra::probes::allocation_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using namespace vemra::cloud;
using Clock = std::chrono::steady_clock;

constexpr std::size_t PAYLOAD = 16u << 20;
constexpr int ROUNDS = 10;

// Tally-like export XML: attributes in quotes, CRLF line ends, entities and
// non-ASCII names, so the encoder has escapes to write.
std::string tally_xml(std::size_t size) {
  const std::string voucher =
      "<VOUCHER REMOTEID=\"a1b2c3d4-0001\" VCHTYPE=\"Payment\" ACTION=\"Create\">\r\n"
      "  <DATE>20240401</DATE>\r\n"
      "  <PARTYLEDGERNAME>M\xC3\xBCller &amp; S\xC3\xB6hne Pvt. Ltd.</PARTYLEDGERNAME>\r\n"
      "  <NARRATION>Being \"advance\" paid\tvia NEFT</NARRATION>\r\n"
      "  <AMOUNT>-125000.00</AMOUNT>\r\n"
      "</VOUCHER>\r\n";
  std::string xml = "<ENVELOPE>\r\n";
  xml.reserve(size + voucher.size());
  while (xml.size() + voucher.size() + 13 < size) xml += voucher;
  xml += "</ENVELOPE>\r\n";
  xml.resize(size, ' ');
  return xml;
}

struct Figures {
  double mb_per_s;  // MiB of payload per second
  std::size_t peak_extra;
};

constexpr double GOAL_GB_PER_S = 2.0;

template <typename F>
Figures measure(F&& op) {
  double best = 1e100;
  std::size_t peak_extra = 0;
  for (int i = 0; i < ROUNDS; ++i) {
    const std::size_t before = g_current.load();
    g_peak.store(before);
    const auto t0 = Clock::now();
    op();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::min(best, secs);
    peak_extra = std::max(peak_extra, g_peak.load() - before);
  }
  return {static_cast<double>(PAYLOAD) / (1024.0 * 1024.0) / best, peak_extra};
}

void report(const char* what, const Figures& f) {
  const double gb_per_s = f.mb_per_s * 1024.0 * 1024.0 / 1e9;
  std::printf("%-46s %6.2f GB/s (%s %.1f GB/s goal)   peak %6.1f MiB = %.2f x payload\n", what, gb_per_s,
              gb_per_s >= GOAL_GB_PER_S ? "meets the" : "below the", GOAL_GB_PER_S,
              static_cast<double>(f.peak_extra) / (1024.0 * 1024.0),
              static_cast<double>(f.peak_extra) / static_cast<double>(PAYLOAD));
}

}  // namespace

int main() {
  const std::string xml = tally_xml(PAYLOAD);

  const ClientMessage result = CommandResult{"cmd-1", "success", CommandOutput{xml}, std::nullopt};
  std::size_t encoded_size = 0;
  const Figures enc = measure([&] {
    const std::string text = encode_client_message(result);
    encoded_size = text.size();
  });

  // The tally_command text as the cloud would send it: the same XML, escaped.
  const std::string escaped = encode_client_message(ChallengeResponse{xml});
  const std::size_t start = escaped.find("\"signature\":") + 12;
  const std::string field = escaped.substr(start, escaped.size() - start - 1);  // the quoted string
  const std::string command = R"({"type":"tally_command","command_id":"cmd-1","action":"import","company":"Acme",)"
                              R"("idempotency_key":"k-1","xml":)" + field + "}";
  std::size_t decoded_size = 0;
  const Figures dec = measure([&] {
    auto r = decode_server_message(command);
    if (!r.ok()) {
      std::fprintf(stderr, "decode failed: %s\n", r.error().message().c_str());
      std::exit(1);
    }
    decoded_size = std::get<TallyCommand>(r.value()).xml.size();
  });
  if (decoded_size != xml.size()) {
    std::fprintf(stderr, "decoded %zu bytes, expected %zu\n", decoded_size, xml.size());
    return 1;
  }

  std::printf("payload: %zu bytes of XML (%.1f MiB); JSON text: %zu bytes; best of %d rounds\n", xml.size(),
              static_cast<double>(xml.size()) / (1024.0 * 1024.0), encoded_size, ROUNDS);
  report("encode command_result (16 MiB raw_response)", enc);
  report("decode tally_command (16 MiB xml)", dec);
  return 0;
}
