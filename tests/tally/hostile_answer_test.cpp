// Answers that another program listening on Tally's port could give: each
// ends the call in an Http error, the memory the call takes stays bounded (a
// cap on this thread turns any larger allocation into std::bad_alloc), no
// request goes anywhere but the address that answered, and the process goes
// on.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "support/memory_cap.hpp"
#include "tally/fake_tally.hpp"
#include "tally/tally_client.hpp"
#include "tally/tally_exchange.hpp"

namespace vemra::tally {
namespace {

using test::FakeTally;
using test::Request;
using test::Response;

const TallyLimits k_fast{std::chrono::milliseconds{2000}, std::chrono::milliseconds{10000},
                         std::chrono::milliseconds{2000}};

// What the calling thread may take through operator new during a call. An
// answer's storage takes pages of its own once it passes 8 MiB, beyond this
// cap's reach: a cap of 4 MiB is met while it still grows on the heap.
constexpr std::size_t k_cap = 4 << 20;

// `zeros` zero bytes as one gzip member, packed piece by piece: about a
// thousandth of its unpacked size.
std::string gzip_of_zeros(std::size_t zeros) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string piece(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  for (std::size_t left = zeros; left > 0 || z.avail_in > 0;) {
    if (z.avail_in == 0) {
      const std::size_t n = std::min(left, piece.size());
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
      z.avail_in = static_cast<uInt>(n);
      left -= n;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    deflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = deflate(&z, Z_FINISH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  deflateEnd(&z);
  return out;
}

std::string gzip_answer(const std::string& packed) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Encoding: gzip\r\nContent-Length: " +
         std::to_string(packed.size()) + "\r\n\r\n" + packed;
}

// Where a hostile answer may point: the port that answered and another
// program's port beside it.
struct Ports {
  std::uint16_t own = 0;
  std::uint16_t other = 0;
};

std::string port_text(std::uint16_t port) { return std::to_string(port); }

Response redirect_to(const std::string& location) { return Response{307, "", "text/plain", {{"Location", location}}}; }

struct Hostile {
  const char* name;
  std::function<Response(const Ports&)> answer;
  std::function<std::string(const Ports&)> error;  // the error's whole display text, or a part of it
  std::size_t max_peak;                            // the most the call may hold at once
};

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

const std::string k_bomb = gzip_of_zeros(std::size_t{256} << 20);

const Hostile k_hostile[] = {
    {"announced 1 GiB, sent a few bytes",
     [](const Ports&) {
       Response r;
       r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n<ENVELOPE>";
       return r;
     },
     [](const Ports&) { return std::string{"Transferred a partial file"}; }, 1 << 20},
    {"gzip of 256 MiB of zeros",
     [](const Ports&) {
       Response r;
       r.raw = gzip_answer(k_bomb);
       return r;
     },
     [](const Ports&) { return std::string{"HTTP call to Tally failed: Out of memory (unpacking the answer)"}; },
     k_cap},
    {"redirect to another host",
     [](const Ports& p) { return redirect_to("http://127.0.0.2:" + port_text(p.own) + "/next"); },
     [](const Ports& p) {
       return "HTTP call to Tally failed: Redirect refused: http://127.0.0.2:" + port_text(p.own) +
              "/next is not on localhost:" + port_text(p.own);
     },
     1 << 20},
    {"redirect to another port of localhost",
     [](const Ports& p) { return redirect_to("http://localhost:" + port_text(p.other) + "/"); },
     [](const Ports& p) { return "Redirect refused: http://localhost:" + port_text(p.other) + "/"; }, 1 << 20},
    {"redirect to another address of localhost",
     [](const Ports& p) { return redirect_to("http://[::1]:" + port_text(p.own) + "/"); },
     [](const Ports& p) { return "Redirect refused: http://[::1]:" + port_text(p.own) + "/"; }, 1 << 20},
    {"scheme-relative redirect to another host",
     [](const Ports& p) { return redirect_to("//127.0.0.2:" + port_text(p.other) + "/x"); },
     [](const Ports& p) { return "Redirect refused: //127.0.0.2:" + port_text(p.other) + "/x"; }, 1 << 20},
    {"redirect to https",
     [](const Ports& p) { return redirect_to("https://localhost:" + port_text(p.own) + "/"); },
     [](const Ports& p) { return "Unsupported redirect location: https://localhost:" + port_text(p.own) + "/"; },
     1 << 20},
};

class HostileAnswer : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileAnswer, EndsInAnHttpErrorWithMemoryBounded) {
  const Hostile& h = GetParam();
  // Another program's listener, which must hear nothing at all.
  FakeTally other{[](const Request&) { return Response{200, "<OTHER/>"}; }};
  Ports ports;
  ports.other = other.port();
  FakeTally srv{[&](const Request&) { return h.answer(ports); }};
  ports.own = srv.port();

  for (const bool blocking : {true, false}) {
    SCOPED_TRACE(blocking ? "blocking" : "asynchronous");
    const std::size_t requests_before = srv.request_count();
    std::optional<TallyOutcome> outcome;
    std::size_t peak = 0, held_after = 0;
    {
      test::MemoryCap cap{k_cap};
      if (blocking) {
        outcome.emplace(TallyClient{k_fast}.post_xml("<ENVELOPE/>", ports.own));
      } else {
        boost::asio::io_context ioc;
        async_post_xml(ioc.get_executor(), "<ENVELOPE/>", ports.own, k_fast,
                       [&](boost::system::error_code, TallyOutcome o) { outcome.emplace(std::move(o)); });
        ioc.run();
      }
      peak = cap.peak();
      held_after = cap.held();
    }
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->ok()) << "got " << outcome->value().size() << " bytes";
    EXPECT_EQ(outcome->error().kind(), TallyError::Kind::Http);
    const std::string message = outcome->error().message();
    EXPECT_NE(message.find(h.error(ports)), std::string::npos) << message;
    EXPECT_LE(peak, h.max_peak);
    // Everything the call took is given back but its outcome.
    EXPECT_LT(held_after, std::size_t{64} << 10);
    // The redirects are not followed: one request, and none elsewhere.
    EXPECT_EQ(srv.request_count(), requests_before + 1);
  }
  EXPECT_EQ(other.connection_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileAnswer, ::testing::ValuesIn(k_hostile), [](const auto& info) {
  std::string n = info.param.name;
  for (auto& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n;
});

}  // namespace
}  // namespace vemra::tally
