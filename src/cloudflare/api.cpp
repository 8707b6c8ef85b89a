/*
 * Builds authenticated JSON requests, sends them through the given sender and turns an answer's
 * error list into an Error, keeping no state between calls and never examining the HTTP status.
 */
#include "cloudflare/api.h"

#include "cloudflare/envelope.h"

namespace zarquel::cloudflare {

Result<http::Request> newAPIRequest(const Context& ctx, std::string method, const Text& path,
                                    std::string_view apiToken, std::optional<std::string> body) {
  Text url{std::string(kAPIBase)};
  // No slash is inserted and the base ends without one, so `path` must begin with "/" or it would
  // run into the host name.
  url.append(path);
  http::Request request = ZQ_TRY("creating request", http::newRequest(std::move(method), std::move(url), ctx));
  request.headers.push_back({"Authorization", "Bearer " + std::string(apiToken)});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  request.maxBodyBytes = kMaxAnswerBytes;
  return request;
}

Error apiError(const std::vector<std::string>& errors) {
  // The brackets and the blanks between entries are the list's plain form;
  // what stands between the brackets is the answer's.
  const std::string list = formatErrorList(errors);
  Text message("cloudflare API error: [");
  // The list is at least "[]", so the subtraction cannot wrap: "[a b]" has size 5 and yields the 3
  // characters "a b".
  return Error(message.peer(std::string_view(list).substr(1, list.size() - 2)).own("]"));
}

Result<std::string> sendAPIRequest(const http::Sender& client, const http::Request& request) {
  http::Response response = ZQ_TRY("executing request", client.send(request));
  // The body carries its own result, so a read can fail even after send succeeded.
  return ZQ_TRY("reading response", std::move(response.body));
}

}  // namespace zarquel::cloudflare
