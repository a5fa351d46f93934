// The wording of every failure a Tally call reports. Callers of the agent's
// /tally and the cloud service see these texts (in the 502/503 body, in a
// command's error) and some match on them, so they are kept as they are:
// change a row only knowing that. Each row is a template in which "{}"
// stands for a detail the code fills in, in order.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vemra::tally {

enum class Failure {
  // What TallyError::message() gives, around the rows below.
  NotReachable,  // nothing of this user's accepted the probe
  HttpFailed,    // any failure of the exchange; its detail is one of the rows below
  // The exchange's own failures.
  ErrorStatus,          // Tally answered 4xx or 5xx
  CouldNotConnect,      // the probe was accepted, the request's connection was not
  TimedOut,             // the exchange's deadline passed
  EmptyReply,           // the connection closed before any answer
  PartialAnswer,        // the connection closed inside the answer
  SendFailed,           // writing the request failed
  ReceiveFailed,        // reading the answer failed, or it is not HTTP
  UnknownEncoding,      // a Content-Encoding other than gzip, deflate or identity
  BrokenEncoding,       // a gzip or deflate answer that does not unpack
  TooManyRedirects,     // more than the redirections allowed
  UnsupportedRedirect,  // a Location that is not http
  RedirectRefused,      // a Location on another address or port
  OutOfMemory,          // the answer did not fit in memory
};

struct FailureRow {
  Failure failure;
  std::string_view text;
};

inline constexpr FailureRow FAILURE_TEXTS[] = {
    {Failure::NotReachable, "Tally is not reachable on port {}. Is Tally Prime running?"},
    {Failure::HttpFailed, "HTTP call to Tally failed: {}"},
    {Failure::ErrorStatus, "{}: status code {}"},
    {Failure::CouldNotConnect, "Couldn't connect to server ({}: {})"},
    {Failure::TimedOut, "Timeout was reached (the exchange took more than {} ms)"},
    {Failure::EmptyReply, "Empty reply from server"},
    {Failure::PartialAnswer, "Transferred a partial file ({})"},
    {Failure::SendFailed, "Failure when sending data to the peer ({})"},
    {Failure::ReceiveFailed, "Failure when receiving data from the peer ({})"},
    {Failure::UnknownEncoding, "Unrecognized content encoding type ({})"},
    {Failure::BrokenEncoding, "Error while processing content unencoding: the compressed answer is broken"},
    {Failure::TooManyRedirects, "Maximum ({}) redirects followed"},
    {Failure::UnsupportedRedirect, "Unsupported redirect location: {}"},
    {Failure::RedirectRefused, "Redirect refused: {} is not on localhost:{}"},
    {Failure::OutOfMemory, "Out of memory ({})"},
};

// The row's template.
std::string_view failure_template(Failure failure);

// The row's text with each "{}" replaced by the next detail; a "{}" without
// a detail stays as it is.
std::string failure_text(Failure failure, std::initializer_list<std::string_view> details = {});

}  // namespace vemra::tally
