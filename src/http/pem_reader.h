// The blocks of a PEM text as OpenSSL's own reader reads them, for the
// texts that are not in the plain form http/pem.h reads (headers, lines of
// any length, CR LF endings).
#pragma once

#include <string_view>

#include "http/pem.h"

namespace zarquel::http {

// Reads the blocks of `text` with OpenSSL's PEM reader, so that it fails
// exactly where OpenSSL's loader would (broken), and hands each block to
// `onBlock` with the range of the text that holds it (from the end of the
// previous block through its END line). Done at the end of the text. Leaves
// entries in OpenSSL's error queue: a caller that shares the queue with
// libcurl marks it first.
[[nodiscard]] Walk opensslReaderBlocks(std::string_view text, const BlockVisitor& onBlock);

}  // namespace zarquel::http
