/*
 * Sorts the header lines of an answer into status and headers, then stores, decodes, drains or
 * drops its body. The empty line that ends the final header block fixes redirect and gzip, which
 * onBody relies on, so header lines must come before the body.
 */
#include "http/answer.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/strings.h"
#include "http/hop.h"
#include "http/redirect.h"

namespace zarquel::http {

void AnswerReader::onHeaderLine(std::string_view line) {
  answerBegan = true;
  if (headersComplete) return;  // trailers
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // An empty line with no valid status before it completes nothing.
    if (status == 0) return;
    if (status / 100 == 1) {
      status = 0;
      headers.clear();
      return;
    }
    headersComplete = true;
    redirect = isFollowedRedirect(status, headers);
    if (!redirect && bodyHandling == BodyHandling::read && gzipAsked && !headRequest) {
      if (gzipEncoded(headers)) gzip.emplace();
    }
    return;
  }
  if (line.starts_with("HTTP/")) {
    const std::size_t space = line.find(' ');
    const std::string_view code = space == std::string_view::npos ? "" : line.substr(space + 1, 3);
    status = code.size() == 3 && std::all_of(code.begin(), code.end(), isAsciiDigit)
                 ? std::stol(std::string(code))
                 : 0;
    // A new status line starts a new answer, so headers collected earlier are dropped.
    headers.clear();
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded line continues the previous header's value, joined by one space.
    if (!headers.empty()) headers.back().value.append(" ").append(trimBlanks(line));
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  headers.push_back(Header{std::string(line.substr(0, colon)), std::string(trimBlanks(line.substr(colon + 1)))});
}

bool AnswerReader::keep(std::string_view data) {
  // body never grows past maxBodyBytes, so the subtraction cannot wrap. A piece that does not fit
  // is refused whole.
  if (data.size() > maxBodyBytes - body.size()) {
    bodyTooLarge = true;
    return false;
  }
  body.append(data);
  return true;
}

bool AnswerReader::onBody(std::string_view data) {
  answerBegan = true;
  if (redirect) {
    drained += data.size();
    return drained <= kRedirectBodyDrainBytes;
  }
  if (bodyHandling == BodyHandling::discard) return true;
  if (!gzip) return keep(data);
  if (Status s = gzip->feed(data, [this](std::string_view out) { return keep(out); }); !s) {
    // A refusal by keep also stops the decoder; that is a size limit, not a decoding error.
    if (!bodyTooLarge) decodeError = s.error();
    return false;
  }
  return true;
}

}  // namespace zarquel::http
