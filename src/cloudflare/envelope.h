// The Cloudflare API v4 answer envelope and DNS record, and the decoder that
// turns an answer body into them. Decoding follows fixed rules: one JSON value,
// an object or null; keys matched exactly, then without regard to case;
// unknown keys skipped; a repeated key decoded over the earlier one; a value
// of the wrong type skipped and reported once the rest has been decoded;
// bytes in strings that are not valid UTF-8 read as U+FFFD. An `errors` entry
// is a text, or an error object as the API sends them: {"code":10000,
// "message":"Authentication error"} reads "Authentication error (10000)", and
// each element of its "error_chain" follows after ": ", read the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zarquel {

struct CloudflareDNSRecord {
  std::string ID;
  std::string Type;
  std::string Name;
  std::string Content;
  bool Proxied = false;
  std::int64_t TTL = 0;
};

template <typename ResultT>
struct CloudflareResponse {
  bool Success = false;
  std::vector<std::string> Errors;
  ResultT Result{};
};

using RecordListResponse = CloudflareResponse<std::vector<CloudflareDNSRecord>>;
using RecordResponse = CloudflareResponse<CloudflareDNSRecord>;

// Messages: "unexpected end of JSON input" for an empty or truncated body;
// "invalid character '<' looking for beginning of value" and the like for a
// body that is not JSON; "cannot decode number 1.5 into field result.ttl of
// type int64" and the like for a value of the wrong type.
[[nodiscard]] Result<RecordListResponse> decodeRecordList(std::string_view body);
[[nodiscard]] Result<RecordResponse> decodeRecord(std::string_view body);

// The error list in its plain form: "[a b]", "[]" when empty.
[[nodiscard]] std::string formatErrorList(const std::vector<std::string>& errors);

}  // namespace zarquel
