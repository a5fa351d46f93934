// Throughput of the XML clean-up over a 64 MiB Tally-like export, in place
// and copying, beside memcpy over the same bytes in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/probes/heap.hpp"
#include "tally/sanitize.hpp"

namespace {

// A voucher export in Tally's style: indented tags, CRLF line ends, '&amp;'
// in some names, Devanagari and Latin names with diacritics, and now and then
// a raw control character or a reference to one.
std::string make_export(std::size_t size) {
  const char* parties[] = {"Shree Ganesh &amp; Sons", "K\xC4\x81veri Exports", "Alpha Traders Pvt Ltd",
                           "\xE0\xA4\xB6\xE0\xA5\x8D\xE0\xA4\xB0\xE0\xA5\x80 \xE0\xA4\xB0\xE0\xA4\xBE\xE0\xA4\xAE Stores",
                           "Mehta Brothers", "Sai Hardware", "Nandi Agro Products", "Bharat Steel Co"};
  std::string out = "<ENVELOPE>\r\n <HEADER>\r\n  <TALLYREQUEST>Import Data</TALLYREQUEST>\r\n </HEADER>\r\n"
                    " <BODY>\r\n  <IMPORTDATA>\r\n   <REQUESTDATA>\r\n";
  out.reserve(size + 4096);
  for (unsigned n = 0; out.size() < size; ++n) {
    const char* party = parties[n % std::size(parties)];
    char buf[2048];
    const int len = std::snprintf(
        buf, sizeof buf,
        "    <TALLYMESSAGE xmlns:UDF=\"TallyUDF\">\r\n"
        "     <VOUCHER REMOTEID=\"4b1c%08x-0001\" VCHKEY=\"4b1c%08x-0000aa4f:00000%03u\" VCHTYPE=\"Sales\" "
        "ACTION=\"Create\" OBJVIEW=\"Invoice Voucher View\">\r\n"
        "      <DATE>2024%02u%02u</DATE>\r\n"
        "      <GUID>4b1c%08x-0001-4c3a-9e51-2d6f7a8b9c01</GUID>\r\n"
        "      <NARRATION>Being goods sold to %s vide bill no. %u%s</NARRATION>\r\n"
        "      <VOUCHERTYPENAME>Sales</VOUCHERTYPENAME>\r\n"
        "      <VOUCHERNUMBER>%u</VOUCHERNUMBER>\r\n"
        "      <PARTYLEDGERNAME>%s</PARTYLEDGERNAME>\r\n"
        "      <PERSISTEDVIEW>Invoice Voucher View</PERSISTEDVIEW>\r\n"
        "      <ALLLEDGERENTRIES.LIST>\r\n"
        "       <LEDGERNAME>%s</LEDGERNAME>\r\n"
        "       <ISDEEMEDPOSITIVE>Yes</ISDEEMEDPOSITIVE>\r\n"
        "       <AMOUNT>-%u.%02u</AMOUNT>\r\n"
        "      </ALLLEDGERENTRIES.LIST>\r\n"
        "      <ALLLEDGERENTRIES.LIST>\r\n"
        "       <LEDGERNAME>Sales @ 18%%</LEDGERNAME>\r\n"
        "       <ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE>\r\n"
        "       <AMOUNT>%u.%02u</AMOUNT>\r\n"
        "      </ALLLEDGERENTRIES.LIST>\r\n"
        "     </VOUCHER>\r\n"
        "    </TALLYMESSAGE>\r\n",
        n, n, n % 1000, 1 + n % 12, 1 + n % 28, n, party, n,
        n % 97 == 0 ? "\x04" : n % 89 == 0 ? " &#x1F;" : "", n, party, party, 1000 + n % 9000, n % 100,
        1000 + n % 9000, n % 100);
    out.append(buf, static_cast<std::size_t>(len));
  }
  out += "   </REQUESTDATA>\r\n  </IMPORTDATA>\r\n </BODY>\r\n</ENVELOPE>\r\n";
  return out;
}

template <typename F>
double best_seconds(int rounds, F&& f) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  // Keep freed blocks in the heap so every round reuses mapped pages: the
  // figures then measure the copying and scanning, not the kernel's page
  // faults (which the "fresh" line below shows on their own).
  vemra::probes::keep_freed_memory();
  constexpr std::size_t k_size = 64u << 20;
  constexpr int k_rounds = 15;
  const std::string text = make_export(k_size);
  const double mb = static_cast<double>(text.size()) / 1e6;

  // The machine may be shared: the measurements alternate round by round so
  // all see the same load, and the best round of each counts. The in-place
  // form works on a copy of the export made before the clock starts, as the
  // connector works on the answer it received.
  std::size_t kept = 0;
  std::vector<char> dst(text.size());
  std::memset(dst.data(), 1, dst.size());
  std::string work;
  work.reserve(text.size());
  double t_sanitize = 1e9, t_memcpy = 1e9, t_in_place = 1e9;
  for (int round = 0; round < k_rounds; ++round) {
    t_sanitize = std::min(t_sanitize, best_seconds(1, [&] {
      const std::string out = vemra::tally::sanitize_xml(text);
      kept = out.size();
    }));
    work.assign(text);
    t_in_place = std::min(t_in_place, best_seconds(1, [&] {
      vemra::tally::sanitize_xml_in_place(work);
      asm volatile("" : : "r"(work.data()) : "memory");
    }));
    if (work.size() != kept) {
      std::fprintf(stderr, "in place kept %zu bytes, the copying form %zu\n", work.size(), kept);
      return 1;
    }
    // memcpy into a buffer whose pages are already mapped: the bare copy.
    t_memcpy = std::min(t_memcpy, best_seconds(1, [&] {
      std::memcpy(dst.data(), text.data(), text.size());
      asm volatile("" : : "r"(dst.data()) : "memory");
    }));
  }

  // An answer with nothing to remove: the in-place form only reads it.
  std::string clean = vemra::tally::sanitize_xml(text);
  const std::size_t clean_size = clean.size();
  const double t_clean = best_seconds(k_rounds, [&] {
    vemra::tally::sanitize_xml_in_place(clean);
    asm volatile("" : : "r"(clean.data()) : "memory");
  });
  if (clean.size() != clean_size) {
    std::fprintf(stderr, "a clean text lost bytes\n");
    return 1;
  }

  // A copy into newly mapped pages, as a first call in a process pays.
  const double t_copy = best_seconds(3, [&] {
    const vemra::probes::FreshPages fresh{text.size()};
    std::memcpy(fresh.data(), text.data(), text.size());
    asm volatile("" : : "r"(fresh.data()) : "memory");
  });

  const double t_baseline = best_seconds(k_rounds, [&] {
    const std::string out = vemra::tally::detail::sanitize_xml_baseline(text);
    asm volatile("" : : "r"(out.data()) : "memory");
  });

  const double t_repair = best_seconds(k_rounds, [&] {
    const std::string out = vemra::tally::repair_utf8(text);
    asm volatile("" : : "r"(out.data()) : "memory");
  });

  std::printf("input: %.1f MB Tally-like export, %zu bytes removed by the clean-up\n", mb, text.size() - kept);
  std::printf("sanitize_xml_in_place: %8.0f MB/s\n", mb / t_in_place);
  std::printf("  on a clean answer:    %8.0f MB/s\n", mb / t_clean);
  std::printf("sanitize_xml (copy):  %8.0f MB/s\n", mb / t_sanitize);
  std::printf("  without AVX2:        %8.0f MB/s\n", mb / t_baseline);
  std::printf("memcpy (mapped dst):  %8.0f MB/s\n", mb / t_memcpy);
  std::printf("memcpy (fresh pages): %8.0f MB/s\n", mb / t_copy);
  std::printf("repair_utf8 (valid):  %8.0f MB/s\n", mb / t_repair);
  std::printf("ratio in place/memcpy: %.2f (goal >= 1.00)\n", t_memcpy / t_in_place);
  std::printf("ratio copy/memcpy:     %.2f\n", t_memcpy / t_sanitize);
  return 0;
}
