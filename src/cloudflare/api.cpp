#include "cloudflare/api.h"

#include "base/text.h"
#include "cloudflare/envelope.h"

namespace zarquel::cloudflare {

Result<http::Request> newAPIRequest(const Context& ctx, std::string method, std::string_view path,
                                    std::string_view apiToken, std::optional<std::string> body) {
  std::string url(kAPIBase);
  url.append(path);
  // The path may carry a record id from an answer, and an answer may echo
  // the token: a URL that fails to parse is shown with the token hidden.
  auto made = http::newRequest(std::move(method), std::move(url), ctx);
  if (!made) return failWrapped("creating request", hideToken(made.error(), apiToken));
  http::Request request = std::move(*made);
  request.headers.push_back({"Authorization", "Bearer " + std::string(apiToken)});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  request.maxBodyBytes = kMaxAnswerBytes;
  return request;
}

Error hideToken(const Error& cause, std::string_view apiToken) {
  std::string text = cause.message();
  if (!replaceAll(text, apiToken, "***")) return cause;
  return Error(std::move(text));
}

Error apiError(const std::vector<std::string>& errors, std::string_view apiToken) {
  return hideToken(Error("cloudflare API error: " + formatErrorList(errors)), apiToken);
}

Result<std::string> sendAPIRequest(const http::Sender& client, const http::Request& request) {
  http::Response response = ZQ_TRY("executing request", client.send(request));
  return ZQ_TRY("reading response", std::move(response.body));
}

}  // namespace zarquel::cloudflare
